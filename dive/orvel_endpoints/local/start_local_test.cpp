/*
 * Tests the StartRequest JSON conversion and the StartLocal route's version check. The writer's
 * key order and nulls are compared with exact compact text, and then a filled request is decoded
 * back field by field. The reader gets object and array forms, a short array and a missing field.
 * A path that is not UTF-8 is shown to be unwritable, and version 0 is refused before any server
 * starts.
 */
#include "dive/orvel_endpoints/local/start_local.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace orvel_endpoints::local {
namespace {

TEST(StartRequestJson, WritesTheSixKeysInOrderWithNullForAbsentValues) {
  StartRequest request;
  request.watchdog_path = "/opt/corvane/WD-Corvane.exe";
  request.log_to_stderr = true;
  request.client_metadata = {"a=b", "c"};
  EXPECT_EQ(
      json::write_compact(start_request_to_json(request)),
      R"({"watchdog_path":"/opt/corvane/WD-Corvane.exe","log_file_path":null,)"
      R"("log_to_stderr":true,"log_level":null,"client":null,"client_metadata":["a=b","c"]})");
  // The optionals are filled only after the null check, so the round trip covers them with real
  // values.
  request.log_level = "DEBUG";
  request.log_file_path = "/tmp/l.log";
  request.client = "vscode";
  auto back = json::decode<StartRequest>(json::Node(start_request_to_json(request)));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->watchdog_path, request.watchdog_path);
  EXPECT_EQ(back->log_file_path, request.log_file_path);
  EXPECT_EQ(back->log_level, "DEBUG");
  EXPECT_EQ(back->client, "vscode");
  EXPECT_EQ(back->client_metadata, request.client_metadata);
}

TEST(StartRequestJson, ReadsObjectAndArrayFormsAndRefusesTheRest) {
  auto from = [](std::string_view text) { return json::decode_text<StartRequest>(text); };
  // Keys come out of order, the unknown key x is skipped and all three optional keys are absent.
  auto object = from(R"({"client_metadata": [], "x": 1, "log_to_stderr": false,
                          "watchdog_path": "/w"})");
  ASSERT_TRUE(object.has_value()) << object.error().text();
  EXPECT_FALSE(object->log_file_path.has_value());
  // Array form: the six values in field order, with null for the absent optionals.
  auto array = from(R"(["/w", null, false, "INFO", null, ["k=v"]])");
  ASSERT_TRUE(array.has_value()) << array.error().text();
  EXPECT_EQ(array->log_level, "INFO");
  // Three values are too few for the array form; the error counts all six fields.
  EXPECT_EQ(from(R"(["/w", null, false])").error().description(),
            "invalid length 3, expected struct StartRequest with 6 elements");
  // Both watchdog_path and log_to_stderr are present, so the missing required key reported is
  // client_metadata.
  EXPECT_EQ(from(R"({"watchdog_path": "/w", "log_to_stderr": false})").error().description(),
            "missing field `client_metadata`");
}

TEST(StartRequestJson, APathThatIsNotUtf8CannotBeWritten) {
  StartRequest request;
  request.watchdog_path = std::string("/opt/\xff/WD-Corvane.exe");
  EXPECT_FALSE(json::check_writable(start_request_to_json(request)).has_value());
}

TEST(StartLocalRoute, VersionZeroIsRefusedBeforeTheServerStarts) {
  // A default request with the real file system: had version 0 passed the route, a server would
  // start.
  auto reply =
      handle_start_local(mock_fs::SystemFileSystem(), 0, start_request_to_json(StartRequest{}));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().debug(),
            "RoutingError { status: UnknownVersion, body: "
            R"({"message":"No version 0 for route `StartLocal`"} })");
}

}  // namespace
}  // namespace orvel_endpoints::local
