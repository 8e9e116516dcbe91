// The BPE encoder on any bytes (editor text arrives as whatever the peer
// sent). Text that is not UTF-8 is refused; UTF-8 text encodes, and its plain
// encoding decodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "dive/orvel/gpt_encoder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::set_max_level(logging::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fresh instance per input, so that the word cache of earlier inputs
  // cannot change (or hide) what this one does.
  orvel::GptEncoder encoder = orvel::shared_gpt_encoder();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = text::is_valid_utf8(text);

  auto plain = orvel::gpt_encode_ordinary(encoder, text);
  auto laid_out = orvel::gpt_encode(encoder, text);
  if (plain.has_value() != utf8 || laid_out.has_value() != utf8) std::abort();
  if (!utf8) return 0;
  for (const orvel::Encoding* encoding : {&*plain, &*laid_out}) {
    if (encoding->last_word_start > encoding->ids.size()) std::abort();
  }
  auto decoded = orvel::decode_tokens(encoder, plain->ids);
  if (!decoded || *decoded != text) std::abort();

  // The same bytes read as token ids, as a peer could send them to decode.
  std::vector<orvel::TokenId> ids(size / sizeof(orvel::TokenId));
  if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * sizeof(orvel::TokenId));
  (void)orvel::decode_tokens(encoder, ids);
  return 0;
}
