#pragma once
// The tools that act on the account through the bridge: sending and media download, and the
// two a confirmation view calls to send or drop the send it shows.
#include <memory>
#include <optional>
#include <string>

#include "mcp/tool.h"
#include "policy/send_tokens.h"
#include "policy/settings.h"

namespace tools {

inline constexpr char CONFIRM_SEND_VIEW_URI[] = "ui://whatsapp/confirm-send";

// The sends first apply the person's settings (allowed recipients, allowed folders,
// confirmation); a send they do not allow never reaches the bridge. Default settings
// allow everything. With confirmation on, a client that cannot be asked but renders views
// gets a send waiting in `tokens` for the person's click (without `tokens`, it is refused).
mcp::Tool send_message_tool(const policy::Settings& settings = {},
                            std::shared_ptr<policy::SendTokens> tokens = nullptr);
mcp::Tool send_file_tool(const policy::Settings& settings = {},
                         std::shared_ptr<policy::SendTokens> tokens = nullptr);
mcp::Tool send_audio_message_tool(const policy::Settings& settings = {},
                                  std::shared_ptr<policy::SendTokens> tokens = nullptr);
mcp::Tool download_media_tool();

// View-only. Sends what a token of `tokens` stands for, once, checked against `settings` as
// a send asked for now; the token is used up whatever the outcome.
mcp::Tool confirm_send_tool(const policy::Settings& settings,
                            std::shared_ptr<policy::SendTokens> tokens);
// View-only. Drops the send a token stands for.
mcp::Tool decline_send_tool(std::shared_ptr<policy::SendTokens> tokens);

// Nothing when the answer to a send's confirmation allows the send: only "accept" with the
// confirmation field true does. Otherwise why nothing was sent, in one sentence.
std::optional<std::string> confirmation_refusal(const mcp::ElicitReply& reply,
                                                double timeout_seconds);

}  // namespace tools
