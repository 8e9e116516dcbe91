// MessagePack fixtures of ModelMetadata and GetModelsResponseBody, written
// marker by marker.
#include <gtest/gtest.h>

#include "base/msgpack_read/testing/pack.h"
#include "shared/models_api/model_metadata.h"
#include "shared/models_api/models_fallback.h"

namespace models_api {
namespace {

using msgpack_read::testing::Pack;

// One field as two separately packed pieces, so a test can swap the key form (name, position, byte
// string) or the value independently.
struct Entry {
  Pack key;
  Pack value;
};

// The general XSmall model, keyed by name, optional texts nil.
std::vector<Entry> general_entries() {
  std::vector<Entry> e;
  // Keys start as strings; tests replace them to try other key forms.
  auto add = [&](std::string_view key, Pack value) { e.push_back({Pack().str(key), value}); };
  add("modelId", Pack().str("6f5da3741613535906f2a221962b433d04a8ceb3c023b07c6ea543feb29994cf"));
  add("uploadTime", Pack().str("2021-05-25T15:38:00.000Z"));
  add("crc32OverFileWithoutHeaders", Pack().str("89ce67cd"));
  add("modelSize", Pack().str("XSmall"));
  // Fields 4 to 7 are the optional texts; they are nil here, and erasing them gives the left-out
  // case.
  for (auto key : {"ownedByTeamId", "specializedForLanguage", "sourceType", "displayName"}) {
    add(key, Pack().nil());
  }
  add("isProductionReady", Pack().boolean(true));
  add("isManuallySelectable", Pack().boolean(false));
  return e;
}

// A nonzero width forces that header size, as the "map 16" and "array 32" cases use.
Pack as_map(const std::vector<Entry>& entries, int width = 0) {
  Pack p;
  p.map(entries.size(), width);
  for (const Entry& e : entries) p.raw(e.key).raw(e.value);
  return p;
}

// Keys are dropped, because the array form matches only by value order; that is why
// general_entries lists fields in key-table order.
Pack as_array(const std::vector<Entry>& entries, int width = 0) {
  Pack p;
  p.array(entries.size(), width);
  for (const Entry& e : entries) p.raw(e.value);
  return p;
}

// A fresh general record with one value replaced; indices follow kModelMetadataKeys (0 id, 1 time,
// 2 hash, 3 size, 4–7 optional texts, 8 and 9 flags).
std::vector<Entry> with_value(size_t field, Pack value) {
  auto e = general_entries();
  e[field].value = std::move(value);
  return e;
}

// The expected record for every success case; this index must keep pointing at the general XSmall
// model that the fixtures spell out.
const ModelMetadata& general_xsmall() {
  return models_fallback()[8];
}

// A document parse failure, such as cut-short input, comes back in the same error type as a record
// error.
std::expected<ModelMetadata, msgpack_read::Error> decode(const Pack& p) {
  auto document = msgpack_read::Document::parse(p.bytes());
  if (!document) return std::unexpected(document.error());
  return deserialize_model_metadata_msgpack(document->root());
}

TEST(ModelMetadataMsgpack, FixturesDecodeOrFailWithTheirTexts) {
  auto by_position = general_entries();
  // Each key is replaced by its field position; odd positions are packed 64 bits wide and even
  // ones at the default width.
  for (size_t i = 0; i < by_position.size(); ++i)
    by_position[i].key = Pack().uint(i, i % 2 ? 64 : 0);
  auto names_as_bytes = general_entries();
  // Two keys become binary instead of strings and are still matched by name.
  names_as_bytes[0].key = Pack().bin("modelId");
  names_as_bytes[3].key = Pack().bin("modelSize");
  auto required_only = general_entries();
  // Removes fields 4 to 7, the four optional texts.
  required_only.erase(required_only.begin() + 4, required_only.begin() + 8);
  auto with_unknown = general_entries();
  // Unknown keys must be skipped with their values: position 10 (one past the last field) holding
  // a nested map and array, a key that differs only in case, and position 1048576 packed 32 bits
  // wide.
  with_unknown.insert(with_unknown.begin() + 2,
                      {Pack().uint(10), Pack().map(1).str("x").array(2).nil().f64(1.5)});
  with_unknown.push_back({Pack().str("ModelId"), Pack().str("other")});
  with_unknown.push_back({Pack().uint(1u << 20, 32), Pack().boolean(true)});
  auto nine = general_entries();
  // Drops isManuallySelectable, the last field: as an array this is a length error, and as a map a
  // missing field.
  nine.pop_back();
  auto eleven = general_entries();
  // The key is never packed, because eleven is only used as an array.
  eleven.push_back({Pack(), Pack().nil()});
  auto only_last = std::vector<Entry>{general_entries().back()};
  auto twice = general_entries();
  // displayName now appears twice, as "x" and as nil, which must be refused as a duplicate.
  twice.insert(twice.begin() + 7, {Pack().str("displayName"), Pack().str("x")});
  auto name_and_position = general_entries();
  // Position 0 is modelId, so this repeats a field that was already given by name.
  name_and_position.push_back({Pack().uint(0, 8), Pack().str("again")});

  // A server's long texts enter the error cut.
  const std::string long_size(100000, 's');
  const std::string long_size_error = "unknown variant `" + std::string(256, 's') +
                                      "`... (100000 bytes), expected one of `XSmall`, `Small`, "
                                      "`Medium`";
  const std::string long_text(100000, 'x');
  const std::string long_text_error = "invalid type: string \"" + std::string(256, 'x') +
                                      "\"... (100000 bytes), expected struct ModelMetadata";

  struct Case {
    const char* name;
    Pack bytes;
    const char* error;  // null: decodes to the general XSmall model
  };
  const Case cases[] = {
      {"map by name", as_map(general_entries()), nullptr},
      {"map 16 by position", as_map(by_position, 16), nullptr},
      {"names as byte strings", as_map(names_as_bytes, 32), nullptr},
      {"optional texts left out", as_map(required_only), nullptr},
      {"unknown keys skipped with nested values", as_map(with_unknown), nullptr},
      {"array", as_array(general_entries()), nullptr},
      {"array 32", as_array(general_entries(), 32), nullptr},
      {"size as position", as_map(with_value(3, Pack().uint(0, 16))), nullptr},
      {"size as one-entry map", as_map(with_value(3, Pack().map(1).str("XSmall").nil())), nullptr},
      {"size as one-entry map by position", as_map(with_value(3, Pack().map(1).uint(0).nil())),
       nullptr},
      {"size as byte string", as_map(with_value(3, Pack().bin("XSmall"))), nullptr},
      {"id as byte string",
       as_map(with_value(
           0, Pack().bin("6f5da3741613535906f2a221962b433d04a8ceb3c023b07c6ea543feb29994cf"))),
       nullptr},
      {"array of nine", as_array(nine),
       "invalid length 9, expected struct ModelMetadata with 10 elements"},
      {"array of eleven", as_array(eleven), "array had incorrect length, expected 10"},
      {"missing id", as_map(only_last), "missing field `modelId`"},
      {"missing flag", as_map(nine), "missing field `isManuallySelectable`"},
      {"duplicate, first nil", as_map(twice), "duplicate field `displayName`"},
      {"duplicate by name and position", as_map(name_and_position), "duplicate field `modelId`"},
      {"signed key", Pack().map(1).sint(0).str("x"),
       "invalid type: integer `0`, expected field identifier"},
      {"boolean key", Pack().map(1).boolean(true).str("x"),
       "invalid type: boolean `true`, expected field identifier"},
      {"size unknown", as_map(with_value(3, Pack().str("small"))),
       "unknown variant `small`, expected one of `XSmall`, `Small`, `Medium`"},
      {"size unknown and long", as_map(with_value(3, Pack().str(long_size))),
       long_size_error.c_str()},
      {"size position 3", as_map(with_value(3, Pack().uint(3))),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"size signed", as_map(with_value(3, Pack().sint(1))),
       "invalid type: integer `1`, expected enum ModelSize"},
      {"size nil", as_map(with_value(3, Pack().nil())),
       "invalid type: nil, expected enum ModelSize"},
      {"size map of two",
       as_map(with_value(3, Pack().map(2).str("Small").nil().str("Medium").nil())),
       "array had incorrect length, expected 1"},
      {"size map value not nil", as_map(with_value(3, Pack().map(1).str("Small").uint(1))),
       "wrong msgpack marker: integer `1` where nil belongs"},
      {"id nil", as_map(with_value(0, Pack().nil())), "invalid type: nil, expected a string"},
      {"id number", as_map(with_value(0, Pack().uint(7))),
       "invalid type: integer `7`, expected a string"},
      {"id array", as_map(with_value(0, Pack().array(0))),
       "invalid type: sequence, expected a string"},
      {"id not UTF-8", as_map(with_value(0, Pack().bin("\xc3"))),
       "invalid value: byte array, expected a string"},
      {"hash float", as_map(with_value(2, Pack().f64(2))),
       "invalid type: floating point `2.0`, expected a string"},
      {"optional text map", as_map(with_value(5, Pack().map(0))),
       "invalid type: map, expected a string"},
      {"flag as integer", as_map(with_value(8, Pack().uint(1))),
       "invalid type: integer `1`, expected a boolean"},
      {"flag nil", as_map(with_value(9, Pack().nil())), "invalid type: nil, expected a boolean"},
      {"time as integer", as_map(with_value(1, Pack().uint(5))),
       "invalid type: integer `5`, expected a formatted date and time string"},
      {"time date only", as_map(with_value(1, Pack().str("2021-05-25"))),
       "input is not enough for unique date and time"},
      {"time lower-case t", as_map(with_value(1, Pack().str("2021-05-25t15:38:00Z"))),
       "input contains invalid characters"},
      {"record as text", Pack().str("x"),
       "invalid type: string \"x\", expected struct ModelMetadata"},
      {"record as long text", Pack().str(long_text), long_text_error.c_str()},
      {"record as nil", Pack().nil(), "invalid type: nil, expected struct ModelMetadata"},
      {"cut short", Pack().map(10).str("modelId"), "insufficient bytes"},
  };
  // Failures compare the full description text, so any change to a reader's wording shows up here.
  for (const Case& c : cases) {
    auto m = decode(c.bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().description();
      EXPECT_EQ(*m, general_xsmall()) << c.name;
    } else {
      ASSERT_FALSE(m.has_value()) << c.name;
      EXPECT_EQ(m.error().description(), c.error) << c.name;
    }
  }
}

TEST(ModelMetadataMsgpack, EveryFieldPresentAndTheOtherSizes) {
  auto e = general_entries();
  // A fractional time with a non-UTC offset; it keeps +02:00 and is padded to milliseconds, as
  // checked below.
  e[1].value = Pack().str("2022-02-09T14:15:32.5+02:00");
  // Position 2 is Medium, packed as an 8-bit integer.
  e[3].value = Pack().uint(2, 8);
  e[4].value = Pack().str("team");
  e[5].value = Pack().str("python");
  e[6].value = Pack().str("upload");
  // A byte string holding valid UTF-8 is accepted as text.
  e[7].value = Pack().bin("Name \xc3\xa9");
  e[9].value = Pack().boolean(true);
  auto m = decode(as_map(e));
  ASSERT_TRUE(m.has_value()) << m.error().description();
  EXPECT_EQ(m->model_size, ModelSize::Medium);
  EXPECT_EQ(m->upload_time.to_offset_string(), "2022-02-09T14:15:32.500+02:00");
  EXPECT_EQ(m->owned_by_team_id, "team");
  EXPECT_EQ(m->specialized_for_language, "python");
  EXPECT_EQ(m->source_type, "upload");
  EXPECT_EQ(m->display_name, "Name \xc3\xa9");
  EXPECT_TRUE(m->is_manually_selectable);
  // The same record with the size as a one-entry map by name, which gives Small.
  e[3].value = Pack().map(1).str("Small").nil();
  EXPECT_EQ(decode(as_map(e))->model_size, ModelSize::Small);
}

TEST(GetModelsResponseMsgpack, FixturesDecodeOrFailWithTheirTexts) {
  struct Case {
    const char* name;
    Pack bytes;
    size_t records;
    const char* error;
  };
  // The list reader accepts both record shapes, a one-element array as the body, and position 0
  // for data with unknown keys skipped; it must refuse a missing or duplicate data field, a wrong
  // length and a bad nested record.
  const Case cases[] = {
      {"map with both record shapes",
       Pack()
           .map(1)
           .str("data")
           .array(2)
           .raw(as_map(general_entries()))
           .raw(as_array(general_entries())),
       2, nullptr},
      {"array holding a list of maps", Pack().array(1).array(1).raw(as_map(general_entries())), 1,
       nullptr},
      {"by position, extra keys", Pack().map(2).str("more").nil().uint(0).array(0, 16), 0, nullptr},
      {"empty map", Pack().map(0), 0, "missing field `data`"},
      {"data nil", Pack().map(1).str("data").nil(), 0, "invalid type: nil, expected a sequence"},
      {"data a map", Pack().map(1).str("data").map(0), 0, "invalid type: map, expected a sequence"},
      {"data twice", Pack().map(2).str("data").array(0).uint(0).array(0), 0,
       "duplicate field `data`"},
      {"empty array", Pack().array(0), 0,
       "invalid length 0, expected struct GetModelsResponseBody with 1 element"},
      {"array of two", Pack().array(2).array(0).array(0), 0,
       "array had incorrect length, expected 1"},
      {"bad record inside", Pack().map(1).str("data").array(1).map(0), 0,
       "missing field `modelId`"},
      {"not a record", Pack().uint(1), 0,
       "invalid type: integer `1`, expected struct GetModelsResponseBody"},
      {"cut short", Pack().map(1).str("data").array(3), 0, "insufficient bytes"},
  };
  for (const Case& c : cases) {
    // records is the expected list length, and every decoded record must equal the general model.
    auto body = deserialize_get_models_response_msgpack(c.bytes.bytes());
    if (c.error == nullptr) {
      ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().description();
      ASSERT_EQ(body->data.size(), c.records) << c.name;
      for (const ModelMetadata& m : body->data) EXPECT_EQ(m, general_xsmall()) << c.name;
    } else {
      ASSERT_FALSE(body.has_value()) << c.name;
      EXPECT_EQ(body.error().description(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace models_api
