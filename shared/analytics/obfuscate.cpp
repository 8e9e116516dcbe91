/*
 * Turns a property map into the "extra_info" text: compact JSON, XORed byte by byte with the
 * repeating key, then Base64; a JSON write failure returns a Json error instead.
 */
#include "shared/analytics/obfuscate.h"

#include <openssl/evp.h>

namespace analytics {

std::expected<std::string, AnalyticsError> obfuscate_properties(
    const analytics_event::PropertyMap& properties) {
  std::string bytes;
  try {
    bytes = properties.to_json().dump();
  } catch (const analytics_event::Json::exception& e) {
    return std::unexpected(AnalyticsError{AnalyticsError::Json{e.what()}});
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(bytes[i] ^ kScramblerKey[i % kScramblerKey.size()]);
  }
  // Padded Base64 takes 4 characters per started 3 bytes: 10 bytes give 4 * 4 = 16.
  std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(written));
  return encoded;
}

}  // namespace analytics
