/*
 * Drains a Reader into one string through a fixed stack buffer.
 */
#include "util/io.h"

namespace parcelry {

Result<std::string> ReadAll(Reader& reader, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = reader.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Tested before appending, so exactly `limit` bytes still pass.
    if (out.size() + *n > limit) {
      return Fail(WrapWithText("stream longer than " + std::to_string(limit) + " bytes", ErrStreamTooLong));
    }
    out.append(buf, *n);
  }
}

}  // namespace parcelry
