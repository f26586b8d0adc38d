#include "store/db.h"

#include <mutex>

#include "store/location.h"

namespace store {
namespace {

// Slots for the pages of about one connection's default cache (2,000 KiB of 4 KiB pages);
// calls that run at the same time, or stores with larger pages, fall back to the allocator.
constexpr int PAGE_SLOTS = 480;
constexpr int PAGE_BYTES = 4096;

}  // namespace

void configure_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return;
    const int slot = PAGE_BYTES + header;
    // Never freed: the engine may use it until the process ends. Pages that no connection
    // touches are never faulted in, so an idle server does not pay for it.
    static char* memory = new char[static_cast<size_t>(slot) * PAGE_SLOTS];
    // SQLITE_MISUSE when the engine is already in use: it then keeps its default allocator.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, memory, slot, PAGE_SLOTS);
  });
}

Connection Connection::open(const std::string& path) {
  configure_engine();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle even when opening fails; it carries the message.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw DbError(msg);
  }
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  return Connection(db);
}

Connection::~Connection() {
  if (db_) sqlite3_close(db_);
}

std::int64_t page_offset(std::int64_t page, std::int64_t limit) {
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(page, limit, &offset))
    throw std::runtime_error("page * limit is too large: " + std::to_string(page) + " * " +
                             std::to_string(limit));
  return offset;
}

Connection open_store() { return Connection::open(MESSAGES_DB_PATH()); }

Statement::Statement(const Connection& conn, std::string_view sql) : db_(conn.handle()) {
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw DbError(sqlite3_errmsg(db_));
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_));
}

Statement& Statement::bind(int index, std::string_view text) {
  check_bind(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(sqlite3_errmsg(db_));
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::optional<std::string> Statement::text(int col) const {
  if (is_null(col)) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

StoredValue Statement::value(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, col);
    case SQLITE_NULL:
      return std::monostate{};
    default:
      return *text(col);
  }
}

}  // namespace store
