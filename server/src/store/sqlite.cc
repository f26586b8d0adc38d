#include "store/sqlite.h"

namespace sqlite {

Db open(const std::string& path, int flags, int busy_timeout_ms, std::string& error,
        const char* without_handle) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The engine hands back a handle even when opening fails; it carries the message.
  Db db(raw);
  if (rc != SQLITE_OK) {
    error = raw ? sqlite3_errmsg(raw) : without_handle ? without_handle : sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  return db;
}

Stmt prepare(sqlite3* db, std::string_view sql, std::string& error, unsigned flags,
             const char** tail) {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &raw, tail);
  Stmt st(raw);
  if (rc != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return nullptr;
  }
  return st;
}

std::string exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return "";
  std::string error = msg ? msg : sqlite3_errmsg(db);
  sqlite3_free(msg);
  return error;
}

int bind_text(sqlite3_stmt* st, int index, std::string_view text, Copy copy) {
  return sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()),
                           copy == Copy::yes ? SQLITE_TRANSIENT : SQLITE_STATIC);
}

int bind_text_or_null(sqlite3_stmt* st, int index, std::string_view text, Copy copy) {
  if (text.empty()) return sqlite3_bind_null(st, index);
  return bind_text(st, index, text, copy);
}

std::optional<std::string> column_text(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  // After the text is read, so that a number converted to text counts its digits.
  const int n = sqlite3_column_bytes(st, col);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

}  // namespace sqlite
