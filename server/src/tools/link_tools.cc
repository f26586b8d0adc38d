#include "tools/link_tools.h"

#include "linking/link.h"

namespace tools {
namespace {

linking::Waiting waiting_for(mcp::CallContext& ctx, const std::string& what) {
  linking::Waiting w;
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
          "Link this computer to the user's WhatsApp account. Returns a QR code image to scan "
          "in the phone's WhatsApp app (Settings > Linked Devices > Link a Device), or a text "
          "when already linked. May take 30 seconds.",
      .params = {},
      .annotations = {.read_only = true, .destructive = {}, .idempotent = {}, .open_world = false},
      .handler = [](const mcp::json&, mcp::CallContext& ctx) -> mcp::Result {
        auto r = linking::pair_whatsapp(ctx.sys, waiting_for(ctx, "Waiting for the QR code"));
        if (r) return mcp::Image{r->png, r->note};
        return mcp::Text{r.error()};
      },
      .view = PAIRING_VIEW_URI,
  };
}

mcp::Tool pairing_state_tool(const ossvc::BackendChoice& backend) {
  return {
      .name = "pairing_state",
      .title = "WhatsApp pairing state",
      .description =
          "Give the pairing view the current QR code, or that the account is linked, or why the "
          "bridge cannot be reached; without waiting.",
      .params = {},
      .annotations = {.read_only = true, .destructive = {}, .idempotent = {}, .open_world = false},
      .handler = [backend](const mcp::json&, mcp::CallContext& ctx) -> mcp::Result {
        return mcp::Json{.value = linking::pairing_state(ctx.sys, backend()), .structured = true};
      },
      .view = PAIRING_VIEW_URI,
      .view_only = true,
  };
}

mcp::Tool whatsapp_status_tool(const ossvc::BackendChoice& backend) {
  return {
      .name = "whatsapp_status",
      .title = "WhatsApp link status",
      .description =
          "Report whether the WhatsApp bridge runs and whether this computer is linked, with "
          "advice on what to do next.",
      .params = {},
      .annotations = {.read_only = true, .destructive = {}, .idempotent = {}, .open_world = false},
      .handler = [backend](const mcp::json&, mcp::CallContext& ctx) -> mcp::Result {
        return mcp::Json{linking::to_json(linking::whatsapp_status(ctx.sys, backend()))};
      },
      .output = mcp::Output{.schema = linking::status_schema()},
  };
}

mcp::Tool unpair_whatsapp_tool() {
  return {
      .name = "unpair_whatsapp",
      .title = "Unlink WhatsApp",
      .description =
          "Log this computer out of WhatsApp. The extension stays installed; the bridge "
          "restarts and pair_whatsapp then offers a new QR code.",
      .params = {},
      .annotations = {.read_only = false,
                      .destructive = true,
                      .idempotent = true,
                      .open_world = true},
      .acts_on_account = true,
      .handler = [](const mcp::json&, mcp::CallContext& ctx) -> mcp::Result {
        return mcp::Text{linking::unpair_whatsapp(ctx.sys)};
      },
  };
}

mcp::Tool restart_bridge_tool(const ossvc::BackendChoice& backend) {
  return {
      .name = "restart_bridge",
      .title = "Restart the bridge",
      .description =
          "Troubleshoot and restart an unresponsive WhatsApp bridge: when whatsapp_status shows "
          "it unreachable while its service is loaded, or tool calls time out. Restarts its "
          "service "
          "and waits for it to answer. The link survives; this server process is not restarted.",
      .params = {{"force", mcp::ParamType::boolean, mcp::json(false),
                  "restart even when the bridge looks healthy"}},
      .annotations = {.read_only = false,
                      .destructive = false,
                      .idempotent = false,
                      .open_world = false},
      // Kept in read-only mode: it restarts the local service and changes nothing on the
      // account.
      .acts_on_account = false,
      .handler = [backend](const mcp::json& args, mcp::CallContext& ctx) -> mcp::Result {
        return mcp::Json{
            linking::restart_bridge(ctx.sys, backend(), args["force"].get<bool>(),
                                    waiting_for(ctx, "Waiting for the bridge to answer"))};
      },
      .output = mcp::Output{.schema = linking::restart_schema()},
  };
}

}  // namespace tools
