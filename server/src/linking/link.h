#pragma once
// The link and health operations: pairing by QR code, status with advice, unlinking, and
// restarting a bridge that stopped answering. Every outcome is a value, except a qr.png
// that vanishes or cannot be read after it was seen, which is thrown.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "ossvc/service.h"
#include "sys/expected.h"
#include "sys/sys.h"

namespace linking {

using json = nlohmann::ordered_json;

struct Probe {
  bool reachable = false;
  bool connected = false;
  bool logged_in = false;
};
json probe_json(const Probe& p);

// What a long wait reports and how it learns that nobody waits for it any more.
struct Waiting {
  std::function<void(int attempt, int attempts)> progress = [](int, int) {};
  std::function<bool()> cancelled = [] { return false; };
};

// One status request with `timeout` applied to connecting, each wait and the whole
// exchange: reachable with the body's flags, or all false on any failure.
Probe _probe_bridge(const sys::Sys& s, double timeout = 3.0);

inline constexpr int PAIR_ATTEMPTS = 30;
inline constexpr int RESTART_ATTEMPTS = 15;

inline constexpr std::size_t MAX_QR_BYTES = 16 * 1024 * 1024;

struct PairImage {
  std::string png;
  // For the simulated account, which no phone can scan: how to link it instead.
  std::string note;
};
// The QR code image, or a text saying why there is none.
sys::Expected<PairImage> pair_whatsapp(const sys::Sys& s, const Waiting& w = {});

json whatsapp_status(const sys::Sys& s, const ossvc::Backend& backend);
// The JSON Schema of what whatsapp_status returns.
json status_schema();

// How often the pairing view asks for the state, and how long it goes on asking before it
// stops, as pair_whatsapp stops waiting for a code. Every two seconds a re-armed code shows
// within a moment of appearing, for a status request and one small file read each time.
inline constexpr double PAIRING_POLL_SECONDS = 2.0;
inline constexpr double PAIRING_WAIT_SECONDS = PAIR_ATTEMPTS * 1.0;

// What the pairing view shows, from what pair_whatsapp reads, without waiting: one status
// request and qr.png. "state" is "linked", "waiting" (the bridge answers; "qr_png" is the
// current code in Base64, or null while there is none) or "bridge_down" (with whatsapp_status's
// "advice"). "simulated" and "pair_url" (or null) say whether the bridge's account is
// simulated and where its pairing page is. Never throws for a qr.png it cannot read: the view asks
// again.
json pairing_state(const sys::Sys& s, const ossvc::Backend& backend);

std::string unpair_whatsapp(const sys::Sys& s);

json restart_bridge(const sys::Sys& s, const ossvc::Backend& backend, bool force,
                    const Waiting& w = {});
// The JSON Schema of what restart_bridge returns, in each of its three outcomes: the members
// they share are required, the others optional.
json restart_schema();

}  // namespace linking
