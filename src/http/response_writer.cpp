#include "http/response_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

#include "http/server.h"
#include "http/sniff.h"
#include "http/status.h"

namespace parcelry::http {

namespace {

// Largest chunk sent with one sendfile(2) run inside chunked framing.
constexpr int64_t kFileChunk = 8 << 20;
// A file whose rest (after the first bytes) is at most this long is read with its
// first bytes and sent with the head in one write, instead of by sendfile.
constexpr int64_t kInlineFileBytes = 64 << 10;

std::string httpDate() {
  // Formatted once per second and thread: every answer carries it.
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  std::time_t t = std::time(nullptr);
  if (t == cachedAt) return cached;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  cachedAt = t;
  cached = out;
  return cached;
}

bool validFieldName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// A header value as it goes on the wire: CR and LF become spaces, surrounding blanks go.
void appendWireValue(std::string& out, std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t begin = 0, end = value.size();
  while (begin < end && blank(value[begin])) ++begin;
  while (end > begin && blank(value[end - 1])) --end;
  const size_t at = out.size();
  out.append(value.substr(begin, end - begin));
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

std::string hexSize(size_t n) {
  char out[24];
  int len = std::snprintf(out, sizeof out, "%zx\r\n", n);
  return std::string(out, len);
}

}  // namespace

void ConnResponse::writeHeader(int status) {
  if (wroteHeader_) return;
  if (status < 100 || status > 999) status = 500;
  wroteHeader_ = true;
  status_ = status;
  header_ = handlerHeader_;
  if (std::string cl = header_.Get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    if (std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) && cl.size() <= 18) {
      v = std::stoll(cl);
    }
    if (v >= 0) {
      contentLength_ = v;
    } else {
      header_.Del("Content-Length");
    }
  }
}

Result<> ConnResponse::write(std::string_view data) {
  body_.canWriteContinue = false;
  if (!wroteHeader_) writeHeader(200);
  if (data.empty()) return {};
  if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed);
  written_ += static_cast<int64_t>(data.size());
  if (contentLength_ != -1 && written_ > contentLength_) return Fail(ErrContentLength);
  return bufferedWrite(data);
}

Result<int64_t> ConnResponse::writeFile(int fd, int64_t count) {
  body_.canWriteContinue = false;
  if (!wroteHeader_) writeHeader(200);
  if (count <= 0) return 0;
  if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed);
  int64_t total = 0;
  std::string rest;  // read together with the first bytes, not written yet
  if (!headSent_) {
    // The first bytes go through the buffer like any write: a file that ends within
    // them is answered whole, with a Content-Length. A small file is read whole
    // with them, in one read (not for HEAD, which sends none of it).
    const bool wholeFile = !req_.isHead && count <= static_cast<int64_t>(kSniffLen) + kInlineFileBytes;
    const size_t want = static_cast<size_t>(wholeFile ? count : std::min<int64_t>(count, kSniffLen));
    std::string data(want, '\0');
    auto got = readUpTo(fd, data);
    if (!got) return Fail(got.error());
    const size_t first = std::min(*got, kSniffLen);
    if (first > 0) {
      if (auto w = write(std::string_view(data.data(), first)); !w) return Fail(w.error());
    }
    total = static_cast<int64_t>(first);
    if (*got < kSniffLen) return total;
    data.resize(*got);
    data.erase(0, kSniffLen);
    rest = std::move(data);
    if (*got < want) count = static_cast<int64_t>(*got);  // the file ended early
  }
  // What is buffered joins the head; with the rest of the file it goes out in as few
  // writes as possible: a small rest is sent with them in one write, a large one
  // follows by sendfile. Either way the file's bytes have been handed to the socket
  // when this returns, so a failure is the caller's to see.
  if (!buf_.empty()) {
    std::string pending;
    pending.swap(buf_);
    if (auto w = chunkAppend(pending); !w) return Fail(w.error());
  }
  if (!headSent_) writeHead({});
  if (!rest.empty()) {
    if (contentLength_ != -1) rest.resize(std::min<size_t>(rest.size(), contentLength_ - written_));
    if (auto w = chunkAppend(rest); !w) return Fail(w.error());
    written_ += static_cast<int64_t>(rest.size());
    total += static_cast<int64_t>(rest.size());
  }
  int64_t left = count - total;
  if (contentLength_ != -1) left = std::min(left, contentLength_ - written_);
  auto sent = streamFile(fd, left);
  if (!sent) return Fail(sent.error());
  written_ += *sent;
  return total + *sent;
}

Result<> ConnResponse::finish() {
  handlerDone_ = true;
  if (!wroteHeader_) writeHeader(200);
  if (!buf_.empty()) {
    std::string pending;
    pending.swap(buf_);
    if (auto w = chunkWrite(pending); !w) return w;
  }
  if (!headSent_) writeHead({});
  if (chunking_) out_ += "0\r\n\r\n";
  return flushOut();
}

void ConnResponse::abandon() {
  // As after a failed send: finish() sends nothing more and the connection closes.
  if (!werr_) werr_ = Error::New("answer abandoned: its body could not be completed");
}

bool ConnResponse::shouldReuse() const {
  if (closeAfterReply_ || werr_) return false;
  if (!req_.isHead && contentLength_ != -1 && BodyAllowedForStatus(status_) && contentLength_ != written_) return false;
  return true;
}

Result<> ConnResponse::bufferedWrite(std::string_view data) {
  while (data.size() > kBufferBeforeChunking - buf_.size()) {
    if (buf_.empty()) {
      return chunkWrite(data);
    }
    size_t n = kBufferBeforeChunking - buf_.size();
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    std::string pending;
    pending.swap(buf_);
    buf_.reserve(kBufferBeforeChunking);
    if (auto w = chunkWrite(pending); !w) return w;
  }
  buf_.append(data);
  return {};
}

Result<> ConnResponse::chunkWrite(std::string_view data) {
  if (!headSent_) writeHead(data);
  if (werr_) return Fail(*werr_);
  if (req_.isHead) return {};
  if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed);
  if (data.empty()) return {};
  if (chunking_) {
    out_ += hexSize(data.size());
    std::array<std::string_view, 3> parts{out_, data, "\r\n"};
    return send(parts);
  }
  std::array<std::string_view, 2> parts{out_, data};
  return send(parts);
}

Result<> ConnResponse::chunkAppend(std::string_view data) {
  if (!headSent_) writeHead(data);
  if (werr_) return Fail(*werr_);
  if (req_.isHead || data.empty()) return {};
  if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed);
  if (chunking_) {
    out_ += hexSize(data.size());
    out_ += data;
    out_ += "\r\n";
    return {};
  }
  out_ += data;
  return {};
}

Result<size_t> ConnResponse::readUpTo(int fd, std::string& out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<> ConnResponse::flushOut() {
  if (werr_) return Fail(*werr_);
  if (out_.empty()) return {};
  std::array<std::string_view, 1> parts{out_};
  return send(parts);
}

Result<> ConnResponse::send(std::span<const std::string_view> parts) {
  auto sent = conn_.sendAll(parts);
  out_.clear();
  if (!sent) werr_ = sent.error();
  return sent;
}

Result<int64_t> ConnResponse::streamFile(int fd, int64_t left) {
  if (werr_) return Fail(*werr_);
  if (left <= 0) {
    if (auto f = flushOut(); !f) return Fail(f.error());
    return 0;
  }
  struct stat st {};
  off_t offset = ::lseek(fd, 0, SEEK_CUR);
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && offset >= 0;
  if (!regular) return copyThroughBuffer(fd, left);
  int64_t available = std::max<int64_t>(0, std::min<int64_t>(left, st.st_size - offset));
  if (req_.isHead) {
    if (::lseek(fd, available, SEEK_CUR) < 0) return Fail(Error::FromErrno(errno));
    return available;
  }
  if (!chunking_) {
    if (auto f = flushOut(); !f) return Fail(f.error());
    return conn_.sendFile(fd, available);
  }
  int64_t total = 0;
  while (total < available) {
    int64_t chunk = std::min(kFileChunk, available - total);
    // The chunk's size line goes out with whatever is pending (the head, earlier
    // chunks, the end of the previous chunk).
    out_ += hexSize(static_cast<size_t>(chunk));
    if (auto f = flushOut(); !f) return Fail(f.error());
    auto n = conn_.sendFile(fd, chunk);
    if (!n) {
      werr_ = n.error();
      return Fail(n.error());
    }
    if (*n != chunk) {
      // The file shrank under us: the chunk cannot be completed, so the answer is
      // cut off and the connection must not be reused.
      werr_ = Error::New("file ended before the announced chunk");
      return Fail(*werr_);
    }
    out_ += "\r\n";  // sent with the next chunk or the end of the body
    total += chunk;
  }
  return total;
}

Result<int64_t> ConnResponse::copyThroughBuffer(int fd, int64_t left) {
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  while (total < left) {
    ssize_t n =
        ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left - total)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno));
    if (n == 0) break;
    if (auto w = chunkWrite(std::string_view(buf.data(), static_cast<size_t>(n))); !w) return Fail(w.error());
    total += n;
  }
  return total;
}

void ConnResponse::writeHead(std::string_view first) {
  headSent_ = true;
  body_.canWriteContinue = false;
  FramingInput in;
  in.status = status_;
  in.isHead = req_.isHead;
  in.protoMinor = req_.protoMinor;
  in.wantsClose = req_.wantsClose;
  in.wants10KeepAlive = req_.wants10KeepAlive;
  in.keepAlives = keepAlives_();
  in.handlerDone = handlerDone_;
  in.first = first;
  in.declaredLength = contentLength_;
  in.requestLength = req_.contentLength;
  in.continueUnanswered = body_.expectContinue() && !body_.sawEOF();
  in.settleBody = [this] { return body_.settleBeforeAnswer(); };
  Header& header = header_;
  const Framing framing = DecideFraming(in, header);
  chunking_ = framing.chunked;
  closeAfterReply_ = framing.close;
  requestBodyLimitHit_ = framing.bodyLimitHit;
  contentLength_ = framing.contentLength;

  std::string& out = out_;
  out.reserve(256);
  out += req_.protoMinor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
  if (std::string_view text = StatusText(status_); !text.empty()) {
    out += std::to_string(status_);
    out += ' ';
    out += text;
  } else {
    char code[4];
    std::snprintf(code, sizeof code, "%03d", status_);
    out += code;
    out += " status code " + std::to_string(status_);
  }
  out += "\r\n";
  std::vector<const Header::Entry*> fields;
  fields.reserve(header.entries().size());
  for (const auto& entry : header.entries()) fields.push_back(&entry);
  std::stable_sort(fields.begin(), fields.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* field : fields) {
    if (!validFieldName(field->first)) continue;
    out += field->first;
    out += ": ";
    appendWireValue(out, field->second);
    out += "\r\n";
  }
  if (framing.addDate) out += "Date: " + httpDate() + "\r\n";
  if (!framing.contentLengthField.empty()) out += "Content-Length: " + framing.contentLengthField + "\r\n";
  if (!framing.contentType.empty()) out += "Content-Type: " + framing.contentType + "\r\n";
  if (!framing.connection.empty()) out += "Connection: " + framing.connection + "\r\n";
  if (!framing.transferEncoding.empty()) out += "Transfer-Encoding: " + framing.transferEncoding + "\r\n";
  out += "\r\n";
}

}  // namespace parcelry::http
