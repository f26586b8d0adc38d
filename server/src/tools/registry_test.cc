// The tool table as the client reads it: every parameter described, and each description's
// parameter section written from the table and nowhere else.
#include "tools/registry.h"

#include <gtest/gtest.h>

#include "mcp/schema.h"
#include "ossvc/select.h"

namespace {

TEST(ToolTable, DescriptionsListEveryParameterFromTheTableInOrder) {
  const ossvc::Backend backend = ossvc::systemd_backend();
  for (const mcp::Tool& t : tools::tool_table({}, backend)) {
    const std::string text = mcp::tool_description(t);
    EXPECT_EQ(text.rfind(t.description, 0), 0u) << t.name << " opens with what it does";
    // A hand-written section left in a text would give a second heading or a line the
    // table does not know.
    const std::size_t heading = text.find("Parameters:");
    if (t.params.empty()) {
      EXPECT_EQ(heading, std::string::npos) << t.name;
      continue;
    }
    ASSERT_NE(heading, std::string::npos) << t.name;
    EXPECT_EQ(text.find("Parameters:", heading + 1), std::string::npos) << t.name;
    EXPECT_EQ(text.find("\n- ", 0), text.find("\n- ", heading)) << t.name;
    std::size_t at = heading;
    for (const mcp::Param& p : t.params) {
      EXPECT_FALSE(p.description.empty()) << t.name << " " << p.name;
      const std::size_t line = text.find("\n- " + p.name + ": " + p.description, at);
      ASSERT_NE(line, std::string::npos) << t.name << " lists " << p.name << " in table order";
      at = line + 1;
      const auto property = mcp::input_schema(t)["properties"][p.name];
      EXPECT_EQ(property["description"], mcp::schema_description(p)) << t.name << " " << p.name;
    }
    std::size_t lines = 0;
    for (std::size_t i = text.find("\n- "); i != std::string::npos; i = text.find("\n- ", i + 1))
      ++lines;
    EXPECT_EQ(lines, t.params.size()) << t.name << " has one line per parameter";
  }
}

}  // namespace
