/*
 * Checks each error variant's number, display text and debug text from one table, then the quoting
 * and float forms of payloads. It also checks the debug form of a whole Error, whose backtrace
 * part depends on the environment flag.
 */
#include "dive/orvel/error.h"

#include <gtest/gtest.h>

#include "base/text/debug_quoted.h"

namespace orvel {
namespace {

using V = ErrorKind::Variant;

TEST(ErrorKind, DisplayAndDebugTextsOfEveryVariant) {
  struct Case {
    ErrorKind kind;
    int number;
    std::string display;
    std::string debug;
  };
  // There is one row per variant in number order, so a missing or misnumbered row shows up in the
  // number check. Kinds without a payload convert implicitly from V.
  const Case cases[] = {
      {ErrorKind::io("No such file or directory (os error 2)"), 0,
       "No such file or directory (os error 2)",
       R"x(Io("No such file or directory (os error 2)"))x"},
      {ErrorKind::json("EOF while parsing"), 1, "EOF while parsing",
       R"x(Json("EOF while parsing"))x"},
      {ErrorKind::ignore("bad glob"), 2, "bad glob", R"x(Ignore("bad glob"))x"},
      {ErrorKind::csv("short row"), 3, "short row", R"x(Csv("short row"))x"},
      {ErrorKind::msgpack_decode("eof"), 4, "eof", R"x(MsgpackDecode("eof"))x"},
      {ErrorKind::msgpack_encode("too big"), 5, "too big", R"x(MsgpackEncode("too big"))x"},
      {ErrorKind::msg("free text"), 6, "free text", R"x(Msg("free text"))x"},
      {ErrorKind::path_already_exists("/tmp/x"), 7, "PathAlreadyExists",
       R"x(PathAlreadyExists("/tmp/x"))x"},
      {ErrorKind::no_encoding_for("abc"), 8, "NoEncodingFor", R"x(NoEncodingFor("abc"))x"},
      {V::NoPairs, 9, "NoPairs", "NoPairs"},
      {V::NullByte, 10, "NullByte", "NullByte"},
      {V::IntoInnerError, 11, "IntoInnerError", "IntoInnerError"},
      {V::DuplicateKey, 12, "DuplicateKey", "DuplicateKey"},
      {V::NoEncoding, 13, "NoEncoding", "NoEncoding"},
      {V::NoDecoding, 14, "NoDecoding", "NoDecoding"},
      {V::InvalidUtf8, 15, "InvalidUtf8", "InvalidUtf8"},
      {V::SendError, 16, "SendError", "SendError"},
      {V::NoAddrs, 17, "NoAddrs", "NoAddrs"},
      {V::BeforeDoesNotMatch, 18, "BeforeDoesNotMatch", "BeforeDoesNotMatch"},
      {ErrorKind::unknown_id("x\"y"), 19, R"x(unknown id: "x\"y")x", R"x(UnknownId("x\"y"))x"},
      {ErrorKind::wrong_num_words("a b c"), 20, R"x(wrong num words: "a b c")x",
       R"x(WrongNumWords("a b c"))x"},
      {V::Eof, 21, "Eof", "Eof"},
      {ErrorKind::not_enough_data("rs", 0.125), 22, R"x(not enough data for "rs" (only 12.5%))x",
       R"x(NotEnoughData { extension: "rs", frac: 0.125 })x"},
  };
  // SCOPED_TRACE labels each failure with the row's debug text, which differs from row to row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(static_cast<int>(c.kind.variant()), c.number);
    EXPECT_EQ(c.kind.display(), c.display);
    EXPECT_EQ(c.kind.debug(), c.debug);
    // Wrapping a kind in Error keeps the kind equal and passes display through unchanged.
    Error error(c.kind);
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(error.kind(), c.kind);
  }
}

TEST(ErrorKind, QuotedPayloadsEscapeQuotesBackslashesAndControls) {
  EXPECT_EQ(ErrorKind::wrong_num_words("").display(), R"x(wrong num words: "")x");
  EXPECT_EQ(ErrorKind::wrong_num_words("a\tb\\c\"d\r\n\x01\x7f").display(),
            R"x(wrong num words: "a\tb\\c\"d\r\n\u{1}\u{7f}")x");
  // Non-ASCII text stays as it is; the C1 controls are escaped.
  EXPECT_EQ(text::debug_quoted("Ġg é \u0085"), "\"Ġg é \\u{85}\"");
  // An integral frac gains ".0" in the debug form.
  EXPECT_EQ(ErrorKind::not_enough_data("py", 1.0).debug(),
            R"x(NotEnoughData { extension: "py", frac: 1.0 })x");
  // 0.0004 is 0.04%, which rounds to 0.0% at one decimal.
  EXPECT_EQ(ErrorKind::not_enough_data("py", 0.0004).display(),
            R"x(not enough data for "py" (only 0.0%))x");
  // 0.99951 gives 99.951%, which rounds up to 100.0%.
  EXPECT_EQ(ErrorKind::not_enough_data("py", 0.99951).display(),
            R"x(not enough data for "py" (only 100.0%))x");
}

TEST(Error, DebugFormNamesTheKindAndTheState) {
  Error error(ErrorKind::wrong_num_words("x"));
  EXPECT_EQ(error.cause(), nullptr);
  // The flag comes from CORVANE_BACKTRACE, so only the branch matching the current setting runs;
  // the test passes under either setting.
  if (backtraces_enabled()) {
    ASSERT_TRUE(error.backtrace().has_value());
    EXPECT_FALSE(error.backtrace()->empty());
    EXPECT_EQ(error.debug(),
              R"x(Error(WrongNumWords("x"), State { cause: None, backtrace: Some(..) }))x");
  } else {
    EXPECT_FALSE(error.backtrace().has_value());
    EXPECT_EQ(error.debug(),
              R"x(Error(WrongNumWords("x"), State { cause: None, backtrace: None }))x");
    // A bare variant converts to an Error too, and its debug form shows just the name.
    EXPECT_EQ(Error(V::NoEncoding).debug(),
              "Error(NoEncoding, State { cause: None, backtrace: None })");
  }
}

}  // namespace
}  // namespace orvel
