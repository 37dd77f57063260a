// Comparison of secrets (the API key, the admin credentials) in time that tells an
// observer nothing about where two values differ or how long the secret is. Stateless
// apart from a per-thread digest of the last secret seen; safe from any thread.
#pragma once

#include <string_view>

namespace parcelry {

// True when `a` and `b` hold the same bytes. Both are hashed (SHA-256) and the digests
// compared with CRYPTO_memcmp, so the time depends neither on where the first difference
// lies nor on the lengths. `b` is the configured secret: its digest is kept per thread.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace parcelry
