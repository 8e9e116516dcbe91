// The local engine error's text and diagnostic forms, kind by kind, and the
// request layer's error with its cut reply text.

#include "dive/orvel_local/error.h"

#include <gtest/gtest.h>

namespace orvel_local {
namespace {

// Every diagnostic form ends with this state text; it shows no backtrace, so these expectations
// assume backtraces are off.
const std::string kState = "State { next_error: None, backtrace: None }";

TEST(LocalError, TextAndDiagnosticFormOfEveryKind) {
  struct Case {
    Error error;
    LocalErrorKind kind;
    std::string text;
    std::string debug;
  };
  const std::error_code enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  // Built from the same code with an empty second member, so its text and debug forms are exactly
  // what Error::from_io(enoent) should show.
  const mock_fs::IoError io{enoent, {}};
  // Each debug string stops at ", " because the loop appends the state and the closing
  // parenthesis. Msg escapes inner quotes; Persist's text gets a prefix while its debug form drops
  // the path; the ApiRequest case nests a whole error, so the state text appears twice.
  const Case cases[] = {
      {Error::from_io(enoent), LocalErrorKind::Io, io.text(), "Error(Io(" + io.debug() + "), "},
      {Error::from_cpu_model(cpu_model::Error::not_found("vars/model/wte")),
       LocalErrorKind::CpuModel, "NotFound",
       "Error(CpuModel(" + cpu_model::Error::not_found("vars/model/wte").debug() + "), "},
      {Error::from_json(json::Error(json::ErrorCategory::Data, "missing field `run`", 1, 2)),
       LocalErrorKind::Serde,
       json::Error(json::ErrorCategory::Data, "missing field `run`", 1, 2).text(),
       "Error(Serde(" +
           json::Error(json::ErrorCategory::Data, "missing field `run`", 1, 2).debug() + "), "},
      {Error::from_persist({io, "/tmp/x.partial"}), LocalErrorKind::Persist,
       "failed to persist temporary file: " + io.text(),
       "Error(Persist(PersistError(" + io.debug() + ")), "},
      {Error::from_base64("Invalid padding"), LocalErrorKind::Base64Decode, "Invalid padding",
       "Error(Base64Decode(\"Invalid padding\"), "},
      {Error::from_fs(mock_fs::FsError::msg("no data folder")), LocalErrorKind::MockFS,
       mock_fs::FsError::msg("no data folder").display(),
       "Error(MockFS(" + mock_fs::FsError::msg("no data folder").debug() + "), "},
      {Error::from_msg("Unable to \"decrypt\""), LocalErrorKind::Msg, "Unable to \"decrypt\"",
       "Error(Msg(\"Unable to \\\"decrypt\\\"\"), "},
      {Error::of(LocalErrorKind::SendError), LocalErrorKind::SendError, "SendError",
       "Error(SendError, "},
      {Error::of(LocalErrorKind::NoApiKey), LocalErrorKind::NoApiKey, "NoApiKey",
       "Error(NoApiKey, "},
      {Error::wrong_checksum("89ce67cd", "00000000"), LocalErrorKind::WrongChecksum,
       "WrongChecksum", "Error(WrongChecksum { expected: \"89ce67cd\", got: \"00000000\" }, "},
      {Error::of(LocalErrorKind::CannotReadMetadata), LocalErrorKind::CannotReadMetadata,
       "CannotReadMetadata", "Error(CannotReadMetadata, "},
      {Error::of(LocalErrorKind::MetadataReadFailed), LocalErrorKind::MetadataReadFailed,
       "MetadataReadFailed", "Error(MetadataReadFailed, "},
      {Error::of(LocalErrorKind::UnknownEncryptionDetails),
       LocalErrorKind::UnknownEncryptionDetails, "UnknownEncryptionDetails",
       "Error(UnknownEncryptionDetails, "},
      {Error::from_api_request(ApiRequestError(std::string("no token"))),
       LocalErrorKind::ApiRequest, "no token",
       "Error(ApiRequest(Error(Msg(\"no token\"), " + kState + ")), "},
  };
  for (const auto& c : cases) {
    // The kind name streamed after each check tells which row failed.
    EXPECT_EQ(c.error.kind(), c.kind) << kind_name(c.kind);
    EXPECT_EQ(c.error.text(), c.text) << kind_name(c.kind);
    EXPECT_EQ(c.error.debug(), c.debug + kState + ")") << kind_name(c.kind);
  }
}

TEST(LocalError, TheFreeConstructorsMakeTheirKinds) {
  EXPECT_EQ(local_error_from_msg("x").kind(), LocalErrorKind::Msg);
  // With a message given, the text is that message rather than the error code's own text.
  EXPECT_EQ(
      local_error_from_io(std::make_error_code(std::errc::io_error), "Download canceled by user.")
          .text(),
      "Download canceled by user.");
  EXPECT_EQ(local_error_from_base64("bad").kind(), LocalErrorKind::Base64Decode);
}

TEST(LocalError, AnOrvelErrorShowsItsOwnText) {
  orvel::Error inner(orvel::ErrorKind::Variant::Ignore);
  Error e = Error::from_orvel(inner);
  EXPECT_EQ(e.kind(), LocalErrorKind::Orvel);
  // The wrapper adds nothing to the text; only the debug form shows the Orvel layer.
  EXPECT_EQ(e.text(), inner.display());
  EXPECT_EQ(e.debug(), "Error(Orvel(" + inner.debug() + "), " + kState + ")");
}

TEST(ApiRequestError, AReplyThatIsNoJsonShowsItsFirstHundredCharacters) {
  auto text_of = [](std::string body) {
    return ApiRequestError(ErrorParsingServerResponseAsJson{std::move(body), "expected value"})
        .text();
  };
  const std::string prefix = "error parsing server response as json: response started with ";
  const std::string suffix = "; the error was: expected value";
  // 250 characters are cut to 100; an empty reply shows as an empty quoted string.
  EXPECT_EQ(text_of(std::string(250, 'a')), prefix + '"' + std::string(100, 'a') + '"' + suffix);
  EXPECT_EQ(text_of(""), prefix + "\"\"" + suffix);
  // 99 ASCII characters, then two-byte ones: the cut falls after the 100th
  // character, never inside one.
  std::string mixed = std::string(99, 'b') + "\xc3\xa9\xc3\xa9\xc3\xa9";
  // 99 one-byte characters plus the first two-byte one make 100 characters in 101 bytes; the
  // remaining two are dropped.
  EXPECT_EQ(text_of(mixed), prefix + '"' + std::string(99, 'b') + "\xc3\xa9\"" + suffix);
  // Quotes in the reply are escaped inside the quoted excerpt.
  EXPECT_EQ(text_of("say \"hi\""), prefix + "\"say \\\"hi\\\"\"" + suffix);
}

TEST(ApiRequestError, DiagnosticForms) {
  EXPECT_EQ(ApiRequestError(ErrorParsingServerResponseAsJson{"<html>", "expected value"}).debug(),
            "Error(ErrorParsingServerResponseAsJson { response_text: \"<html>\", error: "
            "\"expected value\" }, " +
                kState + ")");
  // The Http form's debug shows only the second member and its text only the first.
  EXPECT_EQ(ApiRequestError(HttpClientError{"timed out", "Timeout"}).debug(),
            "Error(Http(Timeout), " + kState + ")");
  EXPECT_EQ(ApiRequestError(HttpClientError{"timed out", "Timeout"}).text(), "timed out");
}

TEST(LocalError, ABacktraceOnlyWhenSwitchedOn) {
  Error e = Error::from_msg("x");
  // A fresh error captures a backtrace exactly when backtraces are enabled, and never has a
  // chained error.
  EXPECT_EQ(e.state().backtrace.has_value(), orvel::backtraces_enabled());
  EXPECT_FALSE(e.state().next_error.has_value());
}

}  // namespace
}  // namespace orvel_local
