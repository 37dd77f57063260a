#include "util/secret_compare.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <string>

namespace parcelry {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Fetched once: an implicit fetch (EVP_sha256()) looks the algorithm up again on
  // every call, which costs more than hashing a key. Freed with the process.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (sha256 == nullptr) return false;
  // Every caller passes the configured secret as `b`, the same on every request: its
  // digest is kept per thread. Recognising it compares the secret with its own kept
  // copy, so the time taken depends on nothing the client sent.
  thread_local std::string keptSecret;
  thread_local std::array<unsigned char, EVP_MAX_MD_SIZE> keptDigest{};
  thread_local unsigned int keptLength = 0;
  if (keptLength == 0 || keptSecret != b) {
    keptLength = 0;
    if (EVP_Digest(b.data(), b.size(), keptDigest.data(), &keptLength, sha256, nullptr) != 1) return false;
    keptSecret.assign(b);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> da{};
  unsigned int la = 0;
  const bool hashedA = EVP_Digest(a.data(), a.size(), da.data(), &la, sha256, nullptr) == 1;
  const bool digestsEqual = CRYPTO_memcmp(da.data(), keptDigest.data(), da.size()) == 0;
  return hashedA && la == keptLength && digestsEqual;
}

}  // namespace parcelry
