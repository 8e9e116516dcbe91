// The small parts of the model download: file names and paths, the state's
// JSON form, progress lines and counts, Base64 and decryption edge sizes.

#include <gtest/gtest.h>

#include <fstream>

#include "base/test_support/captured_log.h"
#include "base/test_support/data_dir_fs.h"
#include "base/test_support/temp_dir.h"
#include "dive/orvel_local/downloader_utils.h"
#include "dive/orvel_local/model_decryption.h"
#include "dive/orvel_local/model_files.h"
#include "shared/resumable_downloader/testing/download_server.h"

namespace orvel_local {
namespace {

using test_support::DataDirFs;

// Names keep at most the first twelve characters of the hash: a 20-character hash gives
// 0123456789ab.
TEST(ModelFiles, NamesAndPaths) {
  EXPECT_EQ(model_file_name("89ce67cd", kModelExtension), "89ce67cd.corvanemodel");
  EXPECT_EQ(model_file_name("89ce67cd", kPartialExtension), "89ce67cd.corvanemodel.partial");
  EXPECT_EQ(model_file_name("0123456789abcdefghij", kModelExtension), "0123456789ab.corvanemodel");
  // Twelve characters, never a cut inside one: "é" is two bytes.
  EXPECT_EQ(model_file_name("ééééééééééééé", "x"), "éééééééééééé.x");

  // Paths sit under the data dir's models folder; with no data dir, models_dir fails with MockFS.
  DataDirFs fs(std::filesystem::path("/data"));
  DownloadSettings settings;
  settings.model.crc32_over_file_without_headers = "89ce67cd";
  EXPECT_EQ(partial_model_file_path(fs, settings).value(),
            std::filesystem::path("/data/models/89ce67cd.corvanemodel.partial"));
  EXPECT_EQ(settings_model_file_path(fs, settings).value(),
            std::filesystem::path("/data/models/89ce67cd.corvanemodel"));

  DataDirFs none(std::nullopt);
  EXPECT_EQ(models_dir(none).error().kind(), LocalErrorKind::MockFS);
}

// Any hash that is not exactly eight hex digits is refused with Msg, including strings made of
// dots and slashes. Letter case is not checked, so upper-case digits pass.
TEST(ModelFiles, OnlyEightHexDigitsNameAFile) {
  DataDirFs fs(std::filesystem::path("/data"));
  for (std::string hash :
       {"../../x1", "89ce67c", "89ce67cd0", "89ce67cg", "/etc/pas", "..%2f..."}) {
    SCOPED_TRACE(hash);
    auto path = model_file_path(fs, hash);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind(), LocalErrorKind::Msg);
  }
  EXPECT_TRUE(model_file_path(fs, "89CE67cd"));
}

// Each variant is wrapped in an object keyed by its name, with fields kept in insertion order.
TEST(DownloadStateJson, EachVariantInItsExactForm) {
  using Json = nlohmann::ordered_json;
  EXPECT_EQ(download_state_json(NotStarted{}).dump(), R"({"NotStarted":{"last_failure":null}})");
  EXPECT_EQ(download_state_json(NotStarted{"boom"}).dump(),
            R"({"NotStarted":{"last_failure":"boom"}})");
  EXPECT_EQ(download_state_json(InProgress{Decrypting{}}).dump(),
            R"({"InProgress":{"kind":"Decrypting"}})");
  // The milliseconds reach the UTC string: 4500 ms shows as :04.500.
  UtcTime started = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + std::chrono::hours(3) +
                    std::chrono::milliseconds(4500);
  EXPECT_EQ(download_state_json(InProgress{Downloading{"89ce67cd", started, 10, 20}}).dump(),
            R"({"InProgress":{"kind":"Downloading","download_started":"2024-01-02T03:00:04.500Z",)"
            R"("crnt_bytes":10,"total_bytes":20,"model_hash":"89ce67cd"}})");
  // A missing start time still writes the key, as null.
  EXPECT_EQ(download_state_json(
                InProgress{Downloading{"h", std::nullopt, 0, 0}})["InProgress"]["download_started"],
            Json(nullptr));
  DownloadedModel model;
  model.metadata.model_hash = "89ce67cd";
  model.path = "/m/89ce67cd.corvanemodel";
  model.model_size = models_api::ModelSize::Small;
  EXPECT_EQ(
      download_state_json(Finished{model}).dump(),
      R"({"Finished":{"model_hash":"89ce67cd","path":"/m/89ce67cd.corvanemodel",)"
      R"("is_private":false,"model_size":"Small","private_model_id":null,)"
      R"("private_model_source":null,"private_model_upload_time":null,"display_name":null}})");
  // The upload time prints in offset form, here ending in +01:00.
  model.private_model_upload_time = date_time::DateTime(0, 0, 3600);
  EXPECT_EQ(download_state_json(Finished{model})["Finished"]["private_model_upload_time"],
            "1970-01-01T01:00:00+01:00");
}

// Counts start from the resume offset: 1,000,000 already on disk plus 600,000 gives 1,600,000. One
// step is total / 100 = 1,665,960, so the line appears on reaching it, showing [0%] since
// 1,665,960 × 100 / 166,596,096 truncates to 0. The further 10 bytes do not reach the next step,
// so nothing more is logged.
TEST(DownloadProgress, CountsFromTheResumeOffsetAndLogsOncePerStep) {
  test_support::CapturedLog log;
  auto cell = std::make_shared<DownloadStateCell>();
  cell->set(InProgress{RetrievingMetadata{}});
  DownloadProgress progress(cell, "89ce67cd", 166596096, 1000000, UtcTime{});
  ASSERT_TRUE(progress.progress(600000));
  auto counts = [&] { return std::get<Downloading>(std::get<InProgress>(cell->snapshot()).state); };
  EXPECT_EQ(counts().crnt_bytes, 1600000u);
  EXPECT_EQ(counts().total_bytes, 166596096u);
  EXPECT_TRUE(log.messages(logging::Level::Info, kDownloaderUtilsTarget).empty());
  ASSERT_TRUE(progress.progress(65960));  // reaches 1,665,960: one step
  ASSERT_TRUE(progress.progress(10));
  EXPECT_EQ(log.messages(logging::Level::Info, kDownloaderUtilsTarget),
            std::vector<std::string>{"downloaded 1665960 out of 166596096 [0%]"});
}

TEST(DownloadProgress, TotalsUnderOneHundredBytesLogNothingAndNeverDivideByZero) {
  test_support::CapturedLog log;
  // Under 100 bytes the step would be zero, so nothing logs; counts still add up, 5 × 50 = 250
  // even past the total.
  for (std::uint64_t total : {0u, 1u, 99u}) {
    auto cell = std::make_shared<DownloadStateCell>();
    DownloadProgress progress(cell, "h", total, std::nullopt, UtcTime{});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(progress.progress(50));
    EXPECT_EQ(std::get<Downloading>(std::get<InProgress>(cell->snapshot()).state).crnt_bytes, 250u);
  }
  EXPECT_TRUE(log.messages(logging::Level::Info, kDownloaderUtilsTarget).empty());
}

class Decryption : public ::testing::Test {
 protected:
  test_support::TempDir dir{"decrypt"};
  // A 32-byte key and a 16-byte IV, the sizes AES-256-CBC takes; details carries them in Base64.
  std::string key = std::string(32, 'k');
  std::string iv = std::string(16, 'i');
  Aes256EncryptionDetails details{resumable_downloader::testing::encode_base64(key),
                                  resumable_downloader::testing::encode_base64(iv)};
  std::filesystem::path encrypted = dir.path() / "m.partial";

  void write(std::string_view bytes) {
    std::ofstream(encrypted, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(Decryption, PieceBoundariesAndPaddingRoundTrip) {
  // 4080 plain bytes give 4096 encrypted (one whole last piece); 4096 give
  // 4112 (a piece and a padding-only block); 8191 and 8192 straddle two.
  for (std::size_t size : {0u, 1u, 15u, 16u, 4080u, 4095u, 4096u, 4097u, 8191u, 8192u, 100000u}) {
    SCOPED_TRACE(size);
    std::string plain(size, '\0');
    // The byte pattern varies along the buffer, so a misplaced block shows up in the comparison.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 131 + 7);
    write(resumable_downloader::testing::encrypt_aes256_cbc(plain, key, iv));
    auto out = decrypt_model_file(encrypted, details);
    ASSERT_TRUE(out) << out.error().debug();
    // Output goes beside the input, with a suffix added to its name.
    EXPECT_EQ(*out, dir.path() / "m.partial.descrypted");
    EXPECT_EQ(read(*out), plain);
  }
}

// No failure leaves a decrypted file behind or changes the encrypted input. content_wrong marks
// the cases blamed on the bytes themselves (wrong length, not decryptable), as opposed to bad key
// details.
TEST_F(Decryption, FailuresRemoveTheDecryptedFile) {
  std::string cipher = resumable_downloader::testing::encrypt_aes256_cbc("model", key, iv);
  struct Case {
    std::string bytes;
    Aes256EncryptionDetails details;
    LocalErrorKind kind;
    std::string text;
    bool content_wrong;
  };
  Aes256EncryptionDetails short_key{resumable_downloader::testing::encode_base64(key.substr(1)),
                                    details.iv_base64};
  std::vector<Case> cases = {
      {cipher + "x", details, LocalErrorKind::Msg, "File size is not a multiple of the block size",
       true},
      {cipher, {"not base64!", details.iv_base64}, LocalErrorKind::Base64Decode, "", false},
      {cipher, short_key, LocalErrorKind::Msg, "Invalid cipher", false},
      {std::string(32, 'z'), details, LocalErrorKind::Msg, "Unable to decrypt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.bytes);
    auto out = decrypt_model_file(encrypted, c.details);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(out.error().text(), c.text);
    }
    EXPECT_EQ(proves_content_wrong(out.error()), c.content_wrong);
    EXPECT_FALSE(std::filesystem::exists(decrypted_path(encrypted)));
    EXPECT_EQ(read(encrypted), c.bytes);
  }
}

}  // namespace
}  // namespace orvel_local
