/*
 * Tests the INI reader, the SHA-256 helper and the e-mail digest lookup. The GitLookup fixture
 * points the profile at its home folder and the root at a temporary folder of its own, so a lookup
 * sees only files the test put there.
 */
#include "shared/global_config/git_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support/temp_dir.h"
#include "shared/defaults/testing/storage_fixture.h"

namespace global_config {
namespace {

namespace fs = std::filesystem;
using Source = GitUser::Source;

// sha256 of the empty text.
constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class GitLookup : public defaults::testing::StorageFixture {
 protected:
  // Creates the parent folders first, since some candidates lie several folders deep.
  void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    test_support::write_file(path, text);
  }
  std::optional<std::string> hash(Source source) {
    return git_user_email_hash(source, places_, store_);
  }
  std::string version_object() {
    return test_support::read_file(prefs_file("version_4.240.0_properties"));
  }
  // Loads the persisted session properties and keeps their keys, where the marker shows as
  // session_has_g_c_file.
  std::vector<std::string> session_keys() {
    analytics_event::PropertyMap map;
    store_.load_persisted_properties(map);
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
  }

  test_support::TempDir root_{"git_root"};
  // Declared after root_, so root_ is already built when places_ reads its path.
  GitConfigPlaces places_{home_.path(), root_.path()};
  defaults::PropertiesStore store_;
};

TEST(Sha256, LowerCaseHexOfTheBytes) {
  EXPECT_EQ(sha256_hex(""), kEmptyDigest);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(IniReader, SectionsKeysAndRefusals) {
  // The lookups show that the first entry wins: user.email gives the first entry, stripped of its
  // quotation marks, not the second one or the later [user] section's; names compare
  // case-sensitively.
  auto doc = parse_ini(
      "# comment\n[core]\n\tbare = true\n[user]\n\tname = A B\n\temail = \"q@x\"\n"
      "\temail = second@x\n[remote \"origin\"]\n\turl = u\n[user]\n\temail = third@x\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value("user", "email"), "q@x");
  EXPECT_EQ(doc->value("user", "name"), "A B");
  EXPECT_EQ(doc->value("remote \"origin\"", "url"), "u");
  EXPECT_EQ(doc->value("User", "email"), std::nullopt);
  EXPECT_EQ(doc->value("user", "Email"), std::nullopt);
  // An unclosed header and an empty key each refuse the whole text.
  EXPECT_FALSE(parse_ini("[user\nemail = x\n"));
  EXPECT_FALSE(parse_ini("[user]\n= x\n"));
}

TEST_F(GitLookup, OnlyTheRootFileGivesTheDigest) {
  put(root_ / "etc" / "gitconfig", "[user]\n    email = me@example.com\n");
  EXPECT_EQ(hash(Source::dgc), std::nullopt);
  EXPECT_EQ(hash(Source::dcgdc), std::nullopt);
  // Lookups that find no file store nothing, so the version file is still absent.
  EXPECT_FALSE(fs::exists(prefs_file("version_4.240.0_properties")));
  const auto digest = hash(Source::egc);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256_hex("me@example.com"));
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hash(Source::ulegc), std::nullopt);
  EXPECT_EQ(version_object(), R"({"version":"4.240.0","properties":{"has_g_c_file":"true"}})");
  EXPECT_THAT(session_keys(), ::testing::Contains("session_has_g_c_file"));
}

TEST_F(GitLookup, EachCandidateAtItsPlace) {
  put(home_ / ".gitconfig", "[user]\nemail = a\n");
  put(home_ / ".config" / "git" / "config", "[user]\nemail = b\n");
  put(root_ / "usr" / "local" / "etc" / "gitconfig", "[user]\nemail = d\n");
  EXPECT_EQ(hash(Source::dgc), sha256_hex("a"));
  EXPECT_EQ(hash(Source::dcgdc), sha256_hex("b"));
  // No /etc/gitconfig exists here, so egc gives none; with a profile of none, dgc gives none even
  // though its file exists.
  EXPECT_EQ(hash(Source::egc), std::nullopt);
  EXPECT_EQ(hash(Source::ulegc), sha256_hex("d"));
  EXPECT_EQ(git_user_email_hash(Source::dgc, GitConfigPlaces{std::nullopt, root_.path()}, store_),
            std::nullopt);
}

// A file that was read counts as found, with or without an address.
TEST_F(GitLookup, AFileWithoutAnAddressStillRecordsTheMarker) {
  // Neither [User] nor Email matches exactly, so no e-mail is found, yet the file was read and the
  // marker is stored.
  put(home_ / ".gitconfig", "[User]\nemail = a\n[user]\nEmail = b\n");
  put(prefs_file("version_4.240.0_properties"),
      R"({"version":"4.239.0","properties":{"other":"kept","has_g_c_file":"false"}})");
  EXPECT_EQ(hash(Source::dgc), std::nullopt);
  // The stored object keeps its version and its other property, and has_g_c_file turns from false
  // to true.
  EXPECT_EQ(version_object(),
            R"({"version":"4.239.0","properties":{"has_g_c_file":"true","other":"kept"}})");
}

TEST_F(GitLookup, UnreadableFilesAreNotFound) {
  // The 0xFF byte fails the UTF-8 check and the unclosed header fails parsing, so neither stores
  // the marker; an empty value still hashes, to the empty text's digest.
  put(home_ / ".gitconfig", "[user]\nemail = \xff\n");
  put(home_ / ".config" / "git" / "config", "[user\n");
  EXPECT_EQ(hash(Source::dgc), std::nullopt);
  EXPECT_EQ(hash(Source::dcgdc), std::nullopt);
  EXPECT_FALSE(fs::exists(prefs_file("version_4.240.0_properties")));
  put(home_ / ".gitconfig", "[user]\nemail =\n");
  EXPECT_EQ(hash(Source::dgc), kEmptyDigest);
}

}  // namespace
}  // namespace global_config
