#pragma once
// The one thin layer over the SQLite C API that every program writing or reading
// messages.db uses: the server's store, the bridge (its sends and the import) and the store
// generator. Handles close and finalise themselves on every way out; each failure is the
// engine's own message. How a failure travels is left to the caller, since the three differ
// on purpose: the store throws DbError, the bridge answers values, the generator throws
// std::runtime_error. Each wraps the same message, so every text stays the engine's.
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sqlite {

struct CloseDb {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
// An open connection, closed when it goes out of scope.
using Db = std::unique_ptr<sqlite3, CloseDb>;

struct FinalizeStmt {
  void operator()(sqlite3_stmt* st) const noexcept { sqlite3_finalize(st); }
};
// A prepared statement, finalised when it goes out of scope.
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// Opens `path` with `flags` (SQLITE_OPEN_...) and waits up to `busy_timeout_ms` for a lock
// another connection holds (0: no wait). On failure nothing, and `error` is the engine's
// message; when the engine could not even allocate a handle (out of memory), it is
// `without_handle` if given, else the engine's text for the code.
Db open(const std::string& path, int flags, int busy_timeout_ms, std::string& error,
        const char* without_handle = nullptr);

// Compiles the first statement of `sql` (with SQLITE_PREPARE_... `flags`). On failure
// nothing, and `error` is the engine's message; nothing with `error` left empty when `sql`
// holds no statement (only blanks or comments). `tail`, when given, is set to where the
// next statement starts.
Stmt prepare(sqlite3* db, std::string_view sql, std::string& error, unsigned flags = 0,
             const char** tail = nullptr);

// Runs every statement of `sql`: "" on success, else the engine's message.
std::string exec(sqlite3* db, const char* sql);

// Whether the engine copies a bound text (always safe), or reads it where it is until the
// statement is stepped, reset or rebound (the caller keeps it alive that long).
enum class Copy { yes, no };

// Binds `text` with its length, so that a NUL inside it is part of the value. The engine's
// result code.
int bind_text(sqlite3_stmt* st, int index, std::string_view text, Copy copy = Copy::yes);
// Binds null for an empty text, else the text.
int bind_text_or_null(sqlite3_stmt* st, int index, std::string_view text, Copy copy = Copy::yes);

// The column as text, with its length; nothing when it is null.
std::optional<std::string> column_text(sqlite3_stmt* st, int col);

}  // namespace sqlite
