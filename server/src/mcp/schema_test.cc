#include "mcp/schema.h"

#include <gtest/gtest.h>

namespace {

using mcp::json;

mcp::Tool sample() {
  return {.name = "t",
          .title = "T",
          .description = "",
          .params = {{"name", mcp::ParamType::String, std::nullopt, "who"},
                     {"limit", mcp::ParamType::Integer, json(20), ""},
                     {"flag", mcp::ParamType::Boolean, json(true), ""},
                     {"query", mcp::ParamType::OptionalString, json(nullptr), ""}},
          .annotations = {.read_only = false,
                          .destructive = false,
                          .idempotent = {},
                          .open_world = true},
          .handler = {}};
}

TEST(Schema, GeneratedFromParameters) {
  json s = mcp::input_schema(sample());
  EXPECT_EQ(s.dump(),
            R"({"type":"object","properties":{"name":{"type":"string","description":"who"},)"
            R"("limit":{"type":"integer","default":20},"flag":{"type":"boolean","default":true},)"
            R"("query":{"type":["string","null"],"default":null}},"required":["name"]})");
  EXPECT_EQ(mcp::annotations_json(sample()).dump(),
            R"({"title":"T","readOnlyHint":false,"destructiveHint":false,"openWorldHint":true})");
}

TEST(Schema, NoParametersMeansNoRequiredList) {
  mcp::Tool t = sample();
  t.params.clear();
  EXPECT_EQ(mcp::input_schema(t).dump(), R"({"type":"object","properties":{}})");
}

TEST(Schema, ArgumentsAreCheckedAndDefaultsFilled) {
  struct Case {
    const char* args;
    const char* filled_or_error;
  } cases[] = {
      {R"({"name":"a"})", R"({"name":"a","limit":20,"flag":true,"query":null})"},
      {R"({"name":"a","limit":5.0,"query":"q","other":[1]})",
       R"({"name":"a","limit":5,"flag":true,"query":"q"})"},
      {R"({"name":"a","limit":null,"flag":null})",
       R"({"name":"a","limit":20,"flag":true,"query":null})"},
      {"null", "Missing required parameter 'name' (expected a string)"},
      {R"({"name":null})", "Parameter 'name' must be a string, got null"},
      {R"({"name":7})", "Parameter 'name' must be a string, got an integer"},
      {R"({"name":"a","limit":"5"})", "Parameter 'limit' must be an integer, got a string"},
      {R"({"name":"a","limit":2.5})", "Parameter 'limit' must be an integer, got a number"},
      {R"({"name":"a","flag":1})", "Parameter 'flag' must be a boolean, got an integer"},
      {R"({"name":"a","query":false})",
       "Parameter 'query' must be a string or null, got a boolean"},
      {R"([1])", "Arguments of t must be a JSON object, got an array"},
  };
  for (const auto& c : cases) {
    auto r = mcp::check_arguments(sample(), json::parse(c.args));
    if (auto* filled = std::get_if<json>(&r)) {
      EXPECT_EQ(filled->dump(), c.filled_or_error) << c.args;
    } else {
      EXPECT_EQ(std::get<std::string>(r), c.filled_or_error) << c.args;
    }
  }
}

}  // namespace
