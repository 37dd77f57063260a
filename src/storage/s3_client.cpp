/*
 * Speaks the S3 REST protocol over libcurl. Each plain operation builds a Request, and perform
 * runs it on a pooled easy handle and returns an Answer; the operation then checks the status,
 * turns a bad one into an error through answerError, and reads the XML body or the headers it
 * needs. GetObject works differently: it gives its reader a private multi and easy handle, returns
 * once the headers are in, and lets Read pull the body on demand. Keys go out with the configured
 * prefix in front and come back from listings without it. The handle pool is the state that
 * concurrent requests share, guarded by poolMu_.
 */
#include "storage/s3_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <pugixml.hpp>
#include <string_view>
#include <utility>

#include "util/hex.h"

namespace parcelry::storage {

namespace {

// At most this much of an answer body is kept: listings of 1000 keys are a few hundred
// KiB; anything longer is not an answer of an S3 store.
constexpr size_t kMaxAnswerBytes = 16 << 20;
// Of a failed GET's body (an XML error) only this much is kept.
constexpr size_t kMaxErrorBodyBytes = 64 << 10;
// A GET's reader holds at most about this much before the transfer is paused (plus one
// write of libcurl's, CURL_MAX_WRITE_SIZE).
constexpr size_t kMaxHeldBytes = 1 << 20;
// Idle handles kept for reuse; more concurrent requests make more, closed afterwards.
constexpr size_t kMaxPooledHandles = 16;

// The static is initialised once, even when several threads arrive together, and its result is
// kept: after a failure every later call in the process reports the same error without trying
// again.
Result<> initCurlOnce() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return Fail(Error::New(std::string("s3: curl_global_init: ") + curl_easy_strerror(code)));
  return {};
}

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Percent-encoding as SigV4 canonicalises it: unreserved characters kept, every other
// byte %XX in upper case; '/' kept in paths, encoded in query values.
std::string uriEncode(std::string_view text, bool keepSlash) {
  // The loop takes unsigned chars, so a byte of a UTF-8 sequence gives table indexes from 0 to 15
  // and not negative ones. "a b/c" becomes "a%20b/c" with keepSlash and "a%20b%2Fc" without: the
  // space is 0x20, so its halves pick '2' and '0'.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c) || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The query in canonical order (sorted by name), each value encoded. libcurl 7.88
// signs the query exactly as it appears in the URL, so it has to be canonical already;
// a name without value is written "name=" (a bare "?uploads" is signed wrongly).
std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> params) {
  // Sorting the pairs orders them by name and, for equal names, by value. {uploadId: "a/b"},
  // {partNumber: "2"} comes out as "partNumber=2&uploadId=a%2Fb".
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += uriEncode(name, false);
    out += '=';
    out += uriEncode(value, false);
  }
  return out;
}

std::string toLower(std::string_view text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 0x7F could give.
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips blanks at both ends, and line ends only at the back. The "\r\n" that closes a header
// block therefore becomes empty, which is how HeaderSink::Line recognises it. The result is a view
// into the caller's text and lives no longer than that.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Works one character at a time, so an '&' it has just written is not escaped again. Quotes stay
// as they are, which element text allows; an ETag keeps its quotes this way.
std::string xmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The ETag a store gives an object joined from `parts`: the MD5 of the parts' binary
// MD5s, then "-<count>", quoted. Empty when a part's ETag is not a bare MD5 (a store
// that tags parts otherwise).
std::string joinedEtag(const std::vector<S3CompletedPart>& parts) {
  // Collects 16 raw bytes per part in the order of `parts`, which must be the order the store
  // joins them in, since another order hashes differently. Three parts give 48 bytes, one MD5 over
  // them and the suffix "-3".
  std::string digests;
  for (const auto& part : parts) {
    std::string_view tag = UnquotedEtag(part.etag);
    if (tag.size() != 2 * MD5_DIGEST_LENGTH) return "";
    for (size_t i = 0; i < tag.size(); i += 2) {
      // Two hex digits make one byte: "d4" gives 13 and 4, so 13 << 4 | 4 = 212. The size check
      // above guarantees an even length, so tag[i + 1] exists.
      int hi = HexDigitValue(tag[i]), lo = HexDigitValue(tag[i + 1]);
      if (hi < 0 || lo < 0) return "";
      digests += static_cast<char>(hi << 4 | lo);
    }
  }
  std::array<unsigned char, MD5_DIGEST_LENGTH> md5{};
  if (EVP_Digest(digests.data(), digests.size(), md5.data(), nullptr, EVP_md5(), nullptr) != 1) return "";
  return "\"" + HexLower(md5) + "-" + std::to_string(parts.size()) + "\"";
}

constexpr int64_t kNsPerSecond = 1'000'000'000;

// "Wed, 17 Dec 2026 22:24:23 GMT" (HTTP date); 0 when unreadable.
int64_t parseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return 0;
  // strptime stops before " GMT", which is left unread; timegm takes the fields as UTC whatever
  // the machine's time zone, where mktime would shift them.
  return static_cast<int64_t>(::timegm(&tm)) * kNsPerSecond;
}

// "2026-12-17T22:24:23.000Z" (the listings' form); the fraction is dropped.
int64_t parseIsoTime(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return 0;
  // The parse ends at the fraction or the 'Z'. "1970-01-01T00:01:00.500Z" gives 60 seconds, so
  // 60'000'000'000.
  return static_cast<int64_t>(::timegm(&tm)) * kNsPerSecond;
}

// Takes decimal digits and nothing else: "42" is 42, while "", "-1", "12a" and the "*" of an
// unknown size in Content-Range all give -1. Callers can so use -1 for "not known".
int64_t parseInt(std::string_view text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return text.empty() ? -1 : value;
}

// Response headers by lower-case name; a new status line (after 100 Continue) starts over.
struct HeaderSink {
  long status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;
  bool complete = false;  // the blank line after a final (non-1xx) status's headers

  // Takes one header line at a time, in the order received. "HTTP/1.1 404 Not Found" sets status
  // 404 and reason "Not Found"; "HTTP/2 200" leaves the reason empty. An unreadable status becomes
  // -1, which fails the callers' 2xx test like any error status.
  void Line(std::string_view line) {
    line = trim(line);
    if (line.starts_with("HTTP/")) {
      headers.clear();
      complete = false;
      auto sp = line.find(' ');
      if (sp == std::string_view::npos) return;
      auto rest = line.substr(sp + 1);
      status = parseInt(rest.substr(0, rest.find(' ')));
      auto sp2 = rest.find(' ');
      reason = sp2 == std::string_view::npos ? "" : std::string(trim(rest.substr(sp2 + 1)));
      return;
    }
    if (line.empty()) {
      // The blank line after "100 Continue" does not count, because the real answer's status line
      // is still to come. GetObject waits for this flag, so setting it for a 1xx would make it
      // judge the wrong status.
      if (status >= 200) complete = true;
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // A header sent twice keeps its last value. Lookups elsewhere rely on the lower-case name,
    // since HTTP header names may arrive in any case.
    headers[toLower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
};

// libcurl hands over one whole header line per call, without a terminating zero, so the length has
// to come from size * count. Returning any other number would fail the transfer.
size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  static_cast<HeaderSink*>(user)->Line(std::string_view(data, size * count));
  return size * count;
}

S3ObjectInfo infoFromHeaders(const std::map<std::string, std::string>& headers) {
  S3ObjectInfo info;
  // For a ranged answer this is just the length of the range, so Content-Range, looked at next,
  // overrides it. A GET from offset 100 of a 1000-byte object has Content-Length 900 and "bytes
  // 100-999/1000", and sizeBytes ends as 1000.
  if (auto it = headers.find("content-length"); it != headers.end()) info.sizeBytes = parseInt(it->second);
  if (auto it = headers.find("content-range"); it != headers.end()) {
    // "bytes 100-199/1000": the whole object's size after the slash.
    auto slash = it->second.rfind('/');
    if (slash != std::string::npos) info.sizeBytes = parseInt(std::string_view(it->second).substr(slash + 1));
  }
  if (auto it = headers.find("last-modified"); it != headers.end()) info.lastModifiedNs = parseHttpDate(it->second);
  if (auto it = headers.find("etag"); it != headers.end()) info.etag = it->second;
  for (const auto& [name, value] : headers) {
    // The prefix is 11 characters long. Names come out in lower case, because HeaderSink stored
    // them so; metadataHeaders lowers them on the way out too, so both directions agree.
    if (name.starts_with("x-amz-meta-")) info.metadata[name.substr(11)] = value;
  }
  return info;
}

// A list of request headers owned by one request.
class HeaderList {
 public:
  // Copying is ruled out because two owners would free the same list twice. libcurl keeps only the
  // pointer it is given, so a HeaderList must outlive the transfer that uses it; the text passed
  // to Add is copied and need not.
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }
  void Add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

void addCommonHeaders(HeaderList& list, const std::vector<std::string>& extra) {
  // RGW computes the signature with the payload hash this header names; libcurl 7.88
  // does not send one and signs the hash of an empty body, so every request names
  // UNSIGNED-PAYLOAD itself (bodies stream once, never hashed for signing).
  list.Add("x-amz-content-sha256: UNSIGNED-PAYLOAD");
  for (const auto& line : extra) list.Add(line);
}

}  // namespace

struct S3Client::Request {
  std::string method{};   // GET, PUT, POST, DELETE, HEAD
  std::string what{};     // for error texts: "PUT cache/k.zip"
  std::string fullKey{};  // empty: the bucket itself
  std::string query{};    // canonical, without '?'
  std::vector<std::string> headers{};
  // A view, not a copy: the bytes must stay alive and unchanged until perform returns, as they may
  // also be sent again after a rewind.
  std::span<const char> body{};
};

// What the store said, whatever the status: a 404 is an Answer as much as a 200. Header names are
// in lower case.
struct S3Client::Answer {
  long status = 0;
  std::string reason{};
  std::map<std::string, std::string> headers{};
  std::string body{};
};

namespace {

struct UploadSource {
  std::span<const char> body;
  size_t pos = 0;
};

size_t readCallback(char* out, size_t size, size_t count, void* user) {
  auto* source = static_cast<UploadSource*>(user);
  // Once the body is used up n is 0, which tells libcurl that the upload's data has ended.
  size_t n = std::min(size * count, source->body.size() - source->pos);
  std::memcpy(out, source->body.data() + source->pos, n);
  source->pos += n;
  return n;
}

int seekCallback(void* user, curl_off_t offset, int origin) {
  // A retry after a redirect or a refused 100-continue rewinds the body.
  auto* source = static_cast<UploadSource*>(user);
  // An offset equal to the body's size is accepted and leaves nothing to read; one beyond it would
  // make readCallback's subtraction wrap around.
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > source->body.size()) return CURL_SEEKFUNC_FAIL;
  source->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct BodySink {
  std::string body;
  size_t limit = kMaxAnswerBytes;
};

size_t bodyCallback(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  // A block is taken whole or refused whole, so the body never exceeds the limit. perform
  // recognises this refusal by how full the body already is.
  if (sink->body.size() + n > sink->limit) return 0;  // fails the transfer (CURLE_WRITE_ERROR)
  sink->body.append(data, n);
  return n;
}

// The <Code> and <Message> of an <Error> body; empty when the body is no such thing.
std::pair<std::string, std::string> parseErrorBody(const std::string& body) {
  // An answer to HEAD has no body, and a proxy in between may send HTML. Both give two empty
  // strings, and answerError then falls back on the status line's reason.
  if (body.empty()) return {};
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return {};
  auto error = doc.child("Error");
  if (!error) return {};
  return {error.child_value("Code"), error.child_value("Message")};
}

}  // namespace

Result<std::unique_ptr<S3Client>> NewS3Client(S3Config config) {
  auto invalid = [](const std::string& what) { return Fail(Error::New("s3: invalid configuration: " + what)); };
  std::string_view endpoint = config.endpoint;
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://"))
    return invalid("endpoint " + Quote(config.endpoint) + " does not start with http:// or https://");
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  // Skips the three characters of "://". A path, query, fragment or user part is refused because
  // url() puts the bucket directly before or after the host, and either would then land in the
  // wrong place.
  auto hostPart = endpoint.substr(endpoint.find("://") + 3);
  if (hostPart.empty() || hostPart.find_first_of("/?#@") != std::string_view::npos)
    return invalid("endpoint " + Quote(config.endpoint) + " must be scheme://host[:port] with no path or user");
  if (config.bucket.size() < 3) return invalid("bucket name " + Quote(config.bucket) + " is shorter than 3 characters");
  if (config.region.empty()) return invalid("region is empty");
  if (config.accessKey.empty() || config.secretKey.empty()) return invalid("access key and secret key are required");
  // Runs before any handle is made, and the client can only hand out requests after it has
  // succeeded.
  if (auto ok = initCurlOnce(); !ok) return Fail(ok.error());
  std::string scheme(endpoint.substr(0, endpoint.find("://")));
  std::string host(hostPart);
  config.endpoint = std::string(endpoint);  // the views above end here
  std::unique_ptr<S3Client> client(new S3Client(std::move(config)));
  client->scheme_ = std::move(scheme);
  client->host_ = std::move(host);
  return client;
}

S3Client::S3Client(S3Config config) : config_(std::move(config)) {}

S3Client::~S3Client() {
  // Closes only the handles lying in the pool, and with them their connections. A handle in use by
  // perform is not in the pool, so no request may still be running when the client goes.
  for (void* easy : pool_) curl_easy_cleanup(static_cast<CURL*>(easy));
}

// Hands out a handle with default options, so configure and the caller must set everything the
// request needs. The caller has it to itself until returnHandle. The newest handle goes first. May
// return null when libcurl cannot make a new one.
void* S3Client::takeHandle() {
  {
    MutexLock lock(poolMu_);
    if (!pool_.empty()) {
      void* easy = pool_.back();
      pool_.pop_back();
      // Options go back to their defaults; the handle's open connections stay for reuse.
      curl_easy_reset(static_cast<CURL*>(easy));
      return easy;
    }
  }
  return curl_easy_init();
}

// Takes back a handle from perform. With 16 already waiting, the handle is closed together with
// its connections, so a burst of 20 concurrent requests leaves 16 pooled and closes 4.
void S3Client::returnHandle(void* easy) {
  MutexLock lock(poolMu_);
  if (pool_.size() < kMaxPooledHandles) {
    pool_.push_back(easy);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(easy));
}

std::string S3Client::url(const std::string& fullKey, const std::string& query) const {
  std::string out = scheme_ + "://";
  if (config_.pathStyle) {
    out += host_ + "/" + uriEncode(config_.bucket, false);
    if (!fullKey.empty()) out += "/" + uriEncode(fullKey, true);
  } else {
    out += config_.bucket + "." + host_ + "/" + uriEncode(fullKey, true);
  }
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string S3Client::scrub(std::string text) const {
  const std::string& secret = config_.secretKey;
  // An empty search text would be found at every position, so the loop below would not end.
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[secret]");
  return text;
}

// Sets what all requests have in common, on pooled handles and on a reader's private one alike. It
// has to run for each request, because a pooled handle comes back with its options reset. libcurl
// signs with the user name as access key and the password as secret key.
void S3Client::configure(void* handle) const {
  auto* easy = static_cast<CURL*>(handle);
  std::string provider = "aws:amz:" + config_.region + ":s3";
  curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, provider.c_str());  // copied by libcurl
  curl_easy_setopt(easy, CURLOPT_USERNAME, config_.accessKey.c_str());
  curl_easy_setopt(easy, CURLOPT_PASSWORD, config_.secretKey.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);    // many threads: no SIGALRM for timeouts
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);  // keys are sent as they are, "a/../b" included
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connectTimeout.count()));
  // A transfer slower than this limit for the whole low-speed time is ended. No limit on the total
  // time is set, so a large body may take as long as it needs while it keeps moving.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, config_.lowSpeedLimitBytes);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.lowSpeedTime.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
}

// Builds one text, such as "s3: PUT cache/k.zip: 403 AccessDenied: Access Denied", and picks the
// sentinel callers test for. A status with no sentinel, such as 500, gives a plain error.
Error S3Client::answerError(const Request& request, const Answer& answer) const {
  auto [code, message] = parseErrorBody(answer.body);
  std::string text = "s3: " + request.what + ": " + std::to_string(answer.status);
  if (!code.empty()) {
    text += " " + code;
    if (!message.empty()) text += ": " + message;
  } else if (!answer.reason.empty()) {
    text += " " + answer.reason;
  }
  text = scrub(std::move(text));
  const Error* kind = nullptr;
  // The code is looked at as well as the status, because CompleteMultipartUpload passes on errors
  // that came with status 200: NoSuchUpload in such a body still becomes ErrS3NotFound.
  if (answer.status == 404 || code == "NoSuchKey" || code == "NoSuchUpload" || code == "NoSuchBucket") {
    // A bare 404, as HEAD gives, does not say what is missing, so the request decides: without a
    // key it is the bucket, with a key it is the object. A HEAD for an object in a bucket that
    // does not exist is therefore reported as ErrS3NotFound.
    kind = (code == "NoSuchBucket" || (code.empty() && request.fullKey.empty())) ? &ErrS3NoSuchBucket : &ErrS3NotFound;
  } else if (answer.status == 403) {
    kind = &ErrS3AccessDenied;
  } else if (answer.status == 412) {
    kind = &ErrS3PreconditionFailed;
  }
  if (kind != nullptr) return WrapWithText(std::move(text), *kind);
  return Error::New(std::move(text));
}

namespace {

Error transferError(const std::string& what, CURL* easy, CURLcode code, const char* errbuf) {
  std::string text = "s3: " + what + ": " + curl_easy_strerror(code);
  if (errbuf != nullptr && errbuf[0] != '\0') text += " (" + std::string(errbuf) + ")";
  curl_off_t connectTime = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
  // Tells "no connection was made" from "the transfer broke": a timeout counts as unreachable when
  // libcurl recorded no connect time, and is a plain error otherwise.
  bool unreachable = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                     (code == CURLE_OPERATION_TIMEDOUT && connectTime == 0);
  return unreachable ? WrapWithText(text, ErrS3Unreachable) : Error::New(text);
}

}  // namespace

// Runs one request to its end on the calling thread. It fails only when no complete answer
// arrived; an error status is returned as an Answer, so each caller has to check the status
// itself.
Result<S3Client::Answer> S3Client::perform(const Request& request) {
  auto* easy = static_cast<CURL*>(takeHandle());
  if (easy == nullptr) return Fail(Error::New("s3: " + request.what + ": curl_easy_init failed"));
  struct Return {
    S3Client* client;
    CURL* easy;
    // Declared before the headers, the source and the sinks, so it runs after they are gone, on
    // every way out. The handle still holds pointers to them then; takeHandle resets it before
    // anyone uses it again.
    ~Return() { client->returnHandle(easy); }
  } giveBack{this, easy};

  configure(easy);
  std::string target = url(request.fullKey, request.query);
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());

  HeaderList headers;
  std::vector<std::string> extra = request.headers;
  UploadSource source{request.body};
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT") {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, readCallback);
    curl_easy_setopt(easy, CURLOPT_READDATA, &source);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seekCallback);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &source);
    // The exact length makes libcurl send a Content-Length, which S3 requires for an unsigned
    // payload sent in one piece.
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes. An empty span may hold a null pointer, and null here
    // would make libcurl ask a read callback for the body, so an empty body is given as "".
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    // In practice DELETE: libcurl's default GET with the method's name replaced, and no body.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  addCommonHeaders(headers, extra);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  HeaderSink headerSink;
  BodySink bodySink;
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headerSink);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, bodyCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bodySink);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode code = curl_easy_perform(easy);
  // Nothing of this request may stay referenced by the pooled handle.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  // The list is freed when `headers` leaves scope, before the handle goes back.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  if (code != CURLE_OK) {
    // Tells bodyCallback's refusal from other write errors. It refuses a block of at most
    // CURL_MAX_WRITE_SIZE (16384) bytes that would pass 16777216, so the body must by then hold
    // more than 16760832 bytes.
    if (code == CURLE_WRITE_ERROR && bodySink.body.size() >= kMaxAnswerBytes - CURL_MAX_WRITE_SIZE)
      return Fail(
          Error::New("s3: " + request.what + ": answer longer than " + std::to_string(kMaxAnswerBytes) + " bytes"));
    Error err = transferError(request.what, easy, code, errbuf);
    // The text is scrubbed because libcurl's messages may quote parts of the request. Wrapping err
    // keeps ErrS3Unreachable recognisable to callers.
    return Fail(WrapWithText(scrub(err.Message()), err));
  }
  Answer answer;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.reason = std::move(headerSink.reason);
  answer.headers = std::move(headerSink.headers);
  answer.body = std::move(bodySink.body);
  return answer;
}

// ---- operations ----

namespace {

std::vector<std::string> metadataHeaders(const S3Metadata& metadata) {
  std::vector<std::string> out;
  for (const auto& [name, value] : metadata) out.push_back("x-amz-meta-" + toLower(name) + ": " + value);
  return out;
}

}  // namespace

Result<std::string> S3Client::PutObject(const std::string& key, std::span<const char> body,
                                        const S3Metadata& metadata) {
  Request request{.method = "PUT", .what = "PUT " + config_.prefix + key, .fullKey = config_.prefix + key};
  request.headers = metadataHeaders(metadata);
  request.body = body;
  auto answer = perform(request);
  if (!answer) return Fail(answer.error());
  if (answer->status / 100 != 2) return Fail(answerError(request, *answer));
  // Gives an empty string when the store sent no ETag; the object is stored all the same, so this
  // is not treated as a failure.
  return answer->headers["etag"];
}

Result<std::string> S3Client::CreateMultipartUpload(const std::string& key, const S3Metadata& metadata) {
  Request request{.method = "POST",
                  .what = "create multipart upload " + config_.prefix + key,
                  .fullKey = config_.prefix + key,
                  .query = canonicalQuery({{"uploads", ""}})};
  // The metadata has to go with this request: the later parts and the completion carry none.
  request.headers = metadataHeaders(metadata);
  // Without it libcurl names a form body, and the object would keep that type.
  request.headers.emplace_back("Content-Type: application/octet-stream");
  auto answer = perform(request);
  if (!answer) return Fail(answer.error());
  if (answer->status / 100 != 2) return Fail(answerError(request, *answer));
  pugi::xml_document doc;
  std::string uploadId;
  // A missing element yields an empty string in pugixml, so an unreadable document, another root
  // element and a missing UploadId all end in the one check below.
  if (doc.load_buffer(answer->body.data(), answer->body.size()))
    uploadId = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (uploadId.empty()) return Fail(Error::New("s3: " + request.what + ": answer without UploadId"));
  return uploadId;
}

Result<std::string> S3Client::UploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                         std::span<const char> body) {
  Request request{.method = "PUT",
                  .what = "upload part " + std::to_string(partNumber) + " of " + config_.prefix + key,
                  .fullKey = config_.prefix + key,
                  .query = canonicalQuery({{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}})};
  request.body = body;
  auto answer = perform(request);
  if (!answer) return Fail(answer.error());
  if (answer->status / 100 != 2) return Fail(answerError(request, *answer));
  auto etag = answer->headers["etag"];
  // CompleteMultipartUpload must name each part by its ETag, so a part without one could not be
  // joined; failing here spares sending the rest.
  if (etag.empty()) return Fail(Error::New("s3: " + request.what + ": answer without ETag"));
  return etag;
}

Result<std::string> S3Client::CompleteMultipartUpload(const std::string& key, const std::string& uploadId,
                                                      const std::vector<S3CompletedPart>& parts) {
  Request request{.method = "POST",
                  .what = "complete multipart upload " + config_.prefix + key,
                  .fullKey = config_.prefix + key,
                  .query = canonicalQuery({{"uploadId", uploadId}})};
  // Lists the parts in the order given; S3 wants ascending part numbers, so a caller whose parts
  // finish out of order has to sort them first. The string must live until perform returns, as
  // request.body only points into it.
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& part : parts) {
    xml += "<Part><PartNumber>" + std::to_string(part.partNumber) + "</PartNumber><ETag>" + xmlEscape(part.etag) +
           "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  request.headers.emplace_back("Content-Type: application/xml");
  request.body = xml;
  auto answer = perform(request);
  if (!answer) return Fail(answer.error());
  if (answer->status / 100 != 2) return Fail(answerError(request, *answer));
  // The store may answer 200 at once and report a failure of the join later in the
  // body, as an <Error> in place of the result.
  pugi::xml_document doc;
  if (!doc.load_buffer(answer->body.data(), answer->body.size()))
    return Fail(Error::New("s3: " + request.what + ": unreadable answer"));
  // Reported with the answer's own status, so the text can read "200 InternalError"; the code in
  // the body still selects the sentinel.
  if (doc.child("Error")) return Fail(answerError(request, *answer));
  auto result = doc.child("CompleteMultipartUploadResult");
  if (!result) return Fail(Error::New("s3: " + request.what + ": answer without CompleteMultipartUploadResult"));
  std::string etag = result.child_value("ETag");
  // Some gateways answer an empty <ETag></ETag>; the object's tag is then the one every
  // store derives from the parts.
  if (etag.empty()) etag = joinedEtag(parts);
  return etag;
}

// Makes the store drop the parts it holds for this upload. An upload id it no longer knows comes
// back as ErrS3NotFound, which a caller cleaning up may want to take as done.
Result<> S3Client::AbortMultipartUpload(const std::string& key, const std::string& uploadId) {
  Request request{.method = "DELETE",
                  .what = "abort multipart upload " + config_.prefix + key,
                  .fullKey = config_.prefix + key,
                  .query = canonicalQuery({{"uploadId", uploadId}})};
  auto answer = perform(request);
  if (!answer) return Fail(answer.error());
  if (answer->status / 100 != 2) return Fail(answerError(request, *answer));
  return {};
}

Result<std::vector<S3MultipartUpload>> S3Client::ListMultipartUploads(const std::string& prefix) {
  std::vector<S3MultipartUpload> uploads;
  std::string keyMarker, uploadIdMarker;
  // Collects all pages before returning; an error on a later page discards what earlier ones
  // brought. The two markers go together, because one key can have several uploads and a page may
  // end between them.
  for (;;) {
    std::vector<std::pair<std::string, std::string>> params = {{"uploads", ""}, {"prefix", config_.prefix + prefix}};
    if (!keyMarker.empty()) params.emplace_back("key-marker", keyMarker);
    if (!uploadIdMarker.empty()) params.emplace_back("upload-id-marker", uploadIdMarker);
    Request request{
        .method = "GET",
        .what = "list multipart uploads under " + Quote(config_.prefix + prefix) + " in bucket " + config_.bucket,
        .query = canonicalQuery(std::move(params))};
    auto answer = perform(request);
    if (!answer) return Fail(answer.error());
    if (answer->status / 100 != 2) return Fail(answerError(request, *answer));
    pugi::xml_document doc;
    auto root = doc.load_buffer(answer->body.data(), answer->body.size()) ? doc.child("ListMultipartUploadsResult")
                                                                          : pugi::xml_node();
    if (!root) return Fail(Error::New("s3: " + request.what + ": unreadable answer"));
    for (auto upload : root.children("Upload")) {
      std::string key = upload.child_value("Key");
      if (!key.starts_with(config_.prefix)) continue;
      // Keys leave the client without the configured prefix: with prefix "cache/", "cache/a.zip"
      // is returned as "a.zip" and can be passed straight to AbortMultipartUpload, which adds the
      // prefix again.
      uploads.push_back({.key = key.substr(config_.prefix.size()),
                         .uploadId = upload.child_value("UploadId"),
                         .initiatedNs = parseIsoTime(upload.child_value("Initiated"))});
    }
    if (std::string_view(root.child_value("IsTruncated")) != "true") break;
    std::string nextKey = root.child_value("NextKeyMarker");
    std::string nextUploadId = root.child_value("NextUploadIdMarker");
    // A truncated page that names no next key, or the same markers as before, would otherwise make
    // this loop ask for the same page forever.
    if (nextKey.empty() || (nextKey == keyMarker && nextUploadId == uploadIdMarker)) break;  // no progress
    keyMarker = std::move(nextKey);
    uploadIdMarker = std::move(nextUploadId);
  }
  return uploads;
}

Result<S3ObjectInfo> S3Client::HeadObject(const std::string& key) {
  Request request{.method = "HEAD", .what = "HEAD " + config_.prefix + key, .fullKey = config_.prefix + key};
  auto answer = perform(request);
  if (!answer) return Fail(answer.error());
  if (answer->status / 100 != 2) return Fail(answerError(request, *answer));
  // The answer has headers only, so size, time, ETag and metadata all come from there.
  return infoFromHeaders(answer->headers);
}

Result<> S3Client::DeleteObject(const std::string& key) {
  Request request{.method = "DELETE", .what = "DELETE " + config_.prefix + key, .fullKey = config_.prefix + key};
  auto answer = perform(request);
  if (!answer) return Fail(answer.error());
  if (answer->status / 100 != 2) return Fail(answerError(request, *answer));
  return {};
}

// Fetches a single page. To get them all, a caller repeats the request with nextContinuationToken
// as continuationToken until it comes back empty.
Result<S3ListPage> S3Client::ListObjectsV2(const S3ListRequest& list) {
  std::vector<std::pair<std::string, std::string>> params = {{"list-type", "2"},
                                                             {"prefix", config_.prefix + list.prefix}};
  if (!list.delimiter.empty()) params.emplace_back("delimiter", list.delimiter);
  if (!list.continuationToken.empty()) params.emplace_back("continuation-token", list.continuationToken);
  // Zero or less leaves the page size to the store.
  if (list.maxKeys > 0) params.emplace_back("max-keys", std::to_string(list.maxKeys));
  Request request{.method = "GET",
                  .what = "list objects under " + Quote(config_.prefix + list.prefix) + " in bucket " + config_.bucket,
                  .query = canonicalQuery(std::move(params))};
  auto answer = perform(request);
  if (!answer) return Fail(answer.error());
  if (answer->status / 100 != 2) return Fail(answerError(request, *answer));
  pugi::xml_document doc;
  auto root =
      doc.load_buffer(answer->body.data(), answer->body.size()) ? doc.child("ListBucketResult") : pugi::xml_node();
  if (!root) return Fail(Error::New("s3: " + request.what + ": unreadable answer"));
  S3ListPage page;
  for (auto contents : root.children("Contents")) {
    std::string key = contents.child_value("Key");
    if (!key.starts_with(config_.prefix)) continue;
    page.objects.push_back({.key = key.substr(config_.prefix.size()),
                            .sizeBytes = parseInt(contents.child_value("Size")),
                            .lastModifiedNs = parseIsoTime(contents.child_value("LastModified")),
                            .etag = contents.child_value("ETag")});
  }
  for (auto common : root.children("CommonPrefixes")) {
    std::string prefix = common.child_value("Prefix");
    // With a delimiter "/" and prefix "cache/", the object "cache/ns/a.zip" is not listed itself
    // but shows up as the common prefix "cache/ns/", returned as "ns/".
    if (prefix.starts_with(config_.prefix)) page.commonPrefixes.push_back(prefix.substr(config_.prefix.size()));
  }
  if (std::string_view(root.child_value("IsTruncated")) == "true")
    page.nextContinuationToken = root.child_value("NextContinuationToken");
  return page;
}

Result<> S3Client::HeadBucket() {
  // No fullKey, so the URL names the bucket and a 404 becomes ErrS3NoSuchBucket.
  Request request{.method = "HEAD", .what = "HEAD bucket " + config_.bucket};
  auto answer = perform(request);
  if (!answer) return Fail(answer.error());
  if (answer->status / 100 != 2) return Fail(answerError(request, *answer));
  return {};
}

// ---- streamed GET ----

// A GET driven by a private multi handle, so that reading can stop (pause) and go on
// without a thread: Read performs the transfer until bytes are held or it ends.
struct S3ObjectReader::State {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  HeaderList headers;
  std::string what;
  std::string secret;  // to scrub texts of the transfer's errors
  std::string url;
  std::string provider;
  // libcurl holds raw pointers to this sink, to errbuf and to the State itself. They stay valid
  // when the reader is moved around because the State lives on the heap and only its unique_ptr
  // moves.
  HeaderSink headerSink;
  std::string held;  // received and not yet read, from heldPos on
  size_t heldPos = 0;
  std::string errorBody;  // the body of a non-2xx answer
  bool reading = false;   // Read has been called
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  int64_t contentLength = -1;
  int64_t received = 0;
  S3ObjectInfo info;
  char errbuf[CURL_ERROR_SIZE] = {};

  // libcurl wants this order: the easy handle leaves the multi handle, then is closed, then the
  // multi handle. `headers` is freed after this body, when no handle can refer to it any more.
  ~State() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<State*>(user);
    size_t n = size * count;
    if (state->headerSink.status / 100 != 2) {
      // Keeps the start of a long error body: with 65000 bytes held and 1000 arriving, 65536 -
      // 65000 = 536 are added. The whole block is still reported as taken, so the transfer runs on
      // to its end and GetObject's wait for it finishes.
      size_t keep = std::min(n, kMaxErrorBodyBytes - std::min(kMaxErrorBodyBytes, state->errorBody.size()));
      state->errorBody.append(data, keep);
      return n;
    }
    if (!state->reading || state->held.size() - state->heldPos >= kMaxHeldBytes) {
      // libcurl keeps this block and hands it over again once resumed. Before the first
      // Read nothing is taken: an object opened only for its headers (a HEAD, a 304, a
      // range that re-issues the GET) costs no more than the first block.
      state->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Read moves the transfer on only when everything held has been handed out, so the first block
    // of each round lands here and the buffer starts over instead of growing with the object.
    if (state->heldPos == state->held.size()) {
      state->held.clear();
      state->heldPos = 0;
    }
    state->held.append(data, n);
    // Counts a block when it is taken, not when it is offered: one refused by pausing comes again
    // and is counted then. Read compares the sum with contentLength.
    state->received += static_cast<int64_t>(n);
    return n;
  }

  std::string scrub(std::string text) const {
    if (secret.empty()) return text;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "[secret]");
    return text;
  }

  // Moves the transfer on until `ready` holds or it ends; waits on its socket (at most a
  // second at a time, so that libcurl's timeouts are checked) when nothing moved.
  template <class Ready>
  Result<> drive(Ready ready) {
    // Returning without error means "ready or ended", so callers have to look at done and result
    // themselves. A transfer that failed is not an error of this function; only the multi handle's
    // own failures are.
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return Fail(Error::New("s3: " + what + ": " + curl_multi_strerror(mc)));
      int queued = 0;
      // Emptied before ready is asked, so that a transfer ending in the same step is noticed and
      // the poll below does not wait for a socket that has nothing more to say.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done || ready()) return {};
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return Fail(Error::New("s3: " + what + ": " + curl_multi_strerror(mc)));
    }
  }

  // Meaningful once done is set with a result other than CURLE_OK, as only then do result and
  // errbuf describe the failure.
  Error failure() const {
    Error err = transferError(what, easy, result, errbuf);
    return WrapWithText(scrub(err.Message()), err);
  }
};

S3ObjectReader::S3ObjectReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
S3ObjectReader::~S3ObjectReader() = default;

int64_t S3ObjectReader::contentLength() const { return state_->contentLength; }
const S3ObjectInfo& S3ObjectReader::info() const { return state_->info; }

// Returns what is already held, up to buf's size, and waits only when nothing is; fewer bytes than
// asked for do not mean the end. Zero marks the end for a non-empty buf. For use by one thread at
// a time, as nothing here is locked.
Result<size_t> S3ObjectReader::Read(std::span<char> buf) {
  State& s = *state_;
  s.reading = true;
  for (;;) {
    // Comes before the test for done, so bytes received ahead of an error or the end are delivered
    // first.
    if (s.heldPos < s.held.size()) {
      size_t n = std::min(buf.size(), s.held.size() - s.heldPos);
      std::memcpy(buf.data(), s.held.data() + s.heldPos, n);
      s.heldPos += n;
      return n;
    }
    if (s.done) {
      // done and result stay set, so every further Read reports the same failure.
      if (s.result != CURLE_OK) return Fail(s.failure());
      // received counts this body alone, so after a GET from an offset it is compared with the
      // range's length, not the object's. Without a usable Content-Length (-1) there is nothing to
      // compare.
      if (s.contentLength >= 0 && s.received != s.contentLength)
        return Fail(Error::New("s3: " + s.what + ": body ended after " + std::to_string(s.received) + " of " +
                               std::to_string(s.contentLength) + " bytes"));
      return size_t{0};
    }
    if (s.paused) {
      // Cleared before the call, not after: curl_easy_pause can run onBody, which may set it
      // again, and clearing it afterwards would lose that and leave drive waiting on a stopped
      // transfer.
      s.paused = false;
      // May hand over the block it kept at once (and pause again).
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
      continue;
    }
    if (auto ok = s.drive([&] { return s.heldPos < s.held.size(); }); !ok) return Fail(ok.error());
  }
}

// Returns as soon as the headers are in, with the body still to come. The handles are new and not
// from the pool, since the reader keeps them for as long as it lives; it copies what it needs and
// does not call back into the client.
Result<std::unique_ptr<S3ObjectReader>> S3Client::GetObject(const std::string& key, const S3GetOptions& options) {
  auto state = std::make_unique<S3ObjectReader::State>();
  state->what = "GET " + config_.prefix + key;
  state->secret = config_.secretKey;
  state->multi = curl_multi_init();
  state->easy = curl_easy_init();
  if (state->multi == nullptr || state->easy == nullptr)
    return Fail(Error::New("s3: " + state->what + ": curl handles could not be created"));
  CURL* easy = state->easy;
  configure(easy);
  state->url = url(config_.prefix + key, "");
  curl_easy_setopt(easy, CURLOPT_URL, state->url.c_str());
  std::vector<std::string> extra;
  // An open-ended range from the offset on: 100 asks for "bytes=100-". Offset 0 sends none, so an
  // empty object can answer 200, where a range would find no byte to return.
  if (options.offset > 0) extra.push_back("Range: bytes=" + std::to_string(options.offset) + "-");
  if (!options.ifMatch.empty()) extra.push_back("If-Match: " + options.ifMatch);
  addCommonHeaders(state->headers, extra);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state->headerSink);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &S3ObjectReader::State::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->errbuf);
  if (CURLMcode mc = curl_multi_add_handle(state->multi, easy); mc != CURLM_OK)
    return Fail(Error::New("s3: " + state->what + ": " + curl_multi_strerror(mc)));

  S3ObjectReader::State& s = *state;
  // onBody pauses at the first block because reading is still false, so this ends with the headers
  // complete and no body bytes held.
  if (auto ok = s.drive([&] { return s.headerSink.complete; }); !ok) return Fail(ok.error());
  // Covers a transfer that broke before its headers were complete. One that breaks after them is
  // left for Read to report.
  if (!s.headerSink.complete && s.done && s.result != CURLE_OK) return Fail(s.failure());
  if (s.headerSink.status / 100 != 2) {
    // The error's body (an XML document) comes after the headers.
    if (auto ok = s.drive([] { return false; }); !ok) return Fail(ok.error());
    Request request{.method = "GET", .what = s.what, .fullKey = config_.prefix + key};
    // Goes through the same mapping as the other operations: a replaced object answers an If-Match
    // with 412, which becomes ErrS3PreconditionFailed, and a 404 becomes ErrS3NotFound as the
    // request names a key.
    Answer answer{.status = s.headerSink.status, .reason = s.headerSink.reason, .body = s.errorBody};
    return Fail(answerError(request, answer));
  }
  // The two sizes differ for a ranged GET: from offset 100 of 1000 bytes, info.sizeBytes is 1000
  // and contentLength is 900.
  s.info = infoFromHeaders(s.headerSink.headers);
  if (auto it = s.headerSink.headers.find("content-length"); it != s.headerSink.headers.end())
    s.contentLength = parseInt(it->second);
  return std::unique_ptr<S3ObjectReader>(new S3ObjectReader(std::move(state)));
}

}  // namespace parcelry::storage
