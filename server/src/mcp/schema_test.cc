#include "mcp/schema.h"

#include <gtest/gtest.h>

namespace {

using mcp::json;

mcp::Tool sample() {
  return {.name = "t",
          .title = "T",
          .description = "",
          .params = {{"name", mcp::ParamType::string, std::nullopt, "who"},
                     {"limit", mcp::ParamType::integer, json(20), ""},
                     {"flag", mcp::ParamType::boolean, json(true), ""},
                     {"query", mcp::ParamType::optional_string, json(nullptr), ""}},
          .annotations = {.read_only = false,
                          .destructive = false,
                          .idempotent = {},
                          .open_world = true},
          .handler = {}};
}

TEST(Schema, GeneratedFromParameters) {
  json s = mcp::input_schema(sample());
  // The parameter's text ("who") is the description's alone.
  EXPECT_EQ(s.dump(),
            R"({"type":"object","properties":{"name":{"type":"string"},)"
            R"("limit":{"type":"integer","default":20},"flag":{"type":"boolean","default":true},)"
            R"("query":{"type":["string","null"],"default":null}},"required":["name"]})");
}

TEST(Schema, AnnotationsLeaveOutTheHintsAHostAssumesWithoutThemButDestructiveness) {
  using A = mcp::Annotations;
  struct Case {
    A hints;
    const char* json;
  } cases[] = {
      {{.read_only = true, .destructive = {}, .idempotent = {}, .open_world = false},
       R"({"readOnlyHint":true,"openWorldHint":false})"},
      {{.read_only = false, .destructive = false, .idempotent = false, .open_world = true},
       R"({"readOnlyHint":false,"destructiveHint":false})"},
      {{.read_only = false, .destructive = true, .idempotent = true, .open_world = true},
       R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true})"},
      {{.read_only = true, .destructive = false, .idempotent = {}, .open_world = {}},
       R"({"readOnlyHint":true})"},
      {{.read_only = false, .destructive = false, .idempotent = false, .open_world = false},
       R"({"readOnlyHint":false,"destructiveHint":false,"openWorldHint":false})"},
      {{.read_only = false, .destructive = {}, .idempotent = {}, .open_world = {}},
       R"({"readOnlyHint":false})"},
  };
  mcp::Tool t = sample();
  for (const auto& c : cases) {
    t.annotations = c.hints;
    EXPECT_EQ(mcp::annotations_json(t, /*with_title=*/false).dump(), c.json);
  }
  EXPECT_EQ(mcp::annotations_json(sample(), /*with_title=*/true).dump(),
            R"({"title":"T","readOnlyHint":false,"destructiveHint":false})");
}

TEST(Schema, DescriptionWrittenFromTheParameters) {
  mcp::Tool t = sample();
  t.description = "Does a thing.";
  t.params = {{"name", mcp::ParamType::string, std::nullopt, "who it is for"},
              {"limit", mcp::ParamType::integer, json(20), "the most to give"},
              {"flag", mcp::ParamType::boolean, json(false), "whether to flag"},
              {"order", mcp::ParamType::string, json("name"), "how to sort"},
              {"query", mcp::ParamType::optional_string, json(nullptr), "text to match"}};
  t.returns = "Returns a list.";
  EXPECT_EQ(mcp::tool_description(t),
            "Does a thing. "
            "name: who it is for. "
            "limit: the most to give (default 20). "
            "flag: whether to flag (default false). "
            "order: how to sort (default \"name\"). "
            "query: text to match. "
            "Returns a list.");

  t.returns.clear();
  const std::string without_returns = mcp::tool_description(t);
  EXPECT_EQ(without_returns.substr(without_returns.rfind(". ") + 2), "query: text to match.");
  t.params.clear();
  EXPECT_EQ(mcp::tool_description(t), "Does a thing.");
  t.returns = "Returns a list.";
  EXPECT_EQ(mcp::tool_description(t), "Does a thing. Returns a list.");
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
    if (r) {
      EXPECT_EQ(r->dump(), c.filled_or_error) << c.args;
    } else {
      EXPECT_EQ(r.error(), c.filled_or_error) << c.args;
    }
  }
}

}  // namespace
