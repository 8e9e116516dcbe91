#pragma once
// The token ids of the BPE vocabulary that the engine names itself. Each is the
// token of one byte, so they decode to a tab, a line feed and a space.

#include <cstdint>

namespace orvel {

using TokenId = uint32_t;

// The literal ids of the layout pre-pass.
inline constexpr TokenId kIndentId = 197;   // one more indentation level
inline constexpr TokenId kNewlineId = 198;  // end of a line
inline constexpr TokenId kDedentId = 220;   // one indentation level less

}  // namespace orvel
