/*
 * Checks the built-in tables against fixed expectations: the twelve public models in their order,
 * the default-model rule, the form of every download row, exact-id lookup, the decoding rules of
 * both table texts, and a file named in the environment replacing the download table, including
 * its panic texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/panic/panic.h"
#include "base/test_support/env_scope.h"
#include "base/test_support/panic_catcher.h"
#include "base/test_support/temp_dir.h"
#include "shared/models_api/download_information_fallback.h"
#include "shared/models_api/models_fallback.h"
#include "shared/models_api/public_fallback_models.h"

namespace models_api {
namespace {

// Exactly 64 lowercase hex digits; uppercase letters fail.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Checks only the alphabet and a length that is a multiple of 4, not where padding sits; the
// callers check padding themselves.
bool is_base64(std::string_view s) {
  return s.size() % 4 == 0 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
         });
}

TEST(ModelsFallback, TheTwelvePublicModelsInTheirOrder) {
  struct Row {
    const char* id_start;
    const char* uploaded;
    const char* crc;
    ModelSize size;
    const char* language;
  };
  // Index i must match the list's order, so reordering the list fails this test even if every row
  // is kept.
  const Row rows[] = {
      {"63dcd97e", "2021-08-24T14:48:33+00:00", "af421852", ModelSize::Small, "java"},
      {"d8702ba8", "2021-07-25T13:49:57+00:00", "4caf976f", ModelSize::Small, "python"},
      {"591b421b", "2021-07-25T13:51:02+00:00", "598b1f5b", ModelSize::Small, "go"},
      {"b0a64451", "2021-12-26T16:02:33+00:00", "af13a7ee", ModelSize::Small, "dart"},
      {"41014ce9", "2022-01-20T16:51:25+00:00", "9a0a430f", ModelSize::Small, "hcl"},
      {"f510e7fc", "2022-01-10T18:36:58+00:00", "ba448725", ModelSize::Small, "julia"},
      {"0746f080", "2022-02-09T16:29:33+00:00", "29b87067", ModelSize::Small, "ruby"},
      {"5e08a29e", "2022-02-09T14:15:32+00:00", "46f17fa1", ModelSize::Small, "rust"},
      {"6f5da374", "2021-05-25T15:38:00+00:00", "89ce67cd", ModelSize::XSmall, nullptr},
      {"60671d35", "2022-02-09T15:49:51+00:00", "b6e9f0da", ModelSize::Small, "cpp"},
      {"162640eb", "2021-05-25T15:38:00+00:00", "ce94127b", ModelSize::Small, nullptr},
      {"41ce9319", "2021-05-25T15:38:00+00:00", "b8373e4b", ModelSize::Medium, nullptr},
  };
  const auto& list = models_fallback();
  ASSERT_EQ(list.size(), std::size(rows));
  for (size_t i = 0; i < list.size(); ++i) {
    const ModelMetadata& m = list[i];
    EXPECT_TRUE(m.model_id.starts_with(rows[i].id_start) && is_hex64(m.model_id)) << i;
    EXPECT_EQ(m.upload_time.to_offset_string(), rows[i].uploaded) << i;
    EXPECT_EQ(m.crc32_over_file_without_headers, rows[i].crc) << i;
    EXPECT_EQ(m.model_size, rows[i].size) << i;
    EXPECT_EQ(m.specialized_for_language,
              rows[i].language ? std::optional<std::string>(rows[i].language) : std::nullopt)
        << i;
    // The fallback entries leave team, source type and display name unset, are production-ready
    // and not manually selectable.
    EXPECT_FALSE(m.owned_by_team_id || m.source_type || m.display_name) << i;
    EXPECT_TRUE(m.is_production_ready) << i;
    EXPECT_FALSE(m.is_manually_selectable) << i;
  }
}

TEST(ModelsFallback, DefaultPublicModelIsTheGeneralXSmallEntry) {
  const ModelMetadata& chosen = default_public_model();
  // Index 8 is the only XSmall row with no language, so it is the only candidate. Its "+00:00"
  // time equals the ".000Z" text parsed here.
  EXPECT_EQ(chosen, models_fallback()[8]);
  EXPECT_EQ(chosen.model_size, ModelSize::XSmall);
  EXPECT_EQ(chosen.crc32_over_file_without_headers, "89ce67cd");
  EXPECT_EQ(chosen.upload_time, *date_time::DateTime::parse("2021-05-25T15:38:00.000Z"));
  EXPECT_FALSE(chosen.specialized_for_language.has_value());
}

TEST(ModelsFallback, DefaultChoiceRule) {
  auto model = [](std::string id, const char* uploaded, ModelSize size = ModelSize::XSmall,
                  std::optional<std::string> language = std::nullopt, bool ready = true) {
    ModelMetadata m;
    m.model_id = std::move(id);
    m.upload_time = *date_time::DateTime::parse(uploaded);
    m.model_size = size;
    m.specialized_for_language = std::move(language);
    m.is_production_ready = ready;
    return m;
  };
  struct Case {
    const char* name;
    std::vector<ModelMetadata> list;
    const char* winner;  // null: none qualifies
  };
  // The winner is the latest upload. A tie goes to the later entry, and times are compared as
  // instants, so 02:00+02:00 ties with 00:00Z. A millisecond decides. Specialised, unready, Small
  // and Medium models are passed over however new, and when nothing qualifies the result is empty.
  const Case cases[] = {
      {"latest wins",
       {model("old", "2021-01-01T00:00:00Z"), model("new", "2021-06-01T00:00:00Z"),
        model("mid", "2021-03-01T00:00:00Z")},
       "new"},
      {"tie: later in the list",
       {model("a", "2021-01-01T00:00:00Z"), model("b", "2021-01-01T00:00:00Z")},
       "b"},
      {"same instant, other offset: tie",
       {model("a", "2021-01-01T02:00:00+02:00"), model("b", "2021-01-01T00:00:00Z")},
       "b"},
      {"a fraction of a second decides",
       {model("a", "2021-01-01T00:00:00.001Z"), model("b", "2021-01-01T00:00:00Z")},
       "a"},
      {"newer but specialised, not ready, or larger: passed over",
       {model("general", "2021-01-01T00:00:00Z"),
        model("python", "2022-01-01T00:00:00Z", ModelSize::XSmall, "python"),
        model("unready", "2022-01-01T00:00:00Z", ModelSize::XSmall, std::nullopt, false),
        model("small", "2023-01-01T00:00:00Z", ModelSize::Small),
        model("medium", "2023-01-01T00:00:00Z", ModelSize::Medium)},
       "general"},
      {"none qualifies", {model("small", "2021-01-01T00:00:00Z", ModelSize::Small)}, nullptr},
  };
  for (const Case& c : cases) {
    auto chosen = choose_default_public_model(c.list);
    if (c.winner == nullptr) {
      EXPECT_FALSE(chosen.has_value()) << c.name;
    } else {
      ASSERT_TRUE(chosen.has_value()) << c.name;
      EXPECT_EQ(chosen->model_id, c.winner) << c.name;
    }
  }
}

TEST(ModelsFallback, ListTextMayEndInWhitespaceOnly) {
  // Spaces, tabs and line ends may follow the list. In "[] x", column 4 is the x. An object fails
  // at column 1.
  EXPECT_TRUE(decode_models_fallback("[] \t\r\n").has_value());
  EXPECT_EQ(decode_models_fallback("[] x").error().text(),
            "trailing characters at line 1 column 4");
  EXPECT_EQ(decode_models_fallback("{}").error().text(),
            "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(DownloadInformationFallback, EveryListedModelHasItsRowOfTheRightForm) {
  std::set<std::string> encryption_ids;
  for (const ModelMetadata& m : models_fallback()) {
    auto row = find_download_information_fallback(m.model_id);
    ASSERT_TRUE(row.has_value()) << m.model_id;
    EXPECT_EQ(row->encryption_algorithm, "aes-256-cbc");
    const std::string& url = row->model_file_download_url;
    EXPECT_TRUE(url.starts_with("https://")) << url;
    // An address path is "/models/", the model id, ".corvanemodel.encryptionId_", then the
    // encryption id.
    const std::string path = "/models/" + m.model_id + ".corvanemodel.encryptionId_";
    const size_t at = url.find(path);
    ASSERT_NE(at, std::string::npos) << url;
    const std::string encryption_id = url.substr(at + path.size());
    EXPECT_TRUE(is_hex64(encryption_id)) << url;
    // The encryption id is 64 hex digits, differs from the model id, and, through the set, from
    // every other row's.
    EXPECT_NE(encryption_id, m.model_id);
    encryption_ids.insert(encryption_id);
    const auto& d = row->encryption_details;
    // 32 bytes take 43 Base64 characters and one "=" to make 44; 16 bytes take 22 and two "=" to
    // make 24.
    EXPECT_TRUE(d.key_base64.size() == 44 && is_base64(d.key_base64) &&
                d.key_base64.ends_with("=") && !d.key_base64.ends_with("=="))
        << d.key_base64;
    EXPECT_TRUE(d.iv_base64.size() == 24 && is_base64(d.iv_base64) && d.iv_base64.ends_with("=="))
        << d.iv_base64;
  }
  EXPECT_EQ(encryption_ids.size(), models_fallback().size());
  // The table has no rows beyond the listed models.
  EXPECT_EQ(download_information_fallback().size(), models_fallback().size());

  const std::string id = models_fallback()[0].model_id;
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Lookups match exactly: the uppercased, padded, shortened or unrelated ids all miss. The first
  // id holds letters, so its uppercase form differs.
  for (const std::string& other : {upper, id + " ", " " + id, id.substr(1), std::string("x")}) {
    EXPECT_FALSE(find_download_information_fallback(other).has_value()) << other;
  }
}

TEST(DownloadInformationFallback, TableTextKeepsTheLaterOfTwoRowsAndEndsInWhitespace) {
  const std::string row_a = R"({"modelFileDownloadUrl": "a", "encryptionAlgorithm": "x",
      "encryptionDetails": {"keyBase64": "k", "ivBase64": "i"}})";
  const std::string row_b = R"(["b", "x", ["k", "i"]])";
  // The same key carries a map-form row and then an array-form row, and the later one, "b", is
  // kept.
  auto table =
      decode_download_information_fallback(R"({"m": )" + row_a + R"(, "m": )" + row_b + "}\n ");
  ASSERT_TRUE(table.has_value()) << table.error().text();
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->at("m").model_file_download_url, "b");
  // {"m": is 6 characters and row_b is 22, so the brace is column 29 and the ";" column 30.
  EXPECT_EQ(decode_download_information_fallback(R"({"m": )" + row_b + "};").error().text(),
            "trailing characters at line 1 column 30");
  // The 6 characters of {"m": and the 10 of ["b", "x"] put the closing bracket, where the short
  // record is reported, at column 16.
  EXPECT_EQ(
      decode_download_information_fallback(R"({"m": ["b", "x"]})").error().text(),
      "invalid length 2, expected struct DownloadInformation with 3 elements at line 1 column 16");
}

// Runs body with panics caught. It returns the first panic message, or "no panic" when body
// returns normally.
std::string panic_text(const std::function<void()>& body) {
  test_support::PanicCatcher catcher;
  if (panic_support::run_catching_panics(body)) return "no panic";
  return catcher.messages().at(0);
}

// The table is a setting: a file named by the variable replaces it whole.
TEST(DownloadInformationFallback, AFileNamedByTheVariableReplacesTheTable) {
  test_support::TempDir dir;
  test_support::EnvScope env;
  const std::string var(kDownloadTableVariable);
  const auto file = dir / "table.json";
  test_support::write_file(
      file, R"({"own": ["https://store.example/own", "aes-256-cbc", ["a2V5", "aXY="]]})");
  env.set(var.c_str(), file.c_str());
  // Calls the loader directly, not the cached accessor, so each call rereads the variable and the
  // file. The short key and IV texts decode because the decoder does not check their lengths.
  DownloadTable table = load_download_information_fallback();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at("own").model_file_download_url, "https://store.example/own");

  test_support::write_file(file, R"({"own": null})");
  // The decode panic message is the source "download table <path>", then " does not decode: " and
  // the JSON error.
  EXPECT_EQ(panic_text([] { load_download_information_fallback(); }),
            "download table " + file.string() +
                " does not decode: invalid type: null, expected struct DownloadInformation at line "
                "1 column 12");
  env.set(var.c_str(), (dir / "missing.json").c_str());
  // A file that cannot be opened panics with the source, ": " and the OS error text.
  EXPECT_EQ(panic_text([] { load_download_information_fallback(); }),
            "download table " + (dir / "missing.json").string() +
                ": No such file or directory (os error 2)");
  // Empty means not set.
  env.set(var.c_str(), "");
  // An empty value falls back to the built-in table and its 12 rows.
  EXPECT_EQ(load_download_information_fallback().size(), 12u);
}

}  // namespace
}  // namespace models_api
