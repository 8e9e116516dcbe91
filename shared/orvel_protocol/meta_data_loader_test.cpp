/*
 * Checks the three built-in model records against a table of expected layer and head counts,
 * tensor counts, element totals, byte lengths and tensor positions. It also checks that the
 * embedded texts are in the JSON writer's exact pretty form, and that builtin_model_metadata hands
 * out a copy with only the hash changed. Further tests check that the Small and XSmall orders are
 * the Medium order with the higher blocks dropped, and that concurrent first uses share one
 * record. The last two tests cover what decode_model_metadata accepts, which error wording it
 * gives, and how stale_time becomes a UTC instant.
 */
#include "shared/orvel_protocol/meta_data_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace orvel_protocol::meta_data_loader {
namespace {

// One row per size. The tensor count always equals 16 * n_layers + 7, so 6 blocks give 103, 12
// give 199 and 24 give 391.
struct Expected {
  ModelSize size;
  // elements is the sum of every tensor's element count and model_length is twice that, for
  // example 83,298,048 * 2 = 166,596,096 for XSmall. text_bytes is the exact size of the embedded
  // JSON text.
  std::uint64_t n_layers, n_head, d, tensors, elements, model_length, text_bytes;
  std::string hash;
  // Positions (from 1) of ln_f/g, ln_f/b, ln_f shift, wpe, wte, ln_f scale, wne.
  std::vector<std::size_t> global_positions;
  // Names without the "vars/model/" prefix. They show that the file order is neither sorted nor
  // grouped by block number.
  std::vector<std::string> first_three;
};

// A function-local static, so the table is built once and shared by every test that loops over it.
const std::vector<Expected>& records() {
  static const std::vector<Expected> table = {
      {ModelSize::XSmall,
       6,
       12,
       768,
       103,
       83'298'048,
       166'596'096,
       10'961,
       "89ce67cd",
       {6, 13, 16, 41, 70, 92, 96},
       {"h0/attn/c_proj/w", "h2/ln_1/language_scale_shift/shift", "h2/mlp/c_fc/b"}},
      {ModelSize::Small,
       12,
       12,
       768,
       199,
       126'378'240,
       252'756'480,
       21'128,
       "ce94127b",
       {15, 29, 40, 83, 128, 175, 184},
       {"h8/ln_1/b", "h0/attn/c_proj/w", "h8/mlp/c_fc/b"}},
      {ModelSize::Medium,
       24,
       16,
       1024,
       391,
       358'882'304,
       717'764'608,
       41'955,
       "b8373e4b",
       {24, 54, 72, 157, 257, 352, 366},
       {"h8/ln_1/b", "h16/ln_1/language_scale_shift/shift", "h0/attn/c_proj/w"}},
  };
  return table;
}

TEST(BuiltinMetadata, RecordsHaveTheirCountsTotalsLengthsAndOrder) {
  const std::vector<std::string> globals = {"ln_f/g", "ln_f/b", "ln_f/language_scale_shift/shift",
                                            "wpe",    "wte",    "ln_f/language_scale_shift/scale",
                                            "wne"};
  for (const auto& e : records()) {
    SCOPED_TRACE(e.hash);
    EXPECT_EQ(builtin_metadata_text(e.size).size(), e.text_bytes);
    const ModelMetadata& m = builtin_record(e.size);
    EXPECT_EQ(m.arch.n_layers, e.n_layers);
    EXPECT_EQ(m.arch.n_head, e.n_head);
    EXPECT_EQ(m.model_hash, e.hash);
    EXPECT_EQ(m.model_length, e.model_length);
    EXPECT_FALSE(m.stale_time.has_value());
    ASSERT_EQ(m.params.size(), e.tensors);
    // Each block contributes 16 tensors, and the 7 global tensors listed in `globals` come on top.
    EXPECT_EQ(m.params.size(), 16 * e.n_layers + 7);
    std::uint64_t elements = 0;
    std::set<std::string> names;
    for (const auto& p : m.params) {
      elements += p.element_count();
      names.insert(p.name);
      EXPECT_TRUE(p.name.starts_with("vars/model/")) << p.name;
    }
    EXPECT_EQ(elements, e.elements);
    EXPECT_EQ(m.model_length, 2 * elements);
    // A set as large as the list means no tensor name occurs twice.
    EXPECT_EQ(names.size(), m.params.size());
    for (std::size_t i = 0; i < globals.size(); ++i) {
      // The table's positions count from 1, hence the - 1 when indexing params.
      EXPECT_EQ(m.params[e.global_positions[i] - 1].name, "vars/model/" + globals[i]);
    }
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(m.params[i].name, "vars/model/" + e.first_three[i]);
    // globals[4] is wte, whose shape is 50257 rows by the record's width d.
    EXPECT_EQ(m.params[e.global_positions[4] - 1].dims, (std::vector<std::uint64_t>{50257, e.d}));
  }
}

TEST(BuiltinMetadata, TextsArePrettyPrintedWithTwoSpacesAndATrailingNewline) {
  for (const auto& e : records()) {
    auto text = builtin_metadata_text(e.size);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    // Re-serialising the parsed text and appending one newline must reproduce it byte for byte.
    // This pins both the two-space layout and the key order, with "arch" first.
    EXPECT_EQ(json::write_pretty(*parsed) + "\n", text);
    EXPECT_EQ(parsed->begin().key(), "arch");
  }
}

TEST(BuiltinMetadata, StampsTheHashAndPicksTheRecordBySize) {
  ModelMetadata x = builtin_model_metadata(ModelSize::XSmall, "deadbeef");
  EXPECT_EQ(x.model_hash, "deadbeef");
  EXPECT_EQ(x.arch.n_layers, 6u);
  EXPECT_EQ(x.model_length, 166'596'096u);
  ASSERT_EQ(x.params.size(), 103u);
  EXPECT_EQ(x.params[0], (ModelParam{"vars/model/h0/attn/c_proj/w", {1, 768, 768}}));
  // builtin_model_metadata works on a copy, so the shared record keeps its own hash after the
  // stamp.
  EXPECT_EQ(builtin_record(ModelSize::XSmall).model_hash, "89ce67cd");  // the record is untouched

  // An empty hash is accepted as is.
  ModelMetadata m = builtin_model_metadata(ModelSize::Medium, "");
  ASSERT_EQ(m.params.size(), 391u);
  // Index 256 is position 257 of the Medium row, which is wte with width 1024.
  EXPECT_EQ(m.params[256], (ModelParam{"vars/model/wte", {50257, 1024}}));
  EXPECT_EQ(builtin_model_metadata(ModelSize::Small, "h").arch.n_layers, 12u);
}

TEST(BuiltinMetadata, SmallerRecordsAreTheMediumOrderWithoutTheirMissingBlocks) {
  const auto& medium = builtin_record(ModelSize::Medium).params;
  // Global tensors map to -1. For block tensors, stoi reads the digits after the 12-character
  // "vars/model/h" prefix and stops at the next slash, so "h16/..." gives 16.
  auto block_of = [](const std::string& name) -> int {
    if (!name.starts_with("vars/model/h")) return -1;
    return std::stoi(name.substr(12));
  };
  for (auto [size, blocks] : {std::pair{ModelSize::Small, 12}, {ModelSize::XSmall, 6}}) {
    std::vector<std::string> want, got;
    for (const auto& p : medium)
      if (block_of(p.name) < blocks) want.push_back(p.name);
    for (const auto& p : builtin_record(size).params) got.push_back(p.name);
    EXPECT_EQ(got, want);
  }
}

TEST(BuiltinMetadata, ConcurrentFirstUsesGetTheSameRecord) {
  // Small may already be decoded by another test; either way every thread
  // must see one and the same record.
  std::vector<const ModelMetadata*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread writes only its own slot, and join orders those writes before the reads below.
    threads.emplace_back([&seen, i] { seen[i] = &builtin_record(ModelSize::Small); });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->params.size(), 199u);
}

// The unknown keys "extra" and "other" are skipped rather than rejected.
TEST(DecodeModelMetadata, AcceptsTheFormAndRefusesBrokenTexts) {
  const std::string good =
      R"({"arch":{"n_layers":1,"n_head":2,"extra":true},"model_hash":"ab","model_length":4,)"
      R"("params":[{"name":"w","dims":[2]}],"other":[1]})";
  auto ok = decode_model_metadata(good);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->params, (std::vector<ModelParam>{{"w", {2}}}));

  struct Bad {
    std::string text;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {R"({"arch":{"n_layers":1,"n_head":2},"model_hash":"ab","model_length":4,"params":[],"model_length":4})",
       "duplicate field `model_length`"},
      {good + " x", "parse error"},
      {R"({"arch":{"n_layers":1,"n_head":2},"model_hash":"ab","params":[]})",
       "missing field `model_length`"},
      {R"({"arch":{"n_layers":-1,"n_head":2},"model_hash":"ab","model_length":4,"params":[]})",
       "invalid type: integer `-1`, expected u64"},
      {R"([1])", "invalid type: sequence, expected struct ModelMetadata"},
      {R"({"arch":{"n_layers":1,"n_head":2},"model_hash":"ab","model_length":4,"params":[{"name":"w"}]})",
       "missing field `dims`"},
  };
  for (const auto& b : bad) {
    auto r = decode_model_metadata(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_THAT(r.error(), ::testing::HasSubstr(b.error)) << b.text;
  }
  // "1 2" has text after the first value, and the error points at column 3, where the 2 is.
  EXPECT_THAT(decode_model_metadata("1 2").error(), ::testing::HasSubstr("line 1, column 3"));
}

TEST(DecodeModelMetadata, StaleTimeIsOptionalAndHeldAsUtc) {
  auto with = [](const std::string& stale) {
    return decode_model_metadata(
        R"({"arch":{"n_layers":1,"n_head":1},"model_hash":"","model_length":0,"params":[],"stale_time":)" +
        stale + "}");
  };
  EXPECT_FALSE(with("null")->stale_time.has_value());
  // The +02:00 offset is subtracted: 01:30 on 1 March becomes 23:30 on 29 February, since 2024 is
  // a leap year. The fraction .25 becomes 250 ms.
  auto t = with(R"("2024-03-01T01:30:00.25+02:00")");
  ASSERT_TRUE(t) << t.error();
  using namespace std::chrono;
  EXPECT_EQ(*t->stale_time,
            sys_days(year(2024) / 2 / 29) + hours(23) + minutes(30) + milliseconds(250));
  EXPECT_EQ(*with(R"("2024-03-01T00:00:00Z")")->stale_time, sys_days(year(2024) / 3 / 1));
  // The space after the date passes as a separator, but the hour digits then fail.
  EXPECT_FALSE(with(R"("2024-03-01 noon")"));
  EXPECT_FALSE(with(R"("2024-03-01T00:00:00")"));  // an offset is required
}

}  // namespace
}  // namespace orvel_protocol::meta_data_loader
