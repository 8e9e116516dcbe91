/*
 * Checks how parse_request and json::decode<Request> read the request envelope: the object and
 * array forms, every kind name, the exact error texts with their positions, repeated keys and the
 * nesting limit. It also pins the exact line that reply_line writes and the debug text of a
 * RoutingError, so any change to key order, escaping or status names shows up here.
 */
#include "shared/request_chaining/request.h"

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "shared/request_chaining/reply.h"

namespace request_chaining {
namespace {

// Each text must give the same version, kind and body: members reordered, the array form, the kind
// as a one-key object holding null, and an unknown member whose nested content is skipped.
TEST(Request, ObjectAndArrayFormsReadAlike) {
  const char* forms[] = {
      R"({"version": 7, "kind": "IsEnabled", "body": {"a": [1]}})",
      R"({"body": {"a": [1]}, "kind": "IsEnabled", "version": 7})",
      R"([7, "IsEnabled", {"a": [1]}])",
      R"({"version": 7, "kind": {"IsEnabled": null}, "body": {"a": [1]}})",
      R"({"extra": {"deep": [null]}, "version": 7, "kind": "IsEnabled", "body": {"a": [1]}})",
  };
  for (const char* text : forms) {
    auto request = parse_request(text);
    ASSERT_TRUE(request) << text << ": " << request.error().text();
    EXPECT_EQ(request->version, 7u);
    EXPECT_EQ(request->kind, RequestKind::IsEnabled);
    EXPECT_EQ(json::write_compact(request->body), R"({"a":[1]})");
  }
}

// A Value built in memory goes through the same decoder; with no text behind it, the missing-field
// error carries no line and column.
TEST(Request, DecodesFromAValueByTheSameRules) {
  json::Value value = {{"kind", {{"GetLogs", nullptr}}}, {"version", 3}, {"body", {1, 2}}};
  auto request = json::decode<Request>(value);
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->kind, RequestKind::GetLogs);
  EXPECT_EQ(json::write_compact(request->body), "[1,2]");
  value.erase("body");
  EXPECT_EQ(json::decode<Request>(value).error().text(), "missing field `body`");
}

TEST(Request, ReadsEveryKindByItsExactName) {
  // Builds one line per name and checks that the kind's number equals the name's index, so the
  // names table must stay in enum order; a null body still counts as present.
  for (std::size_t i = 0; i < kRequestKindCount; ++i) {
    auto request = parse_request(R"({"version":1,"kind":")" + std::string(kRequestKindNames[i]) +
                                 R"(","body":null})");
    ASSERT_TRUE(request) << kRequestKindNames[i];
    EXPECT_EQ(static_cast<std::size_t>(request->kind), i);
    EXPECT_TRUE(request->body.is_null());
  }
}

TEST(Request, RefusesWhatIsNotAnEnvelope) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The position in each expected text is where the reader stood: the first text is 32 characters
  // long, so column 32 is its closing brace, where the missing body is noticed.
  const Case cases[] = {
      {R"({"version":1,"kind":"IsEnabled"})", "missing field `body` at line 1 column 32"},
      {R"({"kind":"IsEnabled","body":{}})", "missing field `version` at line 1 column 30"},
      {R"({"version":1,"kind":"isenabled","body":{}})",
       "unknown variant `isenabled`, expected one of `Unknown`, `FindCompletions`, `FireQuery`, "
       "`IsEnabled`, `LocalSettings`, `CloudSettings`, `LocalModelDownloadState`, "
       "`DownloadLocalModel`, `StartLocal`, `LocalModelRelatedData`, `GetLogs` at line 1 column "
       "31"},
      {R"({"version":1,"kind":3,"body":{}})",
       "invalid type: integer `3`, expected enum RequestKind at line 1 column 21"},
      {R"({"version":-1,"kind":"IsEnabled","body":{}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1.5,"kind":"IsEnabled","body":{}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
      {R"({"version":1.0,"kind":"IsEnabled","body":{}})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":4294967296,"kind":"IsEnabled","body":{}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":"1","kind":"IsEnabled","body":{}})",
       "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"([1,"IsEnabled"])",
       "invalid length 2, expected struct Request with 3 elements at line 1 column 15"},
      {R"([1,"IsEnabled",{},4])",
       "invalid length 4, expected struct Request with 3 elements at line 1 column 20"},
      {R"("IsEnabled")",
       "invalid type: string \"IsEnabled\", expected struct Request at line 1 column 11"},
      {R"({"version":1,"version":2,"kind":"IsEnabled","body":{}})",
       "duplicate field `version` at line 1 column 24"},
      {R"({"version":1,"kind":"IsEnabled","body":{}} {})",
       "trailing characters at line 1 column 44"},
  };
  // The refusals cover a lowercase name, an integer kind, a version that is negative, fractional
  // (even 1.0), a string or 4294967296 (one past the largest u32), arrays of 2 or 4 elements, a
  // bare string, a repeated member and text after the envelope.
  for (const auto& c : cases) {
    auto request = parse_request(c.text);
    ASSERT_FALSE(request) << c.text;
    EXPECT_EQ(request.error().text(), c.error) << c.text;
  }
  // The largest u32, 4294967295, is the edge that must still be accepted.
  auto max = parse_request(R"({"version":4294967295,"kind":"IsEnabled","body":{}})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->version, 4294967295u);
}

TEST(Request, AKeyGivenTwiceIsRefusedOnlyAsAMemberOfTheEnvelope) {
  // A skipped member may hold anything, repeated keys included.
  auto skipped = parse_request(
      R"({"extra":{"a":1,"a":2},"extra":3,"version":7,"kind":"IsEnabled","body":null})");
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(skipped->version, 7u);

  // The body reaches its route as written: the route's record decides.
  auto body = parse_request(R"({"version":7,"kind":"IsEnabled","body":{"a":1,"b":0,"a":2}})");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(json::write_compact(body->body), R"({"a":1,"b":0,"a":2})");
  struct Record {
    int a = 0;
  };
  Record record;
  // The route's own record read refuses the repeated key that the envelope let through.
  auto read = json::read_record(json::Node(body->body), "Record", {json::required("a", record.a)});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "duplicate field `a`");

  // Only the prefix is compared, because the column differs between the two texts.
  for (const char* text : {R"({"version":1,"kind":"IsEnabled","kind":"IsEnabled","body":{}})",
                           R"({"version":1,"kind":"IsEnabled","body":{},"body":{}})"}) {
    auto twice = parse_request(text);
    ASSERT_FALSE(twice) << text;
    EXPECT_EQ(twice.error().description().substr(0, 15), "duplicate field") << text;
  }
}

TEST(Request, NestingCountsTheEnvelopeAsTheFirstLevel) {
  // The envelope object is level one, so 126 brackets reach level 127, the limit; 127 brackets go
  // one level past it and are refused.
  auto body = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_request(R"({"version":1,"kind":"IsEnabled","body":)" + body(126) + "}"));
  auto deep = parse_request(R"({"version":1,"kind":"IsEnabled","body":)" + body(127) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().description(), "recursion limit exceeded");
}

TEST(ReplyLine, WritesTheFourMembersCompactly) {
  json::Value body = json::Value::object();
  body["text"] = "a\"b\\c\n\x01\xc3\xa9";
  body["n"] = {1, nullptr};
  EXPECT_EQ(reply_line(4294967295u, RequestKind::GetLogs, RoutingStatus::Success, body),
            "{\"version\":4294967295,\"kind\":\"GetLogs\",\"status\":\"Success\",\"body\":"
            "{\"text\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\",\"n\":[1,null]}}\n");
  EXPECT_EQ(reply_line(0, RequestKind::Unknown, RoutingStatus::BadRequest,
                       make_message_reply("Failed to parse json request")),
            "{\"version\":0,\"kind\":\"Unknown\",\"status\":\"BadRequest\",\"body\":"
            "{\"message\":\"Failed to parse json request\"}}\n");
}

TEST(RoutingError, DebugFormNamesStatusAndBody) {
  EXPECT_EQ(routing_error_with_message(RoutingStatus::UnknownVersion, "No").debug(),
            "RoutingError { status: UnknownVersion, body: {\"message\":\"No\"} }");
  // A null body prints as null, not as an empty object.
  EXPECT_EQ((RoutingError{RoutingStatus::BadRequestBody, nullptr}).debug(),
            "RoutingError { status: BadRequestBody, body: null }");
}

}  // namespace
}  // namespace request_chaining
