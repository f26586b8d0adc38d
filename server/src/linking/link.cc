/*
 * Turns the bridge's local HTTP status and logout answers, the qr.png in the store directory and a
 * service backend into the link and health tools' answers. Most operations start with one status
 * request through status_body; its parsed body feeds both the flags and simulated_of, and
 * advice_for then picks the text, so one state gets the same advice in whatsapp_status and
 * pairing_state. Only pair_whatsapp and restart_bridge wait. Each checks the caller's Waiting for
 * cancellation, reports progress and sleeps one second per attempt through Sys. The store
 * directory is re-read from the environment on every call.
 */
#include "linking/link.h"

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "bridge/http.h"
#include "bridge/truth.h"
#include "mcp/output.h"
#include "ossvc/process_definition.h"
#include "sys/digest.h"
#include "sys/files.h"

namespace linking {
namespace {

namespace fs = std::filesystem;

// The store directory as this process's environment names it now; unset means the
// working directory.
fs::path store_dir_now(const sys::Sys& s) {
  return fs::path(sys::env_or_empty(s, "WHATSAPP_DB_DIR"));
}

// GET status; the body parsed as JSON whatever the status code, or nothing on any failure.
std::optional<json> status_body(const sys::Sys& s, double timeout) {
  bridge::HttpOutcome out = bridge::request(s, bridge::Method::get, "status", std::nullopt,
                                            bridge::Limits::uniform(timeout));
  if (!out) return std::nullopt;
  // With false as the third argument, parsing returns a discarded value instead of throwing. A
  // body that is not JSON therefore counts as no answer rather than an exception.
  json body = json::parse(out->body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

// What the stand-in bridge says of itself: its account is simulated, and it is linked on its
// pairing page, whose address changes with every start. A real bridge says neither.
struct Simulated {
  bool simulated = false;
  std::string pair_url;  // empty when the bridge gave none in the expected form
};

Simulated simulated_of(const std::optional<json>& body) {
  Simulated sim;
  // No body, or a JSON array or scalar, leaves both members at their defaults. Callers then treat
  // the bridge as a real account with no pairing page.
  if (!body || !body->is_object()) return sim;
  sim.simulated = bridge::member_truthy(*body, "simulated");
  auto url = body->find("pair_url");
  // Shown to a person as where to go: only the loopback page of a bridge on this computer.
  if (url != body->end() && url->is_string() && url->get<std::string>().size() < 100 &&
      url->get<std::string>().starts_with("http://127.0.0.1:")) {
    sim.pair_url = url->get<std::string>();
  }
  return sim;
}

// An empty pair_url falls back to a phrase pointing at bridge.log, so the advice always names
// somewhere to go.
std::string pairing_page(const Simulated& sim) {
  return sim.pair_url.empty() ? "the bridge's pairing page (its address is in bridge.log)"
                              : sim.pair_url;
}

// How a person links the simulated account, said wherever a real account would be scanned.
std::string simulated_steps(const Simulated& sim) {
  return "This is a simulated account: no phone can scan its QR code. To link it, open " +
         pairing_page(sim) + " in a browser on this computer and press \"Link this computer\".";
}

// Checks run in priority order and the first match wins: a login first, then an answering bridge,
// and only for a silent bridge the service manager and loaded state. Example: a silent bridge with
// manager "process" and nothing loaded gets the plain-process text. The same with "systemd" falls
// through to the starting text.
std::string advice_for(bool logged_in, bool reachable, bool service_loaded,
                       const std::string& manager, const Simulated& sim = {}) {
  if (logged_in && sim.simulated) {
    return "The simulated account is linked and ready. Nothing sent from it is delivered; "
           "chats imported from exports can be read but not written to.";
  }
  if (logged_in) return "WhatsApp is linked and ready.";
  if (reachable && sim.simulated)
    return "The simulated account is not linked. " + simulated_steps(sim);
  if (reachable) return "WhatsApp needs re-pairing \u2014 run pair_whatsapp and scan the QR.";
  // With this backend and service_loaded true, this branch is skipped and the wedged text below
  // applies.
  if (manager == ossvc::PROCESS_MANAGER && !service_loaded) {
    return "The bridge runs as a plain process here (the user's systemd instance does not "
           "answer) and is not running \u2014 run restart_bridge to start it; if it does not "
           "answer then, read bridge.log in the application data directory.";
  }
  if (service_loaded) {
    return "Bridge service is loaded but not responding \u2014 it may be wedged. Run "
           "restart_bridge, then whatsapp_status.";
  }
  return "Bridge is starting or re-arming a QR \u2014 wait a few seconds, then run pair_whatsapp.";
}

}  // namespace

json probe_json(const Probe& p) {
  json j = json::object();
  j["reachable"] = p.reachable;
  j["connected"] = p.connected;
  j["logged_in"] = p.logged_in;
  return j;
}

// A body that parses but is no object counts as unreachable here, unlike in whatsapp_status, so
// restart_bridge restarts a bridge answering "[]". The flags go through member_truthy: 1 or "yes"
// read as true, 0, "" or null as false.
Probe _probe_bridge(const sys::Sys& s, double timeout) {
  auto body = status_body(s, timeout);
  if (!body || !body->is_object()) return {};
  return {true, bridge::member_truthy(*body, "connected"),
          bridge::member_truthy(*body, "logged_in")};
}

// One status request at the start decides both the already-linked refusal and the simulated note.
// The bridge is not asked again while waiting. A bridge that is down does not stop the wait:
// nothing counts as linked, so all attempts still watch for qr.png.
sys::Expected<PairImage> pair_whatsapp(const sys::Sys& s, const Waiting& w) {
  auto body = status_body(s, 3.0);
  const Simulated sim = simulated_of(body);
  if (body && bridge::member_truthy(*body, "logged_in")) {
    return sys::Unexpected{sim.simulated
                               ? "The simulated account is already linked and connected. "
                                 "Nothing to do."
                               : "WhatsApp is already linked and connected. Nothing to do."};
  }
  const fs::path qr = store_dir_now(s) / "qr.png";
  // Each attempt checks cancellation, reports progress, looks for the file and only then sleeps. A
  // file written during the n-th sleep is therefore returned at attempt n+1, and a full wait is 30
  // one-second sleeps. A cancellation ends with the same "no QR code" text as a timeout.
  for (int attempt = 1; attempt <= PAIR_ATTEMPTS; ++attempt) {
    if (w.cancelled()) break;
    w.progress(attempt, PAIR_ATTEMPTS);
    // With an error_code, exists returns false instead of throwing when the path cannot be
    // checked, and the loop treats that as no file yet.
    std::error_code ec;
    // The image is a few kilobytes; a file far larger is not one the bridge wrote.
    if (fs::exists(qr, ec)) {
      auto image = sys::read_file(qr, MAX_QR_BYTES);
      // The note is filled only for the simulated account; a real bridge's image comes with an
      // empty note.
      if (image) return PairImage{std::move(*image), sim.simulated ? simulated_steps(sim) : ""};
      // The tool's failure opens with a capital, as every other text it answers with.
      std::string why = image.error();
      // The cast through unsigned char keeps toupper's argument in range for bytes above 127.
      why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
      // A file that was seen but could not be read is thrown, not returned. This keeps it apart
      // from the expected "no code yet" text, which tells the user to try again.
      throw std::runtime_error(why);
    }
    s.sleep(1.0);
  }
  return sys::Unexpected{
      "No QR code is available yet \u2014 the bridge may still be starting. Wait a few seconds "
      "and run pair_whatsapp again."};
}

// Every key is assigned once, in a fixed order, before the request. The ordered_json output
// therefore has the same keys in the same order whatever the bridge answers, and later steps only
// overwrite values.
json whatsapp_status(const sys::Sys& s, const ossvc::Backend& backend) {
  std::error_code ec;
  json st = json::object();
  st["store_present"] = fs::exists(store_dir_now(s) / "whatsapp.db", ec);
  st["service_manager"] = backend.MANAGER;
  st["service_loaded"] = backend.service_loaded(s);
  st["bridge_reachable"] = false;
  st["connected"] = false;
  st["logged_in"] = false;
  st["needs_pairing"] = true;
  st["advice"] = "";
  auto body = status_body(s, 3.0);
  if (body) {
    // A body that parses but is no object still shows a bridge that answers.
    st["bridge_reachable"] = true;
    if (body->is_object()) {
      st["connected"] = bridge::member_truthy(*body, "connected");
      st["logged_in"] = bridge::member_truthy(*body, "logged_in");
      // needs_pairing follows logged_in only for an object body. For a bridge that answers with
      // something else it stays true, as for a bridge that is down.
      st["needs_pairing"] = !st["logged_in"].get<bool>();
    }
  }
  // The advice is built from the values just stored, so it matches the reported flags. Example:
  // {"connected":true,"logged_in":false} with systemd loaded gives reachable true and logged_in
  // false, hence the re-pairing text.
  st["advice"] = advice_for(st["logged_in"].get<bool>(), st["bridge_reachable"].get<bool>(),
                            st["service_loaded"].get<bool>(), backend.MANAGER, simulated_of(body));
  return st;
}

// Answers the pairing view without sleeping: at most one status request and one read of qr.png.
// All keys are set up front, so every outcome has the same members, with null where a value is
// absent.
json pairing_state(const sys::Sys& s, const ossvc::Backend& backend) {
  json r = json::object();
  r["state"] = "waiting";
  r["qr_png"] = nullptr;
  r["number"] = nullptr;
  r["advice"] = nullptr;
  r["simulated"] = false;
  r["pair_url"] = nullptr;
  r["poll_seconds"] = PAIRING_POLL_SECONDS;
  r["wait_seconds"] = PAIRING_WAIT_SECONDS;
  auto body = status_body(s, 3.0);
  if (!body) {
    r["state"] = "bridge_down";
    // No body means no simulated information, so the real-account default applies. The text
    // matches what whatsapp_status gives for a bridge that does not answer.
    r["advice"] = advice_for(false, false, backend.service_loaded(s), backend.MANAGER);
    return r;
  }
  const Simulated sim = simulated_of(body);
  r["simulated"] = sim.simulated;
  if (!sim.pair_url.empty()) r["pair_url"] = sim.pair_url;
  // A body that is not an object answers but cannot be linked, so it falls through to "waiting".
  if (body->is_object() && bridge::member_truthy(*body, "logged_in")) {
    r["state"] = "linked";
    // The number is copied only when it is a non-empty string; anything else leaves null.
    if (auto n = body->find("number"); n != body->end() && n->is_string() && !n->empty()) {
      r["number"] = *n;
    }
    // Returning before qr.png is read means a leftover code file is never shown once linked.
    return r;
  }
  const fs::path qr = store_dir_now(s) / "qr.png";
  std::error_code ec;
  // A missing file, an unreadable one or a directory in its place all leave qr_png null here,
  // where pair_whatsapp throws for the unreadable case.
  if (fs::exists(qr, ec)) {
    // A code being rewritten as it is read shows on the next poll.
    if (auto image = sys::read_file(qr, MAX_QR_BYTES)) r["qr_png"] = sys::base64(*image);
  }
  return r;
}

// Sends one POST to logout with a ten-second limit, and each outcome is a text. A transport
// failure carries the request's own error. A status below 400 counts as success whatever the body
// says. Anything else passes the body through quoted_body.
std::string unpair_whatsapp(const sys::Sys& s) {
  bridge::HttpOutcome out = bridge::request(s, bridge::Method::post, "logout", std::nullopt,
                                            bridge::Limits::uniform(10.0));
  if (!out) return "Bridge not reachable: " + out.error();
  if (out->status < 400) return "Unlinked. Run pair_whatsapp to link a device again.";
  return "Logout failed: " + bridge::quoted_body(out->body);
}

json restart_bridge(const sys::Sys& s, const ossvc::Backend& backend, bool force,
                    const Waiting& w) {
  // The probe and the loaded state are taken before any action and reported as they were, even in
  // the "none" answer.
  const Probe before = _probe_bridge(s, 3.0);
  const bool loaded = backend.service_loaded(s);
  // force only matters for a reachable bridge; an unreachable one is always restarted.
  if (before.reachable && !force) {
    json r = json::object();
    r["action"] = "none";
    r["healthy"] = true;
    r["service_loaded"] = loaded;
    r["reachable"] = before.reachable;
    r["connected"] = before.connected;
    r["logged_in"] = before.logged_in;
    r["advice"] =
        "Bridge is responsive \u2014 no restart needed. Pass force=true to bounce it anyway.";
    return r;
  }
  // A backend that cannot reload throws. The failure becomes an answer, service_loaded is asked
  // again after the attempt, and no wait follows.
  try {
    backend.reload_service(s);
  } catch (const std::exception& e) {
    json r = json::object();
    r["action"] = "restart_failed";
    r["error"] = e.what();
    r["service_loaded"] = backend.service_loaded(s);
    r["advice"] = "Could not restart the service \u2014 the extension may need reinstalling.";
    return r;
  }
  // Stays all false if cancellation stops the loop before any probe, so "recovered" is false then.
  Probe after;
  // The sleep comes before each probe, so even a forced restart of a healthy bridge waits one
  // second. The loop stops at the first reachable probe or after 15 sleeps.
  for (int attempt = 1; attempt <= RESTART_ATTEMPTS; ++attempt) {
    if (w.cancelled()) break;
    w.progress(attempt, RESTART_ATTEMPTS);
    s.sleep(1.0);
    after = _probe_bridge(s, 3.0);
    if (after.reachable) break;
  }
  json r = json::object();
  r["action"] = "restarted";
  r["service_loaded"] = backend.service_loaded(s);
  r["recovered"] = after.reachable;
  r["before"] = probe_json(before);
  r["after"] = probe_json(after);
  r["advice"] = after.reachable
                    ? "Bridge restarted and is responding again."
                    : "Restarted the service but it is not answering yet \u2014 wait a few seconds "
                      "and run whatsapp_status; reinstall if it persists.";
  return r;
}

namespace {

// A boolean member for the object schemas below, required unless optional is true.
mcp::Field flag(const char* name, bool optional = false) {
  return {.name = name, .schema = mcp::type_schema("boolean"), .optional = optional};
}

}  // namespace

// Lists the keys whatsapp_status sets, each required, in the order it sets them.
json status_schema() {
  return mcp::object_schema({
      flag("store_present"),
      {.name = "service_manager", .schema = mcp::type_schema("string")},
      flag("service_loaded"),
      flag("bridge_reachable"),
      flag("connected"),
      flag("logged_in"),
      flag("needs_pairing"),
      {.name = "advice", .schema = mcp::type_schema("string")},
  });
}

json restart_schema() {
  json action = mcp::type_schema("string");
  action["enum"] = json::array({"none", "restart_failed", "restarted"});
  // The probe's record once, under $defs, for "before" and "after".
  const json probe = {{"$ref", "#/$defs/probe"}};
  // Only action, service_loaded and advice appear in all three of restart_bridge's answers, so
  // only they are required.
  json schema = mcp::object_schema({
      {.name = "action", .schema = action},
      flag("healthy", true),
      flag("service_loaded"),
      flag("reachable", true),
      flag("connected", true),
      flag("logged_in", true),
      {.name = "error", .schema = mcp::type_schema("string"), .optional = true},
      flag("recovered", true),
      {.name = "before", .schema = probe, .optional = true},
      {.name = "after", .schema = probe, .optional = true},
      {.name = "advice", .schema = mcp::type_schema("string")},
  });
  // $defs is added after object_schema has built the object, so the "#/$defs/probe" references
  // above resolve within this same schema.
  schema["$defs"] = {
      {"probe", mcp::object_schema({flag("reachable"), flag("connected"), flag("logged_in")})}};
  return schema;
}

}  // namespace linking
