/*
 * Tests the typed decoder end to end through `Outer`, a record that nests two records, an
 * enumeration and a list of strings. `json::decode<T>` finds the `json_decode` overloads below by
 * argument-dependent lookup, so they must stay in this namespace beside their types. The cases
 * check both record forms, the exact standard and plain error texts with their positions,
 * duplicate keys kept by the reader, values with no source text, refusing unknown members, and
 * scalar range checks.
 */
#include "base/json/decode.h"

#include <gtest/gtest.h>

#include <array>

namespace json_decode_test {

// Read as record "Run" with three required fields, so its array form needs exactly three elements:
// `[true]` fails with invalid length 1.
struct RunRecord {
  bool is_enabled = false;
  bool omit = false;
  bool lines = false;
};

// In array form the optional fields still take a slot each, written as null when empty; only
// defaulted fields may be left off the end.
struct Tune {
  bool saving = false;
  std::optional<std::uint64_t> beams;
  std::optional<std::uint32_t> limit;
};

enum class Size { XSmall, Small, Medium };
// `read_enum` casts the matched index straight to `Size`, so these names must stay in enumerator
// order.
constexpr std::array<std::string_view, 3> kSizeNames = {"XSmall", "Small", "Medium"};

struct Outer {
  RunRecord run;
  Tune tune;
  Size size = Size::XSmall;
  std::vector<std::string> tags;
  bool hub = false;
};

// The record name "Run" differs from the type name, and it is the one errors use ("expected struct
// Run").
std::expected<RunRecord, json::Error> json_decode(json::Node node, std::type_identity<RunRecord>) {
  RunRecord r;
  auto read = json::read_record(node, "Run",
                                {json::required("is_enabled", r.is_enabled),
                                 json::required("omit", r.omit), json::required("lines", r.lines)});
  // `error()` is an lvalue here, so the error is copied into the result.
  if (!read) return std::unexpected(read.error());
  return r;
}

std::expected<Tune, json::Error> json_decode(json::Node node, std::type_identity<Tune>) {
  Tune t;
  auto read =
      json::read_record(node, "Tune",
                        {json::required("saving", t.saving), json::optional("beams", t.beams),
                         json::optional("limit", t.limit)});
  if (!read) return std::unexpected(read.error());
  return t;
}

std::expected<Size, json::Error> json_decode(json::Node node, std::type_identity<Size>) {
  return json::read_enum<Size>(node, "Size", kSizeNames);
}

// Five fields, so an empty array reports "expected struct Outer with 5 elements". `hub` defaults
// to true when its member is absent.
std::expected<Outer, json::Error> json_decode(json::Node node, std::type_identity<Outer>) {
  Outer o;
  auto read = json::read_record(
      node, "Outer",
      {json::required("run", o.run), json::required("tune", o.tune), json::required("size", o.size),
       json::required("tags", o.tags), json::defaulted("hub", o.hub, true)});
  if (!read) return std::unexpected(read.error());
  return o;
}

// `decode_text` parses with default options, so errors use the standard wording, carry a line and
// column, and a repeated key is refused by the reader.
std::string error_of(std::string_view text) {
  auto decoded = json::decode_text<Outer>(text);
  return decoded ? "ok" : decoded.error().text();
}

// The parsed `Value` has no document behind it, so its nodes have no positions and errors carry
// the description alone.
std::string value_error_of(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "parse: " + value.error().text();
  auto decoded = json::decode<Outer>(*value);
  return decoded ? "ok" : decoded.error().text();
}

// A complete `run` member of 58 characters. `kTune` gives only the required `saving`, which leaves
// `beams` and `limit` empty.
constexpr const char* kRun = R"("run": {"is_enabled": true, "omit": false, "lines": false})";
constexpr const char* kTune = R"("tune": {"saving": false})";

// `rest` must begin with its own comma. `outer(kRun, kTune)` puts `{` in column 1, `run` in
// columns 2 to 59 and `tune` from column 62; the column numbers expected below follow from this.
std::string outer(std::string_view run, std::string_view tune, std::string_view rest = "") {
  return "{" + std::string(run) + ", " + std::string(tune) + R"(, "size": "Small", "tags": [])" +
         std::string(rest) + "}";
}

// The unknown `extra` member is skipped (the default), members come in any order, `tune` and `run`
// use array form, and `size` uses the one-key object form of a unit variant.
TEST(Decode, ReadsBothRecordFormsAndSkipsUnknownMembers) {
  auto decoded = json::decode_text<Outer>(
      R"({"extra": {"x": [1]}, "tags": ["a", "b"], "size": {"Medium": null},)"
      R"( "tune": [true, null, 7], "run": [false, false, true]})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_FALSE(decoded->run.is_enabled);
  EXPECT_TRUE(decoded->run.lines);
  EXPECT_TRUE(decoded->tune.saving);
  EXPECT_FALSE(decoded->tune.beams.has_value());
  EXPECT_EQ(decoded->tune.limit, 7u);
  EXPECT_EQ(decoded->size, Size::Medium);
  EXPECT_EQ(decoded->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(decoded->hub);  // defaulted when absent

  auto hub_given = json::decode_text<Outer>(outer(kRun, kTune, R"(, "hub": false)"));
  ASSERT_TRUE(hub_given);
  EXPECT_FALSE(hub_given->hub);
}

// In standard wording a scalar's error points at its last character, while an array's or object's
// points at its first. Length and missing-field errors point at the container's closing character:
// for `{"tune": {"saving": true}}` that is column 26.
TEST(Decode, WordsEveryFailureTheSameWay) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Several inputs lack `run` yet fail on another member: members are decoded in text order, and
  // missing fields are reported only when no member failed.
  const Case cases[] = {
      {R"({"tune": {"saving": true}})", "missing field `run` at line 1 column 26"},
      {"{\n" + std::string(kTune) + ",\n\"size\": \"Small\"\n}",
       "missing field `run` at line 4 column 1"},
      {outer(R"("run": {"is_enabled": true})", kTune), "missing field `omit` at line 1 column 28"},
      {outer(R"("run": [true])", kTune),
       "invalid length 1, expected struct Run with 3 elements at line 1 column 14"},
      {outer(R"("run": [true, true, true, true])", kTune),
       "invalid length 4, expected struct Run with 3 elements at line 1 column 32"},
      {outer(R"("run": null)", kTune),
       "invalid type: null, expected struct Run at line 1 column 12"},
      {outer(R"("run": "on")", kTune),
       "invalid type: string \"on\", expected struct Run at line 1 column 12"},
      {outer(R"("run": {"is_enabled": 1, "omit": false, "lines": false})", kTune),
       "invalid type: integer `1`, expected a boolean at line 1 column 24"},
      {outer(kRun, R"("tune": {"saving": false, "beams": -1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 98"},
      {outer(kRun, R"("tune": {"saving": false, "beams": 2.0})"),
       "invalid type: floating point `2.0`, expected u64 at line 1 column 99"},
      {outer(kRun, R"("tune": {"saving": false, "beams": "two"})"),
       "invalid type: string \"two\", expected u64 at line 1 column 101"},
      {outer(kRun, R"("tune": {"saving": false, "beams": 18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 116"},
      {outer(kRun, R"("tune": {"saving": false, "limit": 4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 106"},
      {outer(kRun, R"("tune": {"saving": false, "saving": true})"),
       "duplicate field `saving` at line 1 column 95"},
      {R"({"size": "small"})",
       "unknown variant `small`, expected one of `XSmall`, `Small`, `Medium` at line 1 column 16"},
      {R"({"size": 1})", "invalid type: integer `1`, expected enum Size at line 1 column 10"},
      {R"({"size": {"Small": 1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 20"},
      {R"({"size": {"Small": null, "Medium": null}})",
       "invalid value: map, expected map with a single key at line 1 column 10"},
      {R"({"tags": [1]})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"tags": "a"})", "invalid type: string \"a\", expected a sequence at line 1 column 12"},
      {"[]", "invalid length 0, expected struct Outer with 5 elements at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct Outer at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Plain wording with `KeepAll` lets a repeated key reach `read_record`, which then reports it at
// the second key.
std::string plain_error_of(std::string_view text) {
  json::ReadOptions options;
  options.wording = json::Wording::Plain;
  options.duplicate_keys = json::DuplicateKeys::KeepAll;
  auto document = json::parse_document(text, options);
  if (!document) return "parse: " + document.error().report();
  auto decoded = json::decode<Outer>(document->node());
  return decoded ? "ok" : decoded.error().report();
}

// Plain wording points at a value's first character: `"tags": "a"` gives column 10 here but column
// 12 in standard wording. An array element is named by its array's key.
TEST(Decode, PlainWordingNamesTheKeyAndPointsAtTheValue) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {outer(R"("run": {"is_enabled": 1, "omit": false, "lines": false})", kTune),
       "\"is_enabled\" must be a boolean, found a number at line 1, column 24"},
      {outer(kRun, R"("tune": {"saving": false, "limit": 4294967296})"),
       "\"limit\" holds 4294967296, which is not a whole number from 0 to 4294967295 at line 1, "
       "column 97"},
      {outer(kRun, R"("tune": {"saving": false, "saving": true})"),
       "the key \"saving\" is given twice at line 1, column 88"},
      {outer(R"("run": "on")", kTune),
       "\"run\" must be an object or an array, found a string at line 1, column 9"},
      {R"({"tags": ["a", 1]})", "\"tags\" must be a string, found a number at line 1, column 16"},
      {R"({"tags": "a"})", "\"tags\" must be an array, found a string at line 1, column 10"},
      {R"({"size": "small"})",
       "\"size\" holds \"small\", which is not one of \"XSmall\", \"Small\", \"Medium\" at line 1, "
       "column 10"},
      {R"({"tune": {"saving": true}})", "the key \"run\" is missing at line 1, column 26"},
      {outer(R"("run": {"is_enabled": true})", kTune),
       "\"run\" lacks the key \"omit\" at line 1, column 28"},
      {"true", "expected an object or an array, found a boolean at line 1, column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_error_of(c.text), c.error) << c.text;
}

// The reader keeps both `saving` members, so the record reports the duplicate at the second
// value's last character, column 101. The reader's own error, in the previous test, points at
// column 95, the second key's closing quote.
TEST(Decode, RecordsRefuseAFieldGivenTwiceWhenTheReaderKeptBoth) {
  json::ReadOptions options;
  options.duplicate_keys = json::DuplicateKeys::KeepAll;
  auto document =
      json::parse_document(outer(kRun, R"("tune": {"saving": false, "saving": true})"), options);
  ASSERT_TRUE(document);
  auto decoded = json::decode<Outer>(document->node());
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "duplicate field `saving` at line 1 column 101");
}

TEST(Decode, ValuesWithoutTextGiveTheDescriptionAlone) {
  EXPECT_EQ(value_error_of(R"({"tune": {"saving": true}})"), "missing field `run`");
  EXPECT_EQ(value_error_of(outer(R"("run": [true])", kTune)),
            "invalid length 1, expected struct Run with 3 elements");
}

// The four-element short form omits only the trailing defaulted `hub`, which becomes true. A
// two-element `tune` fails at its closing bracket, column 36.
TEST(Decode, ArrayFormMayLeaveOutTrailingDefaultedFieldsOnly) {
  auto short_form =
      json::decode_text<Outer>(R"([[true, false, false], [false, null, null], "XSmall", []])");
  ASSERT_TRUE(short_form) << short_form.error().text();
  EXPECT_TRUE(short_form->hub);
  EXPECT_EQ(error_of(R"([[true, false, false], [false, null], "XSmall", []])"),
            "invalid length 2, expected struct Tune with 3 elements at line 1 column 36");
}

// Unknown members are refused only through `RecordOptions`; the error lists every field in
// declaration order.
TEST(Decode, UnknownMembersCanBeRefused) {
  RunRecord r;
  auto value = json::parse(R"({"is_enabled": true, "omit": false, "lines": false, "x": 1})");
  ASSERT_TRUE(value);
  json::RecordOptions strict;
  strict.unknown_fields = json::UnknownFields::Refuse;
  auto read = json::read_record(*value, "Run",
                                {json::required("is_enabled", r.is_enabled),
                                 json::required("omit", r.omit), json::required("lines", r.lines)},
                                strict);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(),
            "unknown field `x`, expected one of `is_enabled`, `omit`, `lines`");
}

// `Value(256)` is one past the u8 maximum of 255, and -2147483649 is one below the i32 minimum, so
// both are invalid values. An unsigned value decodes as a double. A found string over 256 bytes is
// cut to 256 and followed by its full length, and control bytes, quotes and newlines are escaped.
TEST(Decode, ScalarsAndContainers) {
  auto v = json::parse(R"({"a": 1, "b": 2})");
  auto map = json::decode<std::map<std::string, std::uint8_t>>(*v);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("b"), 2);
  EXPECT_EQ(json::decode<std::uint8_t>(json::Value(256)).error().text(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(json::decode<std::int32_t>(json::Value(-2147483649LL)).error().text(),
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(*json::decode<std::int64_t>(json::Value(-5)), -5);
  EXPECT_EQ(*json::decode<double>(json::Value(3u)), 3.0);
  EXPECT_EQ(*json::decode<std::optional<std::string>>(json::Value(nullptr)), std::nullopt);
  std::string long_text(300, 'x');
  EXPECT_EQ(
      json::decode<bool>(json::Value(long_text)).error().text(),
      "invalid type: string \"" + std::string(256, 'x') + "\"... (300 bytes), expected a boolean");
  EXPECT_EQ(json::decode<bool>(json::Value("\x1b[2J")).error().text(),
            "invalid type: string \"\\u{1b}[2J\", expected a boolean");
  EXPECT_EQ(json::decode<bool>(json::Value("a\"b\n")).error().text(),
            "invalid type: string \"a\\\"b\\n\", expected a boolean");
}

}  // namespace json_decode_test
