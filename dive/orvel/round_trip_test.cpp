// decode(encode(text)) over real source files: every character comes back
// except what the layout rules change, which an independent, line-by-line
// statement of those rules predicts exactly.

#include <gtest/gtest.h>

#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel/test_util.h"

namespace orvel {
namespace {

bool is_blank(char32_t c) {
  return c == U' ' || c == U'\t';
}

// The text that decoding the encoding gives, from the layout rules read line
// by line: CRs vanish; inside a line a space or tab after white space goes;
// each later line's indentation (a tab counts 4, a space 1) becomes one space
// per level left and a tab for a new level; lines of blanks only keep no
// indentation, except the text's last line, whose width still counts.
std::string expected_round_trip(std::string_view input) {
  std::string text;
  for (char c : input) {
    if (c != '\r') text += c;
  }
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    size_t end = text.find('\n', pos);
    lines.push_back(std::string_view(text).substr(
        pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  std::string out;
  std::vector<uint32_t> levels = {0};
  auto step_to = [&](uint32_t width) {
    while (levels.back() > width) {
      out += ' ';
      levels.pop_back();
    }
    if (levels.back() < width) {
      out += '\t';
      levels.push_back(width);
    }
  };
  // Appends `rest`, whose first character is kept whatever it is.
  auto collapse = [&](std::string_view rest) {
    bool previous_white = false;
    bool first = true;
    for (size_t pos = 0; pos < rest.size();) {
      size_t start = pos;
      char32_t c = text::decode_utf8(rest, pos);
      if (!(is_blank(c) && previous_white && !first)) out += rest.substr(start, pos - start);
      previous_white = text::is_white_space(c);
      first = false;
    }
  };
  collapse(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    out += '\n';
    std::string_view line = lines[i];
    uint32_t width = 0;
    size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) {
      width += line[indent] == '\t' ? 4 : 1;
      ++indent;
    }
    if (indent == line.size()) {
      if (i + 1 == lines.size()) step_to(width);
      continue;
    }
    step_to(width);
    collapse(line.substr(indent));
  }
  return out;
}

std::string without_white_space(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    if (!text::is_white_space(text::decode_utf8(text, pos))) out += text.substr(start, pos - start);
  }
  return out;
}

void expect_round_trip(GptEncoder& encoder, const std::string& text) {
  auto encoded = gpt_encode(encoder, text);
  ASSERT_TRUE(encoded.has_value());
  auto decoded = decode_tokens(encoder, encoded->ids);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, expected_round_trip(text));
  EXPECT_EQ(without_white_space(*decoded), without_white_space(text));
}

TEST(RoundTrip, SourceFilesOfSeveralLanguages) {
  GptEncoder encoder = shared_gpt_encoder();
  auto files = test_util::source_fixtures();
  ASSERT_GE(files.size(), 8u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    std::string text = test_util::read_file(path);
    expect_round_trip(encoder, text);
    // The same file with CR LF line ends gives the same ids.
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    EXPECT_EQ(gpt_encode(encoder, crlf)->ids, gpt_encode(encoder, text)->ids);
  }
}

TEST(RoundTrip, LayoutCornerCases) {
  GptEncoder encoder = shared_gpt_encoder();
  const char* texts[] = {
      "",
      "\n",
      "\n\n\n",
      "  \n  ",
      "a\n\tb\n\t\tc\n\t\t\td\ne\n",
      "x\n  a\n \t \n\n  b\n      c\n   d\n",
      "if x:\n    y()\n\n\n    z()\n",
      "\u00a0 lead\n\u3000  x\n  \u00a0y",
      "a  b\t\tc \t d\r\n  e   f\r\n",
      "   first line indented\n   second\n",
      "end in indentation\n        ",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    expect_round_trip(encoder, text);
  }
}

}  // namespace
}  // namespace orvel
