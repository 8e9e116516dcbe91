/*
 * Tests that parse and parse_document accept only strict JSON and name each refusal with an exact
 * text and position. Table-driven cases pair an input with the expected error, in standard wording
 * through text() and in plain wording through report(). Other tests cover the three duplicate-key
 * policies, the kinds chosen for numbers, the nesting limit, and the positions a Document keeps
 * for its values. In the standard texts the column is that of the last character read, while plain
 * reports point at the start of what is wrong.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/writer.h"

namespace json {
namespace {

// One input that the reader must refuse, paired with the exact error it must give.
struct Refused {
  std::string text;
  std::string error;  // text form: description and position
};

TEST(Reader, RefusesWhatIsNotStrictJsonWithPositionedTexts) {
  // The NUL case is built with an explicit length of 5, because a C string literal would end at
  // the NUL byte and the control character would never reach the reader.
  const Refused cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\"a\": 1,\n}", "trailing comma at line 2 column 1"},
      {"[1, 2, ]", "trailing comma at line 1 column 8"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", "expected `,` or `}` at line 3 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\": }", "expected value at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a: 1}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unpaired surrogate in hex escape at line 1 column 7"},
      {"\"\\udc00\"", "unpaired surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "unpaired surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{\"a\": 1, \"a\": 2}", "duplicate field `a` at line 1 column 12"},
      {"{\"k\": {\"x\": [], \"x\": {}}}", "duplicate field `x` at line 1 column 19"},
  };
  // Each case runs with default options, so duplicate keys are refused and the wording is
  // standard.
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    // ASSERT_FALSE ends the test at the first accepted input, and streaming c.text names that
    // input in the failure message.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
  }
}

// Plain reports point at where the fault starts. "{\"a\": 1" gives column 8, one past its last
// character, where the standard text gives 7. "[1e400]" gives column 2, the number's first digit.
// root_name renames only the outermost value: the nested "[1" still ends inside "an array".
TEST(Reader, PlainWordingPointsAtTheStartOfWhatIsWrong) {
  ReadOptions options;
  options.wording = Wording::Plain;
  options.root_name = "the object of things";
  const Refused cases[] = {
      {"", "parse error at line 1, column 1: the text holds no JSON value"},
      {"{\"a\": ", "parse error at line 1, column 7: the text ends where a value belongs"},
      {"{\"a\": 1", "parse error at line 1, column 8: the text ends inside the object of things"},
      {"{\"a\": [1", "parse error at line 1, column 9: the text ends inside an array"},
      {"{} x", "parse error at line 1, column 4: characters after the object of things"},
      {"{\"a\": 1,\n}", "parse error at line 2, column 1: a comma before the closing brace"},
      {"[1, ]", "parse error at line 1, column 5: a comma before the closing bracket"},
      {"{1: 2}", "parse error at line 1, column 2: expected a key, found a number"},
      {"{\"a\" []}", "parse error at line 1, column 6: expected a colon, found an array"},
      {"{\"a\": 1 \"b\"}",
       "parse error at line 1, column 9: expected a comma or a closing brace, found a string"},
      {"[1 true]",
       "parse error at line 1, column 4: expected a comma or a closing bracket, found a boolean"},
      {"[01]",
       "parse error at line 1, column 3: expected a comma or a closing bracket, found a number"},
      {"[+1]", "parse error at line 1, column 2: expected a value, found the character '+'"},
      {"[nul]", "parse error at line 1, column 2: an unknown word where a value belongs"},
      {"[\"a\tb\"]", "parse error at line 1, column 4: a control character inside a string"},
      {"[\"\xff\"]", "parse error at line 1, column 3: a string that is not valid UTF-8"},
      {"[\"a\\x\"]", "parse error at line 1, column 4: an unknown escape in a string"},
      {"[\"\\u12G4\"]",
       "parse error at line 1, column 7: a \\u escape needs four hexadecimal digits"},
      {"[\"x\\ud800\"]", "parse error at line 1, column 4: a lone high surrogate escape"},
      {"[\"\\udc00\"]", "parse error at line 1, column 3: a lone low surrogate escape"},
      {"[\"abc", "parse error at line 1, column 2: a string that is never closed"},
      {"[-]", "parse error at line 1, column 3: a number without digits"},
      {"[1.]", "parse error at line 1, column 4: a number without digits after its point"},
      {"[1e]", "parse error at line 1, column 4: a number without digits in its exponent"},
      {"[1e400]", "parse error at line 1, column 2: a number out of range"},
      {"[[[1]]]", "parse error at line 1, column 3: values nested too deeply"},
      {"{\"a\": 1,\n \"a\": 2}", "the key \"a\" is given twice at line 2, column 2"},
  };
  // The limit is set after the table and before the loop, so only "[[[1]]]" exceeds it: three
  // levels against a limit of two, reported at the third bracket in column 3. Every other case
  // nests at most two levels.
  options.max_depth = 2;
  for (const auto& c : cases) {
    auto parsed = parse(c.text, options);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().report(), c.error) << c.text;
  }
  // Without a name, the outermost value is called what it is.
  options.root_name = {};
  auto unnamed = parse("[1", options);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().description(), "the text ends inside an array");
  EXPECT_EQ(parse("1 2", options).error().description(), "characters after the JSON value");
}

// report() puts "parse error at" only before syntax errors. A duplicate key gives its description
// with ", line L, column C" appended. A Data error built without a position reports its
// description alone.
TEST(Reader, ReportIsTheEditorsFormOfEitherWording) {
  auto syntax = parse("{} x");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().report(), "parse error at line 1, column 4: trailing characters");
  auto duplicate = parse("{\"a\": 1, \"a\": 2}");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().report(), "duplicate field `a` at line 1, column 12");
  EXPECT_EQ(Error(ErrorCategory::Data, "missing field `x`").report(), "missing field `x`");
}

TEST(Reader, KeepAllKeepsEveryMemberWithItsPosition) {
  ReadOptions options;
  options.duplicate_keys = DuplicateKeys::KeepAll;
  auto document = parse_document("{\"a\": 1, \"b\": 2,\n \"a\": 3}", options);
  ASSERT_TRUE(document) << document.error().text();
  std::vector<std::pair<std::string, std::size_t>> seen;
  for (auto member : document->node().members()) {
    seen.emplace_back(member.key, member.value.key_position().column);
  }
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::size_t>>{{"a", 2}, {"b", 10}, {"a", 2}}));
  EXPECT_EQ(document->root().size(), 3u);
  // Only the line tells the first "a" apart from the third, since both share column 2.
  EXPECT_EQ((*document->node().members().begin()).value.key_position().line, 1u);
}

// Forty members k0 to k39 are followed by a second "k7", so the duplicate lies far from its first
// occurrence.
TEST(Reader, FindsDuplicatesInLargeObjects) {
  std::string text = "{";
  // Each pass appends "kN":N, with a trailing comma; the final "k7":0} member closes the text, so
  // the comma is never trailing.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k7\":0}";
  auto parsed = parse(text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().description(), "duplicate field `k7`");
}

// Under KeepLast, "a" keeps its first place before "b" but takes the later value 3.
TEST(Reader, KeepLastPutsTheLastValueAtTheFirstPlace) {
  ReadOptions options;
  options.duplicate_keys = DuplicateKeys::KeepLast;
  auto parsed = parse(R"({"a": 1, "b": 2, "a": 3})", options);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(write_compact(*parsed), R"({"a":3,"b":2})");
}

TEST(Reader, ReadsValuesAndKeepsMemberOrder) {
  auto parsed = parse(
      " {\"z\": [true, false, null], \"a\": \"\\u00e9\\ud83d\\ude00\\/\\\"\", \"m\": {}, \"e\": []}"
      " \r\n\t");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(write_compact(*parsed),
            "{\"z\":[true,false,null],\"a\":\"\xc3\xa9\xf0\x9f\x98\x80/\\\"\",\"m\":{},\"e\":[]}");
}

// The kinds are chosen by value. 0 is unsigned and -0 an integer. 2^64-1 still fits uint64 while
// 2^64 becomes a float, and INT64_MIN stays an integer while one below it becomes a float. 1e2 is
// a float despite its integral value. 1E-400 underflows to 0.0, where 1e400 is refused as out of
// range.
TEST(Reader, KeepsIntegersExactAndTellsTheirKinds) {
  auto parsed = parse(
      "[0, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808, "
      "-9223372036854775809, 1.5, 1e2, 1E-400]");
  ASSERT_TRUE(parsed) << parsed.error().text();
  const Value& v = *parsed;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer());
  EXPECT_EQ(v[2].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_EQ(v[4].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_DOUBLE_EQ(v[6].get<double>(), 1.5);
  EXPECT_TRUE(v[7].is_number_float());
  EXPECT_EQ(v[8].get<double>(), 0.0);
}

// Returns depth opening brackets followed by as many closing ones, so nested(3) is "[[[]]]",
// nested three levels deep.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// With the default limit of 127, nested(127) passes and nested(128) fails at column 128, its 128th
// bracket. A million unclosed brackets must fail rather than overflow the stack.
TEST(Reader, LimitsNesting) {
  EXPECT_TRUE(parse(nested(127)));
  auto refused = parse(nested(128));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1 << 20, '[')));
  ReadOptions shallow;
  shallow.max_depth = 2;
  // With a limit of 2, the object and the array inside it are levels 1 and 2. A third bracket is
  // one level too deep.
  EXPECT_TRUE(parse("{\"a\": [1]}", shallow));
  EXPECT_FALSE(parse("{\"a\": [[1]]}", shallow));
}

TEST(Reader, ErrorFormsCarryDescriptionLineAndColumn) {
  auto parsed = parse("{\n\"a\": \"x\",\n}");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().line(), 3u);
  EXPECT_EQ(parsed.error().column(), 1u);
  EXPECT_EQ(parsed.error().category(), ErrorCategory::Syntax);
  EXPECT_EQ(parsed.error().debug(), "Error(\"trailing comma\", line: 3, column: 1)");
  Error quoted(ErrorCategory::Data, "unknown variant `a\"b`");
  EXPECT_EQ(quoted.text(), "unknown variant `a\"b`");
  EXPECT_EQ(quoted.debug(), "Error(\"unknown variant `a\\\"b`\", line: 0, column: 0)");
}

TEST(Document, KnowsWhereEachValueStood) {
  auto document = parse_document("{\n  \"a\": [1, {\"b\": \"xy\"}],\n  \"c\": true\n}");
  ASSERT_TRUE(document) << document.error().text();
  Node root = document->node();
  EXPECT_EQ(root.position().line, 1u);
  EXPECT_EQ(root.end_position().line, 4u);
  std::vector<std::pair<std::string, Position>> seen;
  for (auto member : root.members()) seen.emplace_back(member.key, member.value.position());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second.line, 2u);
  EXPECT_EQ(seen[0].second.column, 8u);  // the opening bracket
  EXPECT_EQ(seen[1].second.line, 3u);
  EXPECT_EQ(seen[1].second.column, 11u);  // the last letter of true
  auto array = (*root.members().begin()).value;
  std::vector<Position> elements;
  for (Node e : array.elements()) elements.push_back(e.position());
  ASSERT_EQ(elements.size(), 2u);
  // Element 1 is at column 9, its only character, and the inner object is at column 12, its
  // opening brace.
  EXPECT_EQ(elements[0].column, 9u);
  EXPECT_EQ(elements[1].column, 12u);
  // elements() yields a forward iterator; it is advanced once to reach the second element.
  auto second = array.elements().begin();
  ++second;
  Node inner = *second;
  // The string "xy" is positioned at its closing quote, in column 21.
  EXPECT_EQ((*inner.members().begin()).value.position().column, 21u);
}

}  // namespace
}  // namespace json
