#include "tandrel-relay/account.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "jid/jid.h"
#include "sys/files.h"
#include "tandrel-relay/event_log.h"
#include "tandrel-relay/qr_png.h"
#include "tandrel-relay/secrets.h"
#include "tandrel-relay/store_db.h"

namespace account {
namespace {

namespace fs = std::filesystem;

// 128 bits: a code cannot be guessed in the time a person takes to scan it.
constexpr size_t CODE_BYTES = 16;

}  // namespace

sys::Expected<void> write_device_store(const fs::path& store_dir) {
  // Built under a temporary name and renamed, so whatsapp.db exists only when complete.
  fs::path target = device_store(store_dir);
  fs::path tmp = store_dir / (".whatsapp.db." + secrets::random_hex(6));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string error;
  if (rc == SQLITE_OK) {
    char* msg = nullptr;
    if (sqlite3_exec(db,
                     "CREATE TABLE device (jid TEXT NOT NULL, platform TEXT, "
                     "paired_at TEXT NOT NULL)",
                     nullptr, nullptr, &msg) != SQLITE_OK) {
      error = msg ? msg : "cannot write the device store";
    }
    sqlite3_free(msg);
    sqlite3_stmt* st = nullptr;
    if (error.empty() && sqlite3_prepare_v2(db, "INSERT INTO device VALUES (?1, 'tandrel', ?2)", -1,
                                            &st, nullptr) == SQLITE_OK) {
      std::string own_jid = jid::user_jid(OWN_NUMBER);
      std::string now = store_db::now_timestamp(store_dir);
      sqlite3_bind_text(st, 1, own_jid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, now.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) error = sqlite3_errmsg(db);
    } else if (error.empty()) {
      error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
  } else {
    error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  }
  sqlite3_close_v2(db);
  if (error.empty() && ::chmod(tmp.c_str(), 0600) != 0) {
    error = sys::errno_message("cannot set the mode of " + tmp.string(), errno);
  }
  if (error.empty() && ::rename(tmp.c_str(), target.c_str()) != 0) {
    error = sys::errno_message("cannot rename " + tmp.string() + " to " + target.string(), errno);
  }
  if (!error.empty()) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return sys::Unexpected{error};
  }
  return {};
}

namespace {

void remove_device_store(const fs::path& store_dir) {
  std::error_code ec;
  fs::path db = device_store(store_dir);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::remove(db.string() + suffix, ec);
  }
}

void remove_qr(const fs::path& store_dir) {
  std::error_code ec;
  fs::remove(qr_file(store_dir), ec);
}

// Arms a new code; the caller holds the lock.
sys::Expected<void> arm(Account& a) {
  std::string code = secrets::random_hex(CODE_BYTES);
  sys::Expected<std::string> png = qr_png::render(code);
  if (!png) return sys::Unexpected{"cannot draw the QR code: " + png.error()};
  if (auto written = sys::write_file_replacing(qr_file(a.store_dir), *png, 0600); !written) {
    return written;
  }
  a.linked = false;
  a.code = code;
  a.qr_png = *png;
  event_log::write("pairing armed: a new QR code is in qr.png");
  return {};
}

}  // namespace

fs::path device_store(const fs::path& store_dir) { return store_dir / "whatsapp.db"; }
fs::path qr_file(const fs::path& store_dir) { return store_dir / "qr.png"; }

sys::Expected<void> start(Account& a) {
  std::lock_guard<std::mutex> lock(a.mu);
  std::error_code ec;
  if (fs::exists(device_store(a.store_dir), ec)) {
    a.linked = true;
    a.code.clear();
    a.qr_png.clear();
    remove_qr(a.store_dir);
    event_log::write("account linked (device store present)");
    return {};
  }
  return arm(a);
}

Status status(Account& a) {
  std::lock_guard<std::mutex> lock(a.mu);
  return {a.linked, a.linked};
}

Pairing pairing(Account& a) {
  std::lock_guard<std::mutex> lock(a.mu);
  return {a.code, a.qr_png};
}

sys::Expected<PairResult> pair(Account& a, const std::string& code) {
  std::lock_guard<std::mutex> lock(a.mu);
  if (a.linked || a.code.empty() || !secrets::equal_constant_time(code, a.code)) {
    return PairResult::wrong_code;
  }
  if (auto written = write_device_store(a.store_dir); !written) {
    return sys::Unexpected{written.error()};
  }
  a.linked = true;
  a.code.clear();
  a.qr_png.clear();
  remove_qr(a.store_dir);
  event_log::write("account linked: " + jid::user_jid(OWN_NUMBER));
  return PairResult::linked;
}

sys::Expected<void> logout(Account& a) {
  std::lock_guard<std::mutex> lock(a.mu);
  bool was_linked = a.linked;
  remove_device_store(a.store_dir);
  a.linked = false;
  event_log::write(was_linked ? "logged out: device store removed" : "logout while not linked");
  return arm(a);
}

void reconcile(Account& a) {
  std::lock_guard<std::mutex> lock(a.mu);
  std::error_code ec;
  bool store_present = fs::exists(device_store(a.store_dir), ec);
  if (!a.linked && store_present) {
    // A device store put back (a restored backup, say) links the account again.
    a.linked = true;
    a.code.clear();
    a.qr_png.clear();
    remove_qr(a.store_dir);
    event_log::write("device store appeared: the account is linked");
  } else if (a.linked && !store_present) {
    event_log::write("device store disappeared: the account is no longer linked");
    if (auto armed = arm(a); !armed) event_log::write("cannot arm pairing: " + armed.error());
  } else if (!a.linked && !fs::exists(qr_file(a.store_dir), ec)) {
    if (auto e = sys::write_file_replacing(qr_file(a.store_dir), a.qr_png, 0600); !e) {
      event_log::write("cannot rewrite qr.png: " + e.error());
    }
  }
}

}  // namespace account
