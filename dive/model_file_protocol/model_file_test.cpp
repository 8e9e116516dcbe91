/*
 * Tests the loader on files written into a temporary directory. The cases are: a table of header
 * and hash variants, each checked for success or for its engine error kind; the exact log lines of
 * a load without a header; refusal of a hash that is not a number; repeated tensor names and
 * buffer sharing; and a round trip of the smallest built-in model. The fixture captures log lines
 * and owns the directory. tensor_bytes and crc_of build a tensor section and its hash
 * independently of the loader, so the loaded buffers can be compared byte for byte.
 */
#include "dive/model_file_protocol/model_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "base/log/log.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/temp_dir.h"
#include "shared/orvel_protocol/meta_data_loader.h"
#include "tools/model_writer/model_writer.h"

namespace model_file_protocol {
namespace {

namespace fs = std::filesystem;
using cpu_model::ErrorKind;
using orvel_protocol::ModelParam;

class ModelFileTest : public ::testing::Test {
 protected:
  // Writing under an existing name replaces the file, so each variant reuses "m".
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    test_support::write_file(p, bytes);
    return p;
  }

  test_support::CapturedLog log_;
  test_support::TempDir temp_{"model_file"};
  // dir_ binds to temp_'s path, so it must be declared after temp_ to bind once temp_ is
  // constructed.
  const fs::path& dir_ = temp_.path();
};

// A tiny architecture: one block of width 32 with small tables.
const std::vector<ModelParam>& tiny_params() {
  // The list is built once and shared by every test.
  static const auto params = model_writer::tensor_list({1, 2, 32, 64, 16, 3});
  return params;
}

std::string tensor_bytes(std::span<const ModelParam> params, std::uint64_t seed) {
  std::string out;
  for (const auto& p : params) {
    std::vector<aligned::f16> v(p.element_count());
    model_writer::fill_tensor(p, seed, v);
    // Two bytes per fp16, concatenated in parameter order, which is the layout load_model reads.
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * 2);
  }
  return out;
}

std::string crc_of(const std::string& bytes) {
  // The whole section is summed in one zlib call, which cross-checks the loader's piecewise
  // crc_update.
  return model_writer::hash_text(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()))));
}

std::string upper(std::string s) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 0x7f; the loader accepts
  // hex digits of either case.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(ModelFileTest, VariantsLoadOrFailAsTheFormatSays) {
  const std::string tensors = tensor_bytes(tiny_params(), 7);
  const std::string hash = crc_of(tensors);
  const std::vector<std::string> langs = {"Go", "Lua", "名前"};
  using model_writer::HeaderForm;
  auto head = [](HeaderForm form, std::optional<std::vector<std::string>> l,
                 std::optional<std::string> name) {
    return model_writer::header_bytes({form, std::move(l), std::move(name)});
  };
  const std::string current = head(HeaderForm::Current, langs, "Tiny model");
  // Only the first header field changes, so the header is rejected while the tensors stay intact.
  const std::string wrong_magic =
      encode_header_field(kMagicVersion + 1) + current.substr(kHeaderFieldBytes);
  // The second field is replaced by a length that no file here reaches.
  const std::string huge_length = current.substr(0, kHeaderFieldBytes) +
                                  encode_header_field(9'999'999'999) + current.substr(20);
  const auto defaults = default_language_mapping();

  struct Variant {
    std::string name;
    std::string bytes;
    std::string hash;
    // Success: languages and display name; failure: the engine error kind
    // (nullopt with ok = false means the file could not be opened).
    bool ok;
    std::vector<std::string> languages;
    std::optional<std::string> display_name;
    std::optional<ErrorKind> error;
  };
  // "one byte short" drops the first tensor byte, so the last tensor cannot be filled and the load
  // fails with Io; "truncated header" has no tensors at all, so it fails the same way.
  const std::vector<Variant> variants = {
      {"no header", tensors, hash, true, defaults, {}, {}},
      {"current header", current + tensors, hash, true, langs, "Tiny model", {}},
      {"current header, name only",
       head(HeaderForm::Current, {}, "N") + tensors,
       hash,
       true,
       defaults,
       "N",
       {}},
      {"older header", head(HeaderForm::Older, langs, {}) + tensors, hash, true, langs, {}, {}},
      {"upper-case hash", current + tensors, upper(hash), true, langs, "Tiny model", {}},
      {"one byte long", current + tensors + "x", hash, true, langs, "Tiny model", {}},
      {"one byte short", current + tensors.substr(1), hash, false, {}, {}, ErrorKind::Io},
      {"wrong checksum", current + tensors, "0badf00d", false, {}, {}, ErrorKind::WrongChecksum},
      // An unusable header leaves the tensors at offset 0: the checksum decides.
      {"header without known keys",
       model_writer::header_bytes_of_text("{}") + tensors,
       hash,
       false,
       {},
       {},
       ErrorKind::WrongChecksum},
      {"wrong magic", wrong_magic + tensors, hash, false, {}, {}, ErrorKind::WrongChecksum},
      {"length beyond the file",
       huge_length + tensors,
       hash,
       false,
       {},
       {},
       ErrorKind::WrongChecksum},
      {"truncated header",
       current.substr(0, current.size() - 3),
       hash,
       false,
       {},
       {},
       ErrorKind::Io},
      {"duplicate header key",
       model_writer::header_bytes_of_text(R"({"display_name":"a","display_name":"b"})") + tensors,
       hash,
       false,
       {},
       {},
       ErrorKind::WrongChecksum},
      {"trailing header text",
       model_writer::header_bytes_of_text(R"({"display_name":"a"} x)") + tensors,
       hash,
       false,
       {},
       {},
       ErrorKind::WrongChecksum},
      {"hash not hexadecimal", current + tensors, "xyz", false, {}, {}, ErrorKind::WrongChecksum},
      {"empty hash", current + tensors, "", false, {}, {}, ErrorKind::WrongChecksum},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    auto loaded = load_model_file(write("m", v.bytes), tiny_params(), v.hash);
    if (v.ok) {
      ASSERT_TRUE(loaded) << loaded.error().display();
      EXPECT_EQ(*loaded->languages(), v.languages);
      EXPECT_EQ(loaded->header().display_name, v.display_name);
      EXPECT_EQ(loaded->tensors().size(), tiny_params().size());
    } else {
      ASSERT_FALSE(loaded);
      // Every failing variant opens its file, so failures here are CpuModel; only an absent file
      // yields Io.
      ASSERT_EQ(loaded.error().kind, LoadError::Kind::CpuModel);
      EXPECT_EQ(loaded.error().cpu_model->kind(), v.error);
      if (v.error == ErrorKind::Io) {
        EXPECT_EQ(loaded.error().display(), "failed to fill whole buffer");
      }
    }
  }
  // Opening a missing path fails before any read, keeping the IoError kind NotFound.
  auto missing = load_model_file(dir_ / "absent", tiny_params(), hash);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, LoadError::Kind::Io);
  EXPECT_EQ(missing.error().io.kind, cpu_model::IoError::Kind::NotFound);
}

TEST_F(ModelFileTest, AFileWithoutHeaderLogsTheFallbackOnce) {
  const std::string tensors = tensor_bytes(tiny_params(), 3);
  ASSERT_TRUE(load_model_file(write("m", tensors), tiny_params(), crc_of(tensors)));
  // Three lines in this order: the header reader's ERROR, read_model_start's DEBUG, and the single
  // INFO fallback.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "ERROR model_file_protocol::read Failed to read header: Magic version mismatch",
                "DEBUG cpu_model::model_format Failed to read header from model file: Magic "
                "version mismatch",
                "INFO cpu_model::model_format No language mapping provided - falling back to "
                "default"}));
}

TEST_F(ModelFileTest, AHashThatIsNoNumberIsLoggedAndRefused) {
  // Two fp16 values whose CRC-32 is 0: a hash that is no number must not
  // match them as if it were 0.
  const std::vector<ModelParam> params = {{"z", {2}}};
  // Four bytes are exactly the two fp16 elements of parameter "z".
  const fs::path path = write("m", std::string("\x9d\x0a\xd9\x6d", 4));
  // "0" parses and matches, which shows that the refusal below comes from the parse failure, not
  // from the CRC.
  ASSERT_TRUE(load_model_file(path, params, "0"));
  auto refused = load_model_file(path, params, "nothex");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cpu_model->kind(), ErrorKind::WrongChecksum);
  EXPECT_THAT(log_.lines(),
              ::testing::Contains("ERROR cpu_model::model_format Failed to convert model_hash "
                                  "(nothex) to number invalid digit found in string"));
}

TEST_F(ModelFileTest, LaterTensorOfTheSameNameWinsAndLookupsShareTheBuffers) {
  // Offsets: the first "a" has 16 elements (32 bytes), "b" has 16 bytes, so the second "a" starts
  // at byte 48 and spans 16 bytes.
  std::vector<ModelParam> params = {{"a", {2, 8}}, {"b", {8}}, {"a", {8}}};
  const std::string tensors = tensor_bytes(params, 9);
  auto loaded = load_model_file(write("m", tensors), params, crc_of(tensors));
  ASSERT_TRUE(loaded);
  // Three parameters but two names, so the map holds two entries.
  EXPECT_EQ(loaded->tensors().size(), 2u);
  auto a = loaded->get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->dims(), std::vector<std::uint64_t>{8});
  EXPECT_EQ(std::memcmp((*a)->data().data(), tensors.data() + 48, 16), 0);
  // shared_data points at the very buffer that data() views, so no copy is made.
  EXPECT_EQ((*a)->shared_data()->data(), (*a)->data().data());
  // Buffers start on 128-byte boundaries.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>((*a)->data().data()) % 128, 0u);
  auto none = loaded->get("vars/model/wne");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);
  // The NotFound error carries the requested name as its text.
  EXPECT_EQ(*none.error().text(), "vars/model/wne");
}

TEST_F(ModelFileTest, SmallestBuiltInModelRoundTrips) {
  const auto& params =
      orvel_protocol::meta_data_loader::builtin_record(orvel_protocol::ModelSize::XSmall).params;
  // The writer's tensor list must equal the built-in record, or read_model_file would read a
  // different layout.
  EXPECT_EQ(
      model_writer::tensor_list(model_writer::architecture_of(orvel_protocol::ModelSize::XSmall)),
      params);
  fs::path path = dir_ / "xsmall.corvanemodel";
  const std::uint64_t seed = 42;
  auto written = model_writer::write_model_file(
      path, params, seed,
      {model_writer::HeaderForm::Current, std::vector<std::string>{"Go"}, "XS"});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->tensor_bytes, 166'596'096u);
  // The file is exactly header plus tensor section, with no trailer.
  EXPECT_EQ(fs::file_size(path), written->header_bytes + written->tensor_bytes);

  // The hash is the CRC-32 of the tensor section, computed here from the file.
  std::string file_bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary)
      .read(file_bytes.data(), static_cast<std::streamsize>(file_bytes.size()));
  const char* section = file_bytes.data() + written->header_bytes;
  EXPECT_EQ(crc_of(std::string(section, written->tensor_bytes)), written->hash);

  // read_model_file takes its tensor list from the same built-in record, so it reads the section
  // the writer wrote.
  auto loaded = read_model_file(path, orvel_protocol::ModelSize::XSmall, written->hash);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded->languages(), std::vector<std::string>{"Go"});
  EXPECT_EQ(loaded->header().display_name, "XS");
  ASSERT_EQ(loaded->tensors().size(), 103u);
  // Every tensor's bytes come back from its place in the section.
  std::uint64_t offset = 0;
  // Each tensor is compared at its running offset, which advances by 2 bytes per element in list
  // order.
  for (const auto& p : params) {
    auto t = loaded->get(p.name);
    ASSERT_TRUE(t) << p.name;
    EXPECT_EQ((*t)->dims(), p.dims);
    ASSERT_EQ((*t)->data().size(), p.element_count());
    ASSERT_EQ(std::memcmp((*t)->data().data(), section + offset, p.element_count() * 2), 0)
        << p.name;
    offset += p.element_count() * 2;
  }
  // And they are the writer's seeded weights.
  const ModelParam& gain = params[5];
  // Checking the name guards against a reordered list making index 5 another tensor.
  ASSERT_EQ(gain.name, "vars/model/ln_f/g");
  std::vector<aligned::f16> want(gain.element_count());
  model_writer::fill_tensor(gain, seed, want);
  EXPECT_EQ(std::memcmp((*loaded->get(gain.name))->data().data(), want.data(), want.size() * 2), 0);
  // This is the Debug timing line that read_model_file logs.
  EXPECT_THAT(log_.records(),
              ::testing::Contains(::testing::Field(&test_support::LogRecord::message,
                                                   ::testing::StartsWith("loading local took "))));
}

}  // namespace
}  // namespace model_file_protocol
