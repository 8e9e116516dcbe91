/*
 * Tests the scrambler, the numeric header fields, strict JSON decoding of both header forms, and
 * read_model_header's fallback and rewind behaviour. They read through MemoryReader, an in-memory
 * RewindableReader. MemoryReader can hide its size to exercise the length cap, and it counts every
 * byte it hands out so tests can see how far a read got. It can also be told how many rewinds
 * succeed before rewind starts failing. Header bytes are built with encode_header_field and
 * xor_scramble_text, the same functions the reader inverts.
 */
#include "dive/model_file_protocol/header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "base/panic/panic.h"
#include "base/test_support/panic_catcher.h"
#include "dive/model_file_protocol/scrambler.h"

namespace model_file_protocol {
namespace {

using ::testing::HasSubstr;

// Bytes in memory, with a rewind that can be made to fail.
class MemoryReader : public RewindableReader {
 public:
  explicit MemoryReader(std::string bytes, bool knows_size = true)
      : bytes_(std::move(bytes)), knows_size_(knows_size) {}
  // Returns a short count only at the end of the bytes; bytes_read keeps counting across rewinds.
  std::expected<std::size_t, cpu_model::IoError> read(std::span<std::uint8_t> out) override {
    std::size_t n = std::min(out.size(), bytes_.size() - at_);
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    bytes_read += n;
    return n;
  }
  std::optional<std::uint64_t> remaining() const override {
    if (!knows_size_) return std::nullopt;
    return bytes_.size() - at_;
  }
  // A positive count allows that many more rewinds, zero refuses every rewind, and a negative
  // count never runs out.
  bool rewind() override {
    if (rewinds_left == 0) return false;
    if (rewinds_left > 0) --rewinds_left;
    at_ = 0;
    return true;
  }
  std::size_t position() const { return at_; }
  int rewinds_left = -1;  // -1: always succeeds
  std::size_t bytes_read = 0;

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  bool knows_size_;
};

TEST(Scrambler, KeyIs512LettersAndDigits) {
  ASSERT_EQ(kScramblerKey.size(), 512u);
  for (char c : kScramblerKey) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

// Covers multi-byte characters, a text longer than the 512-character key, and the empty string;
// equal sizes show that byte lengths are kept.
TEST(Scrambler, IsItsOwnInverseAndKeepsByteLengths) {
  std::string text = R"({"display_name":"Ünïcode – 名前 \u00ff","x":1})";
  std::string long_text(1500, 'q');
  for (const std::string& t : {text, long_text, std::string()}) {
    std::string s = xor_scramble_text(t);
    EXPECT_EQ(s.size(), t.size());
    EXPECT_EQ(xor_scramble_text(s), t);
  }
  EXPECT_NE(xor_scramble_text(text), text);
}

TEST(Scrambler, CharactersAboveU00FFStayButAdvanceTheKey) {
  std::string s = xor_scramble_text("名a");
  EXPECT_EQ(s.substr(0, 3), "名");
  // "名" is three bytes and is left unchanged but still uses key position 0, so 'a' is combined
  // with kScramblerKey[1].
  EXPECT_EQ(s[3], static_cast<char>('a' ^ kScramblerKey[1]));
  // U+00E9 stays two bytes and in its range.
  std::string e = xor_scramble_text("é");
  EXPECT_EQ(e.size(), 2u);
  // A leading byte of the form 110xxxxx shows that é is still a two-byte sequence after
  // scrambling.
  EXPECT_EQ(static_cast<unsigned char>(e[0]) & 0xe0, 0xc0);
}

TEST(HeaderField, ReadsDecimalFieldsAndRefusesOthers) {
  struct Case {
    std::string raw;  // the unscrambled 10 characters, or fewer
    std::optional<std::uint64_t> value;
    std::string error;
  };
  // Each raw string is scrambled before it is read. A plus sign is accepted only directly in front
  // of the remaining digits, whether or not zeros precede it, and a nine-character input runs out
  // of data.
  const std::vector<Case> cases = {
      {"0000000042", 42, ""},
      {"+000000042", 42, ""},
      {"3233726191", 3233726191, ""},
      {"9999999999", 9999999999, ""},
      {"0000000000", std::nullopt, "cannot parse integer from empty string"},
      {"00000-0042", std::nullopt, "invalid digit found in string"},
      {" 000000042", std::nullopt, "invalid digit found in string"},
      {"000000004a", std::nullopt, "invalid digit found in string"},
      {"0000000+42", 42, ""},
      {"000000042", std::nullopt, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    MemoryReader r(xor_scramble_text(c.raw));
    auto v = read_scrambled_header_field(r);
    if (c.value) {
      ASSERT_TRUE(v) << c.raw << ": " << v.error().display();
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v) << c.raw;
      EXPECT_EQ(v.error().display(), c.error) << c.raw;
    }
  }
  // These bytes are not scrambled, and 0xff is never valid UTF-8, so the field fails before any
  // unscrambling.
  MemoryReader bad(std::string("\xff\xfe") + "00000000");
  auto v = read_scrambled_header_field(bad);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, Error::Kind::StringUtf8Error);
  EXPECT_EQ(v.error().display(), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(encode_header_field(42), xor_scramble_text("0000000042"));
}

// Unknown fields such as "x" are tolerated and nulls read as absent, while duplicates, trailing
// text and wrong JSON types fail.
TEST(HeaderText, ParsesBothRecordFormsStrictly) {
  auto h = parse_model_header(R"({"languages":{"entries":["Go","Lua"]},"display_name":"M","x":1})");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->languages->entries, (std::vector<std::string>{"Go", "Lua"}));
  EXPECT_EQ(h->display_name, "M");
  auto nulls = parse_model_header(R"({"languages":null,"display_name":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->languages || nulls->display_name);

  struct Bad {
    std::string text;
    std::string error;
  };
  for (const auto& b : std::vector<Bad>{
           {R"({"display_name":"a","display_name":"b"})", "duplicate field `display_name`"},
           {R"({"display_name":"a"} x)", "parse error at line 1, column 22"},
           {R"([1])", "invalid type: sequence, expected struct ModelHeader"},
           {R"({"languages":{}})", "missing field `entries`"},
           {R"({"languages":[]})", "invalid type: sequence, expected struct Languages"},
       }) {
    auto r = parse_model_header(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_THAT(r.error(), HasSubstr(b.error)) << b.text;
  }
  EXPECT_EQ(parse_languages_header(R"({"entries":["R"],"y":2})")->entries,
            std::vector<std::string>{"R"});
  EXPECT_EQ(parse_languages_header("{}").error(), "missing field `entries`");
  EXPECT_THAT(parse_languages_header("7").error(),
              HasSubstr("invalid type: integer `7`, expected struct Languages"));
}

std::string header_of(const std::string& json) {
  // The length field holds the byte length of the plain text, which matches the scrambled text
  // because scrambling keeps byte lengths.
  return encode_header_field(kMagicVersion) + encode_header_field(json.size()) +
         xor_scramble_text(json);
}

TEST(ReadModelHeader, ReadsTheCurrentFormAndLeavesThePositionBehindIt) {
  std::string head = header_of(R"({"display_name":"tiny"})");
  auto reader = std::make_unique<MemoryReader>(head + "TENSORS");
  auto* raw = reader.get();
  FileGuard guard(std::move(reader));
  auto h = read_model_header(guard);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->display_name, "tiny");
  // The position lands on the first tensor byte, with "TENSORS" still unread.
  EXPECT_EQ(raw->position(), head.size());
}

TEST(ReadModelHeader, FallsBackToTheOlderFormThenToNothing) {
  std::string older = header_of(R"({"entries":["Go"]})");
  auto reader = std::make_unique<MemoryReader>(older + "T");
  auto* raw = reader.get();
  FileGuard guard(std::move(reader));
  auto h = read_model_header(guard);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->languages->entries, std::vector<std::string>{"Go"});
  EXPECT_FALSE(h->display_name);
  // After the fallback the position is behind the older record, not at offset 0.
  EXPECT_EQ(raw->position(), older.size());

  auto empty = std::make_unique<MemoryReader>(header_of("{}") + "T");
  auto* raw_empty = empty.get();
  FileGuard guard2(std::move(empty));
  // "{}" parses as a current header with neither field, so the older-form attempt runs, fails on
  // the missing entries, and the guard rewinds to 0.
  auto none = read_model_header(guard2);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, ModelHeader{});
  EXPECT_EQ(raw_empty->position(), 0u);
}

TEST(ReadModelHeader, HeaderLengthIsCheckedBeforeAnythingIsAllocated) {
  // Ten digits of length in a tiny file: refused from the remaining size.
  std::string huge = encode_header_field(kMagicVersion) + encode_header_field(9'999'999'999) + "{}";
  MemoryReader sized(huge);
  auto r = read_header_record(sized);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "failed to fill whole buffer");
  // A count of 20 shows that the length was refused right after the two fields, before any text
  // was read.
  EXPECT_EQ(sized.bytes_read, 20u);
  // A source that cannot tell its size: refused by the cap.
  MemoryReader unsized(huge, false);
  r = read_header_record(unsized);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr("exceeds the limit"));
  EXPECT_EQ(unsized.bytes_read, 20u);
}

TEST(FileGuard, AFailedMoveToTheStartPoisonsTheGuardForGood) {
  auto reader = std::make_unique<MemoryReader>("not a header at all");
  reader->rewinds_left = 1;  // the attempt's own rewind works, the one after the failure not
  FileGuard guard(std::move(reader));
  auto first = read_model_header(guard);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, Error::Kind::MagicVersionMismatch);
  EXPECT_TRUE(guard.poisoned());
  // A poisoned guard refuses the next attempt before touching the file.
  auto second = read_model_header(guard);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Guard is poisoned - Can not use the file again.");

  test_support::PanicCatcher panics;
  // into_file panics on a poisoned guard, so it runs on a named thread where PanicCatcher records
  // the message.
  panic_support::start_named_thread("t", [&] { guard.into_file(); }).join();
  ASSERT_EQ(panics.messages().size(), 1u);
  EXPECT_THAT(panics.messages()[0], HasSubstr("poisoned"));
}

TEST(DefaultLanguages, HasTheTwentyNineNamesInIdOrder) {
  // Spot checks of ids across the list pin down the order, not only the count.
  auto names = default_language_mapping();
  ASSERT_EQ(names.size(), 29u);
  EXPECT_EQ(names[0], "JavaScript");
  EXPECT_EQ(names[6], "C/C++");
  EXPECT_EQ(names[9], "R");
  EXPECT_EQ(names[22], "Objective-C");
  EXPECT_EQ(names[28], "Lua");
}

}  // namespace
}  // namespace model_file_protocol
