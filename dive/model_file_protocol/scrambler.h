#pragma once
// The scrambler of the model file's header fields: every character below
// U+0100 is XORed with a key character chosen by its position. The key is
// part of the file format: a file can only be read with the key it was
// written with.

#include <string>
#include <string_view>

namespace model_file_protocol {

// 512 ASCII letters and digits.
extern const std::string_view kScramblerKey;

// Scrambles or unscrambles (the same operation) a UTF-8 text. Characters
// below U+0100 become their code point XOR the key character at their
// position mod 512; others stay unchanged but still advance the position. The
// result has as many characters and bytes as the input.
std::string xor_scramble_text(std::string_view text);

}  // namespace model_file_protocol
