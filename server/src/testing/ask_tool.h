#pragma once
// For the session tests: a tool that asks the client a question, and the answer of a call.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/session.h"

namespace test_support {

inline const char* status_name(mcp::ElicitReply::Status s) {
  using Status = mcp::ElicitReply::Status;
  switch (s) {
    case Status::answered:
      return "answered";
    case Status::error:
      return "error";
    case Status::unsupported:
      return "unsupported";
    case Status::closed:
      return "closed";
    case Status::cancelled:
      return "cancelled";
    case Status::timed_out:
      return "timed_out";
  }
  return "?";
}

// A tool "ask" that asks the question in its "text" argument and answers what came back:
// {"status": the reply's status by name, "result", "error"}. It also keeps the replies by
// question, for calls whose answer never reaches the client.
struct Asker {
  std::mutex mu;
  std::map<std::string, mcp::ElicitReply> replies;

  mcp::Tool tool() {
    return {.name = "ask",
            .title = "Ask",
            .description = "Asks.",
            .params = {{"text", mcp::ParamType::string, std::nullopt, ""}},
            .annotations = {},
            .handler = [this](const mcp::json& args, mcp::CallContext& ctx) -> mcp::Result {
              std::string text = args["text"].get<std::string>();
              mcp::ElicitReply r = ctx.elicit(text, mcp::json{{"type", "object"}});
              {
                std::lock_guard<std::mutex> lock(mu);
                replies[text] = r;
              }
              return mcp::Json{mcp::json{
                  {"status", status_name(r.status)}, {"result", r.result}, {"error", r.error}}};
            }};
  }
  std::optional<mcp::ElicitReply> reply(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = replies.find(text);
    if (it == replies.end()) return std::nullopt;
    return it->second;
  }
};

// What a tool answered, from the text of a tools/call result line.
inline mcp::json tool_answer(const mcp::json& line) {
  return mcp::json::parse(line["result"]["content"][0]["text"].get<std::string>());
}

}  // namespace test_support
