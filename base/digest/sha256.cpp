/*
 * Hashes bytes with OpenSSL's one-shot EVP_Digest, then writes each digest byte as two lower-case
 * hex digits, high nibble first.
 */
#include "base/digest/sha256.h"

#include <openssl/evp.h>

namespace digest {

std::string sha256_hex(std::string_view bytes) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[value[i] >> 4]);
    hex.push_back(kDigits[value[i] & 0xf]);
  }
  return hex;
}

}  // namespace digest
