// S3Client: a small client of the S3 API over libcurl, for one bucket of an
// S3-compatible object store (a Ceph RADOS Gateway, AWS S3, MinIO). Requests are signed
// by libcurl itself (CURLOPT_AWS_SIGV4) with the configured region; bodies are sent as
// UNSIGNED-PAYLOAD, so a part is never read twice to be hashed. XML answers are parsed
// with pugixml.
//
// Keys: every operation takes object keys relative to the configured prefix; the client
// puts the prefix in front, and the listings take it off again, so a caller never sees
// it. Error texts name the full key in the bucket.
//
// Errors: "s3: <METHOD> <key>: <status> <Code>: <message>" for an answer of the store,
// "s3: <METHOD> <key>: <curl's reason>" for a transfer that failed. Kinds that callers
// act on are recognised by identity with Is (ErrS3NotFound, ErrS3NoSuchBucket,
// ErrS3AccessDenied, ErrS3PreconditionFailed, ErrS3Unreachable). The secret key never
// appears in an error text: it is handed to libcurl only, and any text that could carry
// it is scrubbed.
//
// Limits: each transfer fails when connecting takes longer than the connect timeout, or
// when fewer than lowSpeedLimitBytes per second move for lowSpeedTime (a stalled
// gateway). A download paused because its reader holds 1 MiB unread is exempt; one
// whose reader is left unread with less held counts as stalled too.
//
// Ownership and thread-safety: an S3Client is shared by all request threads; every
// operation may run concurrently from any number of threads. It keeps a small pool of
// libcurl handles (and their connections) under a mutex. An S3ObjectReader belongs to
// the one thread that reads it; it must not outlive the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/io.h"
#include "util/mutex.h"
#include "util/s3_config.h"
#include "util/thread_annotations.h"

namespace parcelry::storage {

// The kinds of failure a caller tells apart. Each is the cause of the error returned
// (WrapWithText: the text is the full message above).
inline const Error ErrS3NotFound = Error::New("s3: not found");                      // 404 NoSuchKey, NoSuchUpload
inline const Error ErrS3NoSuchBucket = Error::New("s3: no such bucket");             // 404 NoSuchBucket
inline const Error ErrS3AccessDenied = Error::New("s3: access denied");              // 403 of any code
inline const Error ErrS3PreconditionFailed = Error::New("s3: precondition failed");  // 412 (If-Match)
inline const Error ErrS3Unreachable = Error::New("s3: endpoint unreachable");        // no connection

// User metadata: names without "x-amz-meta-", in lower case, and their values. No name
// may be another's followed by '-' ("sha256" and "sha256-parts"): libcurl 7.88 orders
// such headers wrongly when it signs, and the store refuses the signature. The same
// flaw rules out the copy conditions (x-amz-copy-source-if-match beside
// x-amz-copy-source), which is why this client offers no CopyObject.
using S3Metadata = std::map<std::string, std::string>;

struct S3ObjectInfo {
  int64_t sizeBytes = 0;
  int64_t lastModifiedNs = 0;  // whole seconds, as the store reports them
  std::string etag;            // as sent, quotes included
  S3Metadata metadata;
};

struct S3ListedObject {
  std::string key;  // relative to the prefix
  int64_t sizeBytes = 0;
  int64_t lastModifiedNs = 0;
  std::string etag;
};

// Members all have initialisers, so that a designated initialiser may name any few.
struct S3ListRequest {
  std::string prefix{};  // relative to the configured prefix
  std::string delimiter{};
  std::string continuationToken{};
  int maxKeys = 0;  // 0: the store's default (1000)
};

struct S3ListPage {
  std::vector<S3ListedObject> objects;
  std::vector<std::string> commonPrefixes;  // relative to the configured prefix
  std::string nextContinuationToken;        // empty on the last page
};

struct S3MultipartUpload {
  std::string key;  // relative to the prefix
  std::string uploadId;
  int64_t initiatedNs = 0;
};

// An ETag without its surrounding quotes: stores differ in whether an XML answer
// quotes the ETag that a header quotes.
inline std::string_view UnquotedEtag(std::string_view tag) {
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  return tag;
}

struct S3CompletedPart {
  int partNumber = 0;
  std::string etag;
};

struct S3GetOptions {
  int64_t offset = 0;     // > 0: "Range: bytes=<offset>-"
  std::string ifMatch{};  // non-empty: "If-Match: <etag>"; a replaced object gives ErrS3PreconditionFailed
};

class S3Client;

// A GET in progress: the body arrives as it is read. At most about 1 MiB is held: when
// the reader is not read, the transfer is paused, and it stays paused until the first
// Read. Destroying it ends the transfer.
class S3ObjectReader final : public Reader {
 public:
  ~S3ObjectReader() override;
  S3ObjectReader(const S3ObjectReader&) = delete;
  S3ObjectReader& operator=(const S3ObjectReader&) = delete;

  // Bytes as they arrive; 0 at the end of the body. A transfer that fails, or ends
  // before Content-Length bytes, is an error "s3: GET <key>: ...".
  Result<size_t> Read(std::span<char> buf) override;

  // From the answer's headers: the length of this body (from the offset on), the
  // object's whole size, its ETag, Last-Modified and user metadata.
  int64_t contentLength() const;
  const S3ObjectInfo& info() const;

 private:
  friend class S3Client;
  struct State;
  explicit S3ObjectReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Checks the configuration (endpoint form, bucket and keys present), initialises libcurl
// once per process, and returns a client. Contacts nobody. Errors: "s3: invalid
// configuration: <what>".
[[nodiscard]] Result<std::unique_ptr<S3Client>> NewS3Client(S3Config config);

class S3Client {
 public:
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const S3Config& config() const { return config_; }

  // Stores `body` under `key`, replacing any object; returns its ETag.
  [[nodiscard]] Result<std::string> PutObject(const std::string& key, std::span<const char> body,
                                              const S3Metadata& metadata = {});

  // Starts a multipart upload whose object will carry `metadata`; returns its upload id.
  [[nodiscard]] Result<std::string> CreateMultipartUpload(const std::string& key, const S3Metadata& metadata = {});
  // Uploads part `partNumber` (1..10000) of an upload; returns the part's ETag.
  [[nodiscard]] Result<std::string> UploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                               std::span<const char> body);
  // Joins the parts (in increasing part number) into the object, replacing any object
  // in one step; returns the object's ETag. An answer of 200 whose body is an <Error>
  // is a failure. ErrS3NotFound when the upload is unknown (aborted, completed).
  [[nodiscard]] Result<std::string> CompleteMultipartUpload(const std::string& key, const std::string& uploadId,
                                                            const std::vector<S3CompletedPart>& parts);
  // Discards an upload and its parts. ErrS3NotFound when the upload is unknown.
  [[nodiscard]] Result<> AbortMultipartUpload(const std::string& key, const std::string& uploadId);
  // All unfinished multipart uploads whose key starts with `prefix` (every page).
  [[nodiscard]] Result<std::vector<S3MultipartUpload>> ListMultipartUploads(const std::string& prefix = "");

  // Size, time, ETag and user metadata. ErrS3NotFound when there is no such object.
  [[nodiscard]] Result<S3ObjectInfo> HeadObject(const std::string& key);
  // Starts a GET and returns once the answer's headers are in. ErrS3NotFound when there
  // is no such object, ErrS3PreconditionFailed when If-Match does not hold.
  [[nodiscard]] Result<std::unique_ptr<S3ObjectReader>> GetObject(const std::string& key,
                                                                  const S3GetOptions& options = {});
  // Removes the object. Removing a missing object succeeds (the store answers 204).
  [[nodiscard]] Result<> DeleteObject(const std::string& key);
  // One page of the objects under request.prefix.
  [[nodiscard]] Result<S3ListPage> ListObjectsV2(const S3ListRequest& request);
  // Whether the bucket exists and the credentials may use it: ErrS3NoSuchBucket,
  // ErrS3AccessDenied, ErrS3Unreachable.
  [[nodiscard]] Result<> HeadBucket();

 private:
  friend Result<std::unique_ptr<S3Client>> NewS3Client(S3Config config);
  explicit S3Client(S3Config config);

  struct Request;
  struct Answer;
  // Runs one request on a pooled handle; a non-2xx status is returned as an Answer too.
  Result<Answer> perform(const Request& request);
  // The error of a non-2xx answer (or of a 200 carrying an <Error> body).
  Error answerError(const Request& request, const Answer& answer) const;
  std::string url(const std::string& fullKey, const std::string& query) const;
  // Sets the options every request shares (signing, credentials, limits) on `easy`.
  void configure(void* easy) const;
  std::string scrub(std::string text) const;

  void* takeHandle() EXCLUDES(poolMu_);
  void returnHandle(void* easy) EXCLUDES(poolMu_);

  const S3Config config_;
  std::string host_;    // "host:port" of the endpoint
  std::string scheme_;  // "http" or "https"
  Mutex poolMu_;
  std::vector<void*> pool_ GUARDED_BY(poolMu_);  // idle CURL easy handles
};

}  // namespace parcelry::storage
