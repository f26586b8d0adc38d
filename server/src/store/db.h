#pragma once
// The connection rule of the store: a fresh SQLite connection per operation, a 5-second wait
// for another process's lock, values always bound as parameters, and everything closed on
// every way out. Engine errors become DbError, which the operations catch and report.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store/records.h"

namespace store {

// An error of the database engine; what() is the engine's own message.
struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How long a connection waits for a lock held by another connection.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// One open connection, closed when it goes out of scope.
class Connection {
 public:
  // Opens `path` read-write, creating the file when absent. Throws DbError.
  static Connection open(const std::string& path);
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Opens MESSAGES_DB_PATH under the connection rule. Throws DbError.
Connection open_store();

// Gives the engine a process-wide block of memory for the page caches of its connections,
// so that the fresh connection of every call does not allocate (and fault in) its cache
// pages again. Pages never outlive their connection: this is memory, not a cache of data.
// Takes effect only before the engine's first use in the process (the first open calls it);
// later calls do nothing. A program that uses SQLite before opening the store calls it first.
void configure_engine();

// The row offset of a page: page * limit. Throws std::runtime_error when that does not fit a
// 64-bit integer.
std::int64_t page_offset(std::int64_t page, std::int64_t limit);

// One prepared statement on a connection, finalised when it goes out of scope.
// Parameter and column indexes are as SQLite counts them: parameters from 1, columns from 0.
class Statement {
 public:
  Statement(const Connection& conn, std::string_view sql);  // throws DbError
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  // Binds null when the value is absent.
  Statement& bind(int index, const std::optional<std::string>& text);

  // Moves to the next row; false when there is none. Throws DbError.
  bool step();

  bool is_null(int col) const;
  // The column as text; nothing when it is null.
  std::optional<std::string> text(int col) const;
  // The column as the store holds it.
  StoredValue value(int col) const;

 private:
  void check_bind(int rc);
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace store
