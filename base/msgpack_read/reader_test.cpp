/*
 * Tests for Document::parse and read_record. Each fixture is built byte by byte with Pack, so it
 * can use exactly the marker under test. The first test checks that low-level failures keep
 * msgpack-cxx's wording, and that the parser adds its own check for trailing bytes. The second
 * checks that kind() tells signed markers from unsigned ones by marker, not by value. The third
 * covers the record rules: which keys are accepted, array lengths, and how error texts quote the
 * value that was found.
 */
#include "base/msgpack_read/reader.h"

#include <gtest/gtest.h>

#include "base/msgpack_read/testing/pack.h"

namespace msgpack_read {
namespace {

using testing::Pack;

// Collapses a parse into one string, so that each expectation is a single comparison: "ok" when a
// Document came out, else the error's text.
std::string parse_error(const Pack& p) {
  auto d = Document::parse(p.bytes());
  return d ? "ok" : d.error().description();
}

TEST(MsgpackDocument, LowLevelFailuresKeepTheCodecsTexts) {
  EXPECT_EQ(parse_error(Pack()), "insufficient bytes");
  EXPECT_EQ(parse_error(Pack().map(2).str("a")), "insufficient bytes");
  EXPECT_EQ(parse_error(Pack().byte(0xc1)), "parse error");
  // A length that the bytes cannot hold is refused before anything is made.
  EXPECT_EQ(parse_error(Pack().array(0xffffffff, 32).nil()), "insufficient bytes");
  EXPECT_EQ(parse_error(Pack().map(0xffffffff, 32)), "insufficient bytes");
  // A str 8 header promising 10 bytes, followed by only 2, fails with the same text as an empty
  // body.
  EXPECT_EQ(parse_error(Pack().byte(0xd9).byte(10).raw("ab")), "insufficient bytes");
  Pack nested;
  // 200 nested one-element arrays go past the default max_depth of 127.
  for (int i = 0; i < 200; ++i) nested.array(1);
  nested.nil();
  EXPECT_EQ(parse_error(nested), "depth size overflow");
  // The first nil is the whole value and the second is left over, so 1 of the 2 bytes was read.
  EXPECT_EQ(parse_error(Pack().nil().nil()), "trailing bytes after the value: 1 of 2 read");
  EXPECT_EQ(parse_error(Pack().array(1).nil()), "ok");
}

TEST(MsgpackDocument, TellsSignedMarkersFromUnsignedWhateverTheValue) {
  // [5, u64 5, i8 5, i64 7, -3, {i16 2: u8 1}]
  Pack p;
  // Five integers in three marker forms: positive fixint 5, uint 64 holding 5, int 8 holding 5,
  // int 64 holding 7, and negative fixint -3. They are followed by a one-entry map whose key is an
  // int 16 and whose value is a uint 8.
  p.array(6).uint(5).uint(5, 64).sint(5).sint(7, 64).sint(-3, 0).map(1).sint(2, 16).uint(1, 8);
  auto d = Document::parse(p.bytes());
  ASSERT_TRUE(d.has_value()) << d.error().description();
  const Node root = d->root();
  const Kind kinds[] = {Kind::Unsigned, Kind::Unsigned, Kind::Signed, Kind::Signed, Kind::Signed};
  // The uint 64 holding 5 still gives Unsigned, while the non-negative int 8 and int 64 still give
  // Signed.
  for (size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(root.element(i).kind(), kinds[i]) << i;
  EXPECT_EQ(root.element(5).key(0).kind(), Kind::Signed);
  EXPECT_EQ(root.element(5).value(0).kind(), Kind::Unsigned);
  // describe shows only the value, so the int 8 reads as a plain integer `5`.
  EXPECT_EQ(describe(root.element(2)), "integer `5`");
  EXPECT_EQ(describe(root.element(4)), "integer `-3`");
}

TEST(MsgpackRecord, KeysByNameOrUnsignedPositionOnly) {
  std::string a, b;
  // a and b are shared across calls, so they are cleared first; that way "1,2" can only come from
  // the current read.
  auto read = [&](const Pack& p) -> std::string {
    auto d = Document::parse(p.bytes());
    if (!d) return d.error().description();
    a.clear();
    b.clear();
    auto r =
        read_record(d->root(), "Pair", {required("a", a, read_text), required("b", b, read_text)});
    return r ? a + "," + b : r.error().description();
  };
  // Keys may be byte strings, and their order does not matter.
  EXPECT_EQ(read(Pack().map(2).str("b").str("2").bin("a").str("1")), "1,2");
  // A uint 64 of 1 names b and a uint 8 of 0 names a; position 2 lies beyond the two fields and is
  // passed over without an error.
  EXPECT_EQ(read(Pack().map(3).uint(1, 64).str("2").uint(0, 8).str("1").uint(2).nil()), "1,2");
  // A signed marker is refused as a field identifier even when its value is a valid position.
  EXPECT_EQ(read(Pack().map(1, 16).sint(0).str("1")),
            "invalid type: integer `0`, expected field identifier");
  EXPECT_EQ(read(Pack().map(1).nil().str("1")), "invalid type: nil, expected field identifier");
  // Position 1 and the name "b" reach the same field, so the second one counts as a duplicate.
  EXPECT_EQ(read(Pack().map(2).uint(1).str("x").str("b").str("y")), "duplicate field `b`");
  EXPECT_EQ(read(Pack().map(1).str("b").str("y")), "missing field `a`");
  EXPECT_EQ(read(Pack().array(2, 32).str("1").str("2")), "1,2");
  // A short array and a long array get different wordings.
  EXPECT_EQ(read(Pack().array(1).str("1")),
            "invalid length 1, expected struct Pair with 2 elements");
  EXPECT_EQ(read(Pack().array(3).str("1").str("2").nil()),
            "array had incorrect length, expected 2");
  EXPECT_EQ(read(Pack().str("x")), "invalid type: string \"x\", expected struct Pair");
  // The sender's string goes into the error cut, its controls escaped.
  EXPECT_EQ(read(Pack().str(std::string(100000, 'x'))),
            "invalid type: string \"" + std::string(256, 'x') +
                "\"... (100000 bytes), expected struct Pair");
  EXPECT_EQ(read(Pack().str("\x1b[2J\n")),
            "invalid type: string \"\\u{1b}[2J\\n\", expected struct Pair");
  // The second field's byte string is not UTF-8, so read_text refuses it as a value.
  EXPECT_EQ(read(Pack().array(2).str("1").bin("\xff")),
            "invalid value: byte array, expected a string");
}

}  // namespace
}  // namespace msgpack_read
