#include "tools/link_tools.h"

#include "app/link.h"
#include "ossvc/select.h"

namespace tools {
namespace {

app::Waiting waiting_for(mcp::CallContext& ctx, const std::string& what) {
  app::Waiting w;
  w.progress = [&ctx, what](int attempt, int attempts) {
    ctx.progress(
        attempt, attempts,
        what + " (attempt " + std::to_string(attempt) + " of " + std::to_string(attempts) + ")");
  };
  w.cancelled = ctx.cancelled;
  return w;
}

}  // namespace

mcp::Tool pair_whatsapp_tool() {
  return {
      .name = "pair_whatsapp",
      .title = "Link WhatsApp (QR code)",
      .description =
          "Link this computer to the user's WhatsApp account. Returns a QR code image for the "
          "user to scan with the WhatsApp app on their phone (Settings > Linked Devices > Link a "
          "Device). When the account is already linked, returns a text saying so instead. May "
          "wait up to about 30 seconds for the bridge to offer a QR code.",
      .params = {},
      .annotations = {.read_only = true, .destructive = {}, .idempotent = {}, .open_world = false},
      .handler = [](const mcp::json&, mcp::CallContext& ctx) -> mcp::Result {
        auto r = app::pair_whatsapp(ctx.sys, waiting_for(ctx, "Waiting for the QR code"));
        if (auto* img = std::get_if<app::PairImage>(&r)) return mcp::Image{img->png};
        return mcp::Text{std::get<std::string>(r)};
      },
  };
}

mcp::Tool whatsapp_status_tool() {
  return {
      .name = "whatsapp_status",
      .title = "WhatsApp link status",
      .description =
          "Report whether the WhatsApp bridge is running and whether this computer is linked to "
          "the user's WhatsApp account, with advice on what to do next.",
      .params = {},
      .annotations = {.read_only = true, .destructive = {}, .idempotent = {}, .open_world = false},
      .handler = [](const mcp::json&, mcp::CallContext& ctx) -> mcp::Result {
        return mcp::Json{app::whatsapp_status(ctx.sys, ossvc::backend())};
      },
  };
}

mcp::Tool unpair_whatsapp_tool() {
  return {
      .name = "unpair_whatsapp",
      .title = "Unlink WhatsApp",
      .description =
          "Log this computer out of the user's WhatsApp account. The extension stays installed; "
          "afterwards the bridge restarts and pair_whatsapp offers a new QR code to link again.",
      .params = {},
      .annotations = {.read_only = false,
                      .destructive = true,
                      .idempotent = true,
                      .open_world = true},
      .handler = [](const mcp::json&, mcp::CallContext& ctx) -> mcp::Result {
        return mcp::Text{app::unpair_whatsapp(ctx.sys)};
      },
  };
}

mcp::Tool restart_bridge_tool() {
  return {
      .name = "restart_bridge",
      .title = "Restart the WhatsApp bridge",
      .description =
          "Troubleshoot and restart an unresponsive WhatsApp bridge. Use it when whatsapp_status "
          "shows the bridge unreachable while its service is loaded, or when tool calls time "
          "out. Restarts the bridge's OS service (launchd on macOS, systemd on Linux) and waits "
          "up to about 15 seconds for the bridge to answer again. The WhatsApp link survives the "
          "restart, and this server process itself is not restarted.",
      .params = {{"force", mcp::ParamType::boolean, mcp::json(false),
                  "restart even when the bridge looks healthy"}},
      .annotations = {.read_only = false,
                      .destructive = false,
                      .idempotent = false,
                      .open_world = false},
      .handler = [](const mcp::json& args, mcp::CallContext& ctx) -> mcp::Result {
        return mcp::Json{app::restart_bridge(ctx.sys, ossvc::backend(), args["force"].get<bool>(),
                                             waiting_for(ctx, "Waiting for the bridge to answer"))};
      },
  };
}

}  // namespace tools
