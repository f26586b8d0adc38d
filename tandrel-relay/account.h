#pragma once
// The simulated WhatsApp account. Linked means the device store whatsapp.db exists. While
// not linked, a fresh one-time pairing code is armed and shown as qr.png; using that code
// (the pairing page's action, standing in for a phone scanning the QR code) links the
// account. Logging out deletes the device store and arms a new code.
#include <filesystem>
#include <mutex>
#include <string>

#include "sys/expected.h"

namespace account {

// The number the simulated phone is registered with: the user of the demo history.
inline constexpr char OWN_NUMBER[] = "4917612340000";

struct Account {
  std::filesystem::path store_dir;
  std::mutex mu;  // guards everything below
  bool linked = false;
  std::string code;    // the armed pairing code; empty while linked
  std::string qr_png;  // the PNG of `code`, as written to qr.png
};

struct Status {
  bool connected = false;
  bool logged_in = false;
};

std::filesystem::path device_store(const std::filesystem::path& store_dir);
std::filesystem::path qr_file(const std::filesystem::path& store_dir);

// Creates the device store, so that the account counts as linked from now on (for a
// store seeded with a history, as a linked phone would have left it).
sys::Expected<void> write_device_store(const std::filesystem::path& store_dir);

// Reads the link state from the store and, when not linked, arms a code and writes
// qr.png; when linked, removes a stale qr.png.
sys::Expected<void> start(Account& a);

Status status(Account& a);

// The armed code and its PNG, or empty texts while linked.
struct Pairing {
  std::string code;
  std::string qr_png;
};
Pairing pairing(Account& a);

// What a pairing attempt that did not fail came to. A wrong code is no failure: the page
// answers it as a stale code, while a failure is the bridge's own fault.
enum class PairResult { linked, wrong_code };

// Links the account when `code` is the armed code (compared in constant time); the code
// is used up once it links. Fails with the message of what could not be written.
sys::Expected<PairResult> pair(Account& a, const std::string& code);

// Deletes the device store and arms a new code with a new qr.png. Works whether or not
// the account was linked, so that a client can always get a fresh code.
sys::Expected<void> logout(Account& a);

// Follows changes made behind the bridge's back: a deleted device store re-arms pairing,
// a deleted qr.png is written again.
void reconcile(Account& a);

}  // namespace account
