// Structured output: the check of a value against an output schema, a result's structured
// part beside its text, and which revisions see either.
#include "mcp/output.h"

#include <gtest/gtest.h>

#include <map>

#include "mcp/session.h"
#include "testing/test_session.h"

namespace {

using mcp::json;

// A record schema that uses each field option: id and flag are plain required members, name is
// required but may be null, and note may be left out. The cases below lean on each of these.
const json ENTRY = mcp::object_schema({
    {.name = "id", .schema = mcp::type_schema("string")},
    {.name = "name", .schema = mcp::type_schema("string"), .nullable = true},
    {.name = "flag", .schema = mcp::type_schema("integer")},
    {.name = "note", .schema = mcp::type_schema("string"), .optional = true},
});

// Each case checks the exact message, so any change to the path format, the article wording or the
// order of checks shows up here.
TEST(OutputSchema, MismatchesNameThePlaceAndTheKinds) {
  // The schema a list tool gives: an object whose only member "entries" is an array of ENTRY
  // records. Unknown members are refused at both levels because both levels have properties.
  const json listed = mcp::wrapped_output("entries", mcp::array_schema(ENTRY)).schema;
  struct {
    const char* name;
    json value;
    const char* mismatch;  // nullptr: it fits
  } cases[] = {
      {"fits", json::parse(R"({"entries":[{"id":"a","name":null,"flag":1}]})"), nullptr},
      {"optional member given",
       json::parse(R"({"entries":[{"id":"a","name":"A","flag":0,"note":"n"}]})"), nullptr},
      {"empty list", json::parse(R"({"entries":[]})"), nullptr},
      {"null where not nullable", json::parse(R"({"entries":null})"),
       "/entries: expected an array, got null"},
      {"flag stored as text", json::parse(R"({"entries":[{"id":"a","name":null,"flag":"1"}]})"),
       "/entries/0/flag: expected an integer, got a string"},
      {"flag stored as real", json::parse(R"({"entries":[{"id":"a","name":null,"flag":1.5}]})"),
       "/entries/0/flag: expected an integer, got a number"},
      {"nullable given a number", json::parse(R"({"entries":[{"id":"a","name":7,"flag":1}]})"),
       "/entries/0/name: expected a string or null, got an integer"},
      {"required member missing", json::parse(R"({"entries":[{"id":"a","flag":1}]})"),
       "/entries/0: lacks the member \"name\""},
      {"unknown member", json::parse(R"({"entries":[],"more":true})"),
       "/: has the member \"more\", which the schema does not know"},
      {"unknown member of a record",
       json::parse(R"({"entries":[{"id":"a","name":null,"flag":1,"extra":0}]})"),
       "/entries/0: has the member \"extra\", which the schema does not know"},
      {"root not an object", json::array(), "/: expected an object, got an array"},
  };
  for (const auto& c : cases) {
    auto why = mcp::schema_mismatch(listed, c.value);
    if (c.mismatch) {
      // value_or("(fits)") turns an unexpected fit into a readable inequality instead of an access
      // to an empty optional.
      EXPECT_EQ(why.value_or("(fits)"), c.mismatch) << c.name;
    } else {
      EXPECT_EQ(why, std::nullopt) << c.name;
    }
  }
  // The same list, but its items are a $ref into $defs. This checks that references resolve
  // against the root schema passed down through the recursion; $defs is added after the schema is
  // built.
  json shared =
      mcp::wrapped_output("entries", mcp::array_schema({{"$ref", "#/$defs/entry"}})).schema;
  shared["$defs"] = {{"entry", ENTRY}};
  EXPECT_EQ(
      mcp::schema_mismatch(shared, json::parse(R"({"entries":[{"id":"a","name":null,"flag":1}]})")),
      std::nullopt);
  // A boolean where an integer is wanted is reported with the full path through the referring
  // list, so the path is kept across the $ref hop.
  EXPECT_EQ(mcp::schema_mismatch(shared,
                                 json::parse(R"({"entries":[{"id":"a","name":null,"flag":true}]})"))
                .value_or(""),
            "/entries/0/flag: expected an integer, got a boolean");
  // enum is laid on top of a type schema, so both checks apply, type first.
  json action = mcp::type_schema("string");
  action["enum"] = json::array({"none", "restarted"});
  const json with_enum = mcp::object_schema({{.name = "action", .schema = action}});
  EXPECT_EQ(mcp::schema_mismatch(with_enum, json{{"action", "restarted"}}), std::nullopt);
  // The message prints the enum list with dump(), so its entries appear as compact JSON.
  EXPECT_EQ(mcp::schema_mismatch(with_enum, json{{"action", "gone"}}).value_or(""),
            R"(/action: expected one of ["none","restarted"], got "gone")");
}

// Each case pairs a result with an output and checks both the text item and the structuredContent
// that tool_result_json writes.
TEST(ToolResult, StructuredPartHoldsTheTextsDataUnderItsMember) {
  // An output with no member: the record itself becomes the structured part, as the first case
  // expects.
  const mcp::Output record{.schema = ENTRY};
  const mcp::Output listed = mcp::wrapped_output("entries", mcp::array_schema(ENTRY));
  // nullable lets a Nothing result become {"entry": null} instead of a value that breaks the
  // schema.
  const mcp::Output maybe = mcp::wrapped_output("entry", ENTRY, /*nullable=*/true);
  // The non-ASCII name checks that text survives; the last check expects it unescaped in the text
  // item.
  const json a = json::parse(R"({"id":"a","name":"Ä","flag":1})");
  struct {
    const char* name;
    mcp::Result result;
    const mcp::Output* output;
    json text;        // null: no text item
    json structured;  // null: no structured part
  } cases[] = {
      {"record as the root", mcp::Json{a}, &record, a, a},
      {"list under its member", mcp::Json{json::array({a})}, &listed, json::array({a}),
       json{{"entries", json::array({a})}}},
      {"record that may be nothing", mcp::Json{a}, &maybe, a, json{{"entry", a}}},
      {"nothing is the member set to null", mcp::Nothing{}, &maybe, nullptr,
       json{{"entry", nullptr}}},
      {"without an output, text alone", mcp::Json{a}, nullptr, a, nullptr},
      {"a text result has no structured part", mcp::Text{"plain"}, &record, "plain", nullptr},
  };
  for (const auto& c : cases) {
    json r = mcp::tool_result_json(c.result, c.output);
    // Every result here either fits its schema or has none, so none may be flagged as an error.
    EXPECT_FALSE(r.contains("isError")) << c.name;
    if (c.text.is_null()) {
      // A Nothing result gives an empty content array, not a missing one.
      EXPECT_EQ(r["content"], json::array()) << c.name;
    } else {
      ASSERT_EQ(r["content"].size(), 1u) << c.name;
      const std::string text = r["content"][0]["text"].get<std::string>();
      // Text results are compared as strings, while JSON results are parsed back, so spacing and
      // member order do not matter here; only the check after the loop pins those.
      EXPECT_EQ(c.text.is_string() ? json(text) : json::parse(text), c.text) << c.name;
      // Compact: no line breaks, no indentation.
      EXPECT_EQ(text.find('\n'), std::string::npos) << c.name;
    }
    // value() with a null default makes a missing structuredContent compare equal to a null
    // expectation.
    EXPECT_EQ(r.value("structuredContent", json()), c.structured) << c.name;
  }
  // Pins the exact text: compact, members in the order parsed, and the non-ASCII letter unescaped.
  EXPECT_EQ(mcp::tool_result_json(mcp::Json{a}, nullptr)["content"][0]["text"],
            R"({"id":"a","name":"Ä","flag":1})");
}

// A value that breaks the schema is not dropped: the result becomes an error whose text gives
// schema_mismatch's message and then the value as compact JSON.
TEST(ToolResult, ValueOutsideTheSchemaIsAnErrorCarryingTheText) {
  const mcp::Output send{.schema = mcp::object_schema({
                             {.name = "success", .schema = mcp::type_schema("boolean")},
                             {.name = "message", .schema = mcp::type_schema("string")},
                         })};
  json r = mcp::tool_result_json(mcp::Json{json::parse(R"({"success":"yes","message":"queued"})")},
                                 &send);
  EXPECT_EQ(r["isError"], true);
  // structuredContent is withheld, so a client never receives a part that contradicts the declared
  // schema.
  EXPECT_FALSE(r.contains("structuredContent"));
  EXPECT_EQ(r["content"][0]["text"],
            "The result does not fit this tool's output schema (/success: expected a boolean, "
            "got a string). The result as text: {\"success\":\"yes\",\"message\":\"queued\"}");
}

// A tool with no parameters whose handler always returns the same one-record list, wrapped under
// "entries"; the session test calls it.
mcp::Tool entries_tool() {
  return {.name = "entries",
          .title = "Entries",
          .description = "Lists entries.",
          .params = {},
          .handler = [](const json&, mcp::CallContext&) -> mcp::Result {
            return mcp::Json{json::parse(R"([{"id":"a","name":null,"flag":0}])")};
          },
          .output = mcp::wrapped_output("entries", mcp::array_schema(ENTRY))};
}

// One session per case: the revision is the session's, settled by initialize.
TEST(Session, StructuredOutputFromTheRevisionThatHasIt) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"entries"}})";
  // Requests of the "modern" case carry the version, client info and capabilities in _meta on each
  // request instead of in an initialize exchange.
  const std::string modern_meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},)"
      R"("io.modelcontextprotocol/clientCapabilities":{}})";
  struct {
    const char* version;  // nullptr: no initialize; "modern": requests of 2026-07-28
    // Whether that revision must see outputSchema in tools/list and structuredContent in call
    // results.
    bool structured;
  } cases[] = {{"2025-11-25", true},  {"2025-06-18", true},  {"2025-03-26", false},
               {"2024-11-05", false}, {"2024-10-07", false}, {nullptr, true},
               {"modern", true}};
  for (const auto& c : cases) {
    const std::string name = c.version ? c.version : "no initialize";
    // A fresh harness is made for each case, since the negotiated revision stays with the session.
    test_support::SessionHarness h({entries_tool()});
    // Two replies are expected, for tools/list and tools/call, plus one for initialize when it is
    // sent.
    std::size_t expected = 2;
    if (c.version && name == "modern") {
      h.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + modern_meta + "}}");
      h.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"entries",)" +
             modern_meta + "}}");
    } else {
      if (c.version) {
        h.send(
            std::string(
                R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")") +
            c.version + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
        ++expected;
      }
      h.send(list);
      h.send(call);
    }
    std::map<int, json> by_id;
    // Replies are keyed by id (0 initialize, 1 list, 2 call), so the test does not depend on their
    // arrival order.
    for (auto& m : h.wait_for(expected)) by_id[m["id"].get<int>()] = m["result"];
    ASSERT_EQ(by_id.size(), expected) << name;
    // The server must accept the requested revision; otherwise the structured flag would be
    // checked against a different revision.
    if (c.version && name != "modern") ASSERT_EQ(by_id[0]["protocolVersion"], c.version);
    const json& tool = by_id[1]["tools"][0];
    const json& result = by_id[2];
    // The text item is the same in every revision; only the structured parts differ.
    EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()),
              json::parse(R"([{"id":"a","name":null,"flag":0}])"))
        << name;
    if (c.structured) {
      // The listed outputSchema must be exactly the schema the tool declares.
      EXPECT_EQ(tool["outputSchema"], entries_tool().output->schema) << name;
      EXPECT_EQ(result["structuredContent"],
                json::parse(R"({"entries":[{"id":"a","name":null,"flag":0}]})"))
          << name;
    } else {
      EXPECT_FALSE(tool.contains("outputSchema")) << name;
      EXPECT_FALSE(result.contains("structuredContent")) << name;
    }
  }
}

}  // namespace
