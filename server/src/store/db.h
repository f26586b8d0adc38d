#pragma once
// The connection rule of the store: a fresh SQLite connection per operation, a 5-second wait
// for another process's lock, values always bound as parameters, and everything closed on
// every way out. Engine errors become DbError, which the operations catch and report.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store/read_budget.h"
#include "store/records.h"
#include "store/sqlite.h"
#include "sys/sys.h"

namespace store {

// An error of the database engine; what() is the engine's own message.
struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A store directory that holds no messages.db yet (or only an empty file): no history, which
// is no engine error. Operations answer as for any error, without reporting it.
struct NoStore : DbError {
  using DbError::DbError;
};

// Reports an engine error the way every operation does before it answers with its empty
// result (or lets the error through): one line "Database error: <engine's message>". A
// NoStore is not reported.
void log_db_error(const sys::Sys& s, const DbError& e);

// How long a connection waits for a lock held by another connection, unless its CallScope
// says otherwise.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// The most one tool call may read from the store, counted over every row its statements
// return: the bytes of each text or blob, and VALUE_COST_BYTES for every value besides.
// Four times the largest tool result (8 MiB): rendering drops a few columns of each row
// (IDs, JIDs) but keeps the rest, so for messages of a few words or more a call that reads
// this much could not have answered within the result limit anyway (one of very short
// messages may stop at a little less than 8 MiB of text), and what it holds stays a small
// multiple of that limit.
inline constexpr std::size_t MAX_CALL_READ_BYTES = 32 * 1024 * 1024;
// What a value costs in memory besides its bytes once it is in a record: the string,
// optional or variant that holds it (32 to 40 bytes) and the allocator's share. Counting it
// makes the limit bound memory for floods of tiny rows too: at 8 bytes a value, 32 calls
// that each read their 32 MiB held 2.4 GB.
inline constexpr std::size_t VALUE_COST_BYTES = 40;

// The page cache of one connection, in KiB (the engine's default is 2,000). Each call opens
// its own connection, so 32 calls that walk the whole store held 64 MB of cached pages
// beside the shared read budget; a search walks an index from its root down, whose upper
// pages are few, and the system's file cache keeps the rest, so a quarter of that costs no
// time (bench/README.md).
inline constexpr int CACHE_KIB = 512;

// Exposed for tests: LIKE's two matchers on whole operands. By characters answers every
// pattern (false where an escape ends it); by runs answers only patterns of literal runs
// between "%" signs (nothing for the others), as searches have them.
bool _like_by_characters(std::string_view text, std::string_view pattern,
                         std::optional<std::string_view> escape);
std::optional<bool> _like_by_runs(std::string_view text, std::string_view pattern,
                                  std::optional<std::string_view> escape);

// How many engine instructions run between two looks at a call's cancellation: a few
// microseconds of work, so a cancelled statement stops at once and the look costs nothing.
inline constexpr int PROGRESS_INSTRUCTIONS = 1000;

// A call read more than it may (see MAX_CALL_READ_BYTES), or more than the shared budget had
// left beside the other running calls (see ReadBudget). Not a DbError, so that the
// operations, which answer an engine error with an empty result, let it through.
struct ReadLimitExceeded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The bounds of one tool call, for every connection opened on this thread while it lives:
// once `cancelled` answers true, a running statement stops with SQLITE_INTERRUPT (a
// DbError); rows beyond `max_read_bytes`, or beyond what `budget` has left, make step() throw
// ReadLimitExceeded; a row past `heavy.after_bytes` waits in step() for a place among
// `heavy` (a cancelled wait stops as a cancelled statement does); a lock held by another
// connection is waited for `busy_timeout_ms`. What the scope reserved from `budget` goes
// back when it ends, and its place when it and every share of place() have ended. Scopes
// are per thread and do not nest; outside a scope nothing is bounded or interrupted, and
// locks are waited for BUSY_TIMEOUT_MS.
class CallScope {
 public:
  explicit CallScope(std::function<bool()> cancelled,
                     std::size_t max_read_bytes = MAX_CALL_READ_BYTES,
                     int busy_timeout_ms = BUSY_TIMEOUT_MS,
                     ReadBudget& budget = shared_read_budget(), HeavyCalls& heavy = heavy_calls());
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope();

  // What the call's rows have cost so far.
  std::size_t read_bytes() const { return read_bytes_; }
  // True once a row went past the limit, even when the operation caught the exception.
  bool exceeded() const { return exceeded_; }

  // The scope of this thread, or null.
  static CallScope* current();
  // Counts a row and reserves it from the budget; throws ReadLimitExceeded past the limit
  // or when the budget cannot give it.
  void charge(std::size_t bytes);
  bool cancelled() const { return cancelled_(); }
  int busy_timeout_ms() const { return busy_timeout_ms_; }
  // A share of the call's heavy place, null when it took none: a caller that keeps it past
  // the scope keeps the place until the call's answer, built from the rows, is sent.
  std::shared_ptr<void> place() const { return place_; }

 private:
  std::function<bool()> cancelled_;
  std::size_t max_read_bytes_;
  int busy_timeout_ms_;
  ReadBudget& budget_;
  HeavyCalls& heavy_;
  std::shared_ptr<void> place_;
  std::size_t read_bytes_ = 0;
  std::size_t reserved_bytes_ = 0;
  bool exceeded_ = false;
  CallScope* outer_;
};

// The SQL function every connection has: the moment a stored time names, in microseconds
// since 1970 UTC (store::instant_us), null for a time the reader refuses. Only the server's
// statements use it: no index or view of the store may name it, since writers lack it.
inline constexpr char INSTANT_FUNCTION[] = "instant_us";
// Gives a connection opened by other means INSTANT_FUNCTION. Throws DbError.
void install_instant_function(sqlite3* db);

// One open connection, closed when it goes out of scope.
class Connection {
 public:
  // Opens `path` read-write, creating the file when absent. Throws DbError. The connection
  // follows this thread's CallScope, its LIKE reads text and pattern to their full length
  // (the engine's own LIKE stops at a NUL, so "a\0zzz" would match every "a"), and it has
  // INSTANT_FUNCTION.
  static Connection open(const std::string& path);
  // Opens `path` read-only; nothing when there is no such file (it is never created). Throws
  // DbError.
  static std::optional<Connection> open_existing_read_only(const std::string& path);
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;

  sqlite3* handle() const { return db_.get(); }

 private:
  explicit Connection(sqlite::Db db) : db_(std::move(db)) {}
  static Connection open_with(const std::string& path, int flags);
  sqlite::Db db_;
};

// Opens MESSAGES_DB_PATH under the connection rule. Throws DbError: NoStore, creating nothing,
// when the store directory holds no messages.db or an empty one.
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
  // Makes the statement ready to run again from its first row, its parameters unbound, so
  // that a call running one statement many times prepares it once.
  void reset();

  bool is_null(int col) const;
  // The column as text; nothing when it is null.
  std::optional<std::string> text(int col) const;
  // The same without a copy, valid until the statement steps, is reset or goes.
  std::optional<std::string_view> text_view(int col) const;
  // The column as the store holds it.
  StoredValue value(int col) const;

 private:
  void check_bind(int rc);
  // What the current row costs against the call's read limit.
  std::size_t row_cost() const;
  sqlite3* db_;
  sqlite::Stmt stmt_;
};

}  // namespace store
