// The store tools' bounds as a client meets them: a call that the budget shared by the
// running calls cannot serve answers with the same tool error as a call past its own limit,
// the one that asks for a narrower call.
#include "tools/store_tools.h"

#include <gtest/gtest.h>

#include "mcp/schema.h"
#include "store/read_budget.h"
#include "testing/error_of.h"
#include "testing/recorder.h"
#include "testing/test_store.h"

namespace tools {
namespace {

using mcp::json;

const std::string ALICE = "4915123456789@s.whatsapp.net";

TEST(StoreToolBounds, ACallTheSharedBudgetCannotServeAsksForANarrowerOne) {
  test_support::TempStore store;
  store.add_chat(ALICE, "Alice", "2024-05-01 10:00:00");
  store.add_message("m1", ALICE, ALICE, "hello there", "2024-05-01 10:00:00");
  test_support::Recorder rec;
  mcp::CallContext ctx{.sys = rec.sys()};
  const mcp::Tool tool = list_messages_tool();
  const json args = mcp::check_arguments(tool, json::object()).value();

  // Other calls hold all of the budget but a few bytes, less than one row.
  store::ReadBudget& shared = store::shared_read_budget();
  const std::size_t held = shared.total - 100;
  ASSERT_TRUE(shared.reserve(held));
  EXPECT_EQ(test_support::error_of<std::runtime_error>([&] { tool.handler(args, ctx); }),
            mcp::result_too_large_message());
  EXPECT_EQ(shared.in_use(), held);

  // Once they end, the same call answers.
  shared.release(held);
  mcp::Result answer = tool.handler(args, ctx);
  const auto* text = std::get_if<mcp::Text>(&answer);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(text->text.find("hello there"), std::string::npos);
  EXPECT_EQ(shared.in_use(), 0u);
  EXPECT_TRUE(rec.logs.empty());
}

}  // namespace
}  // namespace tools
