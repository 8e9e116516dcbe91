/*
 * Checks the text forms of Error. One table runs every kind through display() and debug(). A
 * second test fills the error state and maps an operating-system error number. Every table case
 * has an empty state, so each expected debug text ends in the same fixed State suffix.
 */
#include "dive/cpu_model_error/error.h"

#include <gtest/gtest.h>

namespace cpu_model {
namespace {

TEST(CpuModelError, DisplaysItsKindOrItsTextAndDebugShowsThePayload) {
  struct Case {
    Error error;
    std::string display;
    std::string debug_kind;
  };
  // NotFound is the one kind whose display drops its payload while its debug form still shows the
  // payload quoted.
  const std::vector<Case> cases = {
      {Error::not_found("vars/model/wne"), "NotFound", "NotFound(\"vars/model/wne\")"},
      {Error::msg("FMA instructions not supported"), "FMA instructions not supported",
       "Msg(\"FMA instructions not supported\")"},
      {Error(IoError::unexpected_eof()), "failed to fill whole buffer",
       "Io(IoError { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {Error(OrvelError{"bad token", "Error(Kind)"}), "bad token", "Orvel(Error(Kind))"},
      {Error(ErrorKind::OutOfRange), "OutOfRange", "OutOfRange"},
      {Error(ErrorKind::SendError), "SendError", "SendError"},
      {Error(ErrorKind::RecvError), "RecvError", "RecvError"},
      {Error(ErrorKind::CpuDoesNotHaveInstructions), "CpuDoesNotHaveInstructions",
       "CpuDoesNotHaveInstructions"},
      {Error(ErrorKind::WrongChecksum), "WrongChecksum", "WrongChecksum"},
      {Error(ErrorKind::Unrecognized), "Unrecognized", "Unrecognized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(),
              "Error(" + c.debug_kind + ", State { next_error: None, backtrace: None })");
  }
}

TEST(CpuModelError, TheStateShowsACauseAndAnErrnoGivesItsKindAndText) {
  Error e(ErrorKind::WrongChecksum);
  e.state().next_error = "cause";
  EXPECT_EQ(e.debug(),
            "Error(WrongChecksum, State { next_error: Some(\"cause\"), backtrace: None })");
  // Number 2 is the no-such-file code here, so it lands on NotFound. Its message is the platform's
  // text with the number appended.
  EXPECT_EQ(IoError::from_errno(2).kind, IoError::Kind::NotFound);
  EXPECT_EQ(IoError::from_errno(2).message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace cpu_model
