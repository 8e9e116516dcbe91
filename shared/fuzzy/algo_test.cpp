/*
 * Checks fuzzy_match against a table of typed text, candidate and expected answer.
 */
#include "shared/fuzzy/algo.h"

#include <gtest/gtest.h>

#include <string>

#include "base/languages/languages.h"

namespace fuzzy {
namespace {

struct Case {
  std::string typed, candidate;
  bool accepted;
};

TEST(FuzzyMatch, AcceptsExactlyTheCandidatesThatBeginWithTheTypedText) {
  // The row pair with a newline shows that typed trailing spaces must also be in the candidate:
  // "x\n  y" keeps them, "x\ny" does not.
  const Case cases[] = {
      {"fo", "fo", true},
      {"fo", "foo", true},
      {"fo", "fo(bar)", true},
      {"fo", "f", false},
      {"fo", "Foo", false},   // no case folding
      {"fo", " foo", false},  // no trimming
      {"", "", true},
      {"", "anything", true},
      {"x\n  ", "x\n  y", true},  // typed past the end of a line
      {"x\n  ", "x\ny", false},
      {"caf\xc3\xa9", "cafe\xcc\x81", false},  // no normalisation
  };
  // Any language's tokenizer gives the same answers, since only the bytes decide; the lookup for
  // a.py must yield a tokenizer, because it is dereferenced below.
  const auto python = languages::language_info_for_path("a.py");
  for (const auto& c : cases) {
    EXPECT_EQ(fuzzy_match(c.typed, *python.tokenizer, c.candidate), c.accepted)
        << '"' << c.typed << "\" vs \"" << c.candidate << '"';
  }
}

}  // namespace
}  // namespace fuzzy
