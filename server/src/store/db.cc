#include "store/db.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "store/location.h"

namespace store {
namespace {

// Slots for the pages of about four connections' caches (CACHE_KIB of 4 KiB pages each);
// calls that run at the same time, or stores with larger pages, fall back to the allocator.
constexpr int PAGE_SLOTS = 480;
constexpr int PAGE_BYTES = 4096;

thread_local CallScope* current_scope = nullptr;

int stop_when_cancelled(void* scope) { return static_cast<CallScope*>(scope)->cancelled() ? 1 : 0; }

// One character of a LIKE operand as the engine reads it: a byte that starts a UTF-8
// sequence, with the bytes that continue it.
std::string_view next_char(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  if (static_cast<unsigned char>(text[at]) >= 0xC0) {
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(at, end - at);
}

// ASCII letters match either case, as in the engine's LIKE; every other character matches
// only itself.
bool same_char(std::string_view a, std::string_view b) {
  if (a.size() == 1 && b.size() == 1) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a[0]) == lower(b[0]);
  }
  return a == b;
}

struct PatternPart {
  enum Kind { any_run, any_one, literal } kind;
  std::string_view text;  // the character, for a literal
};

// The pattern as its parts; nothing when an escape character ends it (the engine then
// matches nothing).
std::optional<std::vector<PatternPart>> pattern_parts(std::string_view pattern,
                                                      std::optional<std::string_view> escape) {
  std::vector<PatternPart> parts;
  for (std::size_t i = 0; i < pattern.size();) {
    std::string_view c = next_char(pattern, i);
    i += c.size();
    if (escape && c == *escape) {
      if (i >= pattern.size()) return std::nullopt;
      c = next_char(pattern, i);
      i += c.size();
      parts.push_back({PatternPart::literal, c});
    } else if (c == "%") {
      parts.push_back({PatternPart::any_run, {}});
    } else if (c == "_") {
      parts.push_back({PatternPart::any_one, {}});
    } else {
      parts.push_back({PatternPart::literal, c});
    }
  }
  return parts;
}

// Matching with one point to return to, the last "%": no recursion, and at most
// text * pattern steps, like the engine's own.
bool like_matches(std::string_view text, const std::vector<PatternPart>& parts) {
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> run_part, run_text;
  while (t < text.size()) {
    std::string_view c = next_char(text, t);
    if (p < parts.size() && parts[p].kind == PatternPart::any_run) {
      run_part = ++p;
      run_text = t;
    } else if (p < parts.size() &&
               (parts[p].kind == PatternPart::any_one || same_char(parts[p].text, c))) {
      ++p;
      t += c.size();
    } else if (run_part) {
      // Let the last "%" take one more character and try again from there.
      *run_text += next_char(text, *run_text).size();
      t = *run_text;
      p = *run_part;
    } else {
      return false;
    }
  }
  while (p < parts.size() && parts[p].kind == PatternPart::any_run) ++p;
  return p == parts.size();
}

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A pattern of literal runs between "%" signs (no "_"), the form of every search, matched
// by scanning bytes rather than characters. The runs are kept with ASCII letters folded. It
// answers exactly as like_matches does because a run's first byte is ASCII or starts a
// sequence (so every place it is found starts a character of the text), the run's own
// characters are those of the pattern, and a run whose last character starts a sequence
// only matches where the text's character ends with it.
struct Runs {
  std::vector<std::string> literals;  // the first before the first "%", the last after the last
  std::vector<bool> ends_in_sequence;

  static std::optional<Runs> of(const std::vector<PatternPart>& parts) {
    Runs r;
    r.literals.emplace_back();
    r.ends_in_sequence.push_back(false);
    std::size_t chars = 0;  // the pattern's characters in the current run
    auto run_is_plain = [&] {
      const std::string& run = r.literals.back();
      if (run.empty()) return true;
      if (continues(run[0])) return false;
      std::size_t n = 0;
      for (std::size_t at = 0; at < run.size(); at += next_char(run, at).size()) ++n;
      return n == chars;
    };
    for (const PatternPart& part : parts) {
      if (part.kind == PatternPart::any_one) return std::nullopt;
      if (part.kind == PatternPart::any_run) {
        if (!run_is_plain()) return std::nullopt;
        r.literals.emplace_back();
        r.ends_in_sequence.push_back(false);
        chars = 0;
        continue;
      }
      for (char c : part.text) r.literals.back() += folded(c);
      r.ends_in_sequence.back() = static_cast<unsigned char>(part.text[0]) >= 0xC0;
      ++chars;
    }
    if (!run_is_plain()) return std::nullopt;
    return r;
  }

  // Whether run `i` is at `at` in `text`, up to the end of a character.
  bool at(std::string_view text, std::size_t i, std::size_t at) const {
    const std::string& run = literals[i];
    if (at + run.size() > text.size()) return false;
    for (std::size_t k = 0; k < run.size(); ++k) {
      if (folded(text[at + k]) != run[k]) return false;
    }
    const std::size_t end = at + run.size();
    return !ends_in_sequence[i] || end == text.size() || !continues(text[end]);
  }

  bool match(std::string_view text) const {
    const std::size_t last = literals.size() - 1;
    if (last == 0) return literals[0].size() == text.size() && at(text, 0, 0);
    if (!at(text, 0, 0)) return false;
    std::size_t from = literals[0].size();
    for (std::size_t i = 1; i < last; ++i) {
      // The leftmost place leaves the most room for the runs after it.
      std::size_t p = from;
      while (p + literals[i].size() <= text.size() && !at(text, i, p)) ++p;
      if (p + literals[i].size() > text.size()) return false;
      from = p + literals[i].size();
    }
    if (literals[last].size() > text.size() - from) return false;
    return at(text, last, text.size() - literals[last].size());
  }
};

std::string_view value_text(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  // After the text is read, so that a number converted to text counts its digits.
  return {p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

// A pattern read into its parts, which point into its own copy of the pattern (so it is
// never copied or moved once made).
struct CompiledPattern {
  const std::string pattern;
  const std::optional<std::string> escape;
  const std::optional<std::vector<PatternPart>> parts;
  const std::optional<Runs> runs;  // where the pattern has that form

  CompiledPattern(std::string_view p, std::optional<std::string_view> e)
      : pattern(p),
        escape(e),
        parts(pattern_parts(pattern, escape)),
        runs(parts ? Runs::of(*parts) : std::nullopt) {}

  bool matches(std::string_view text) const {
    if (!parts) return false;
    return runs ? runs->match(text) : like_matches(text, *parts);
  }
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  bool is(std::string_view p, std::optional<std::string_view> e) const {
    return pattern == p && escape.has_value() == e.has_value() && (!e || *escape == *e);
  }
};

void delete_compiled(void* p) { delete static_cast<CompiledPattern*>(p); }

// LIKE(pattern, text[, escape]) with the engine's meaning, on the whole of both operands.
// A search compares one pattern, bound once, with every candidate row: the pattern is read
// once and kept with the statement as the argument's auxiliary data, which the engine keeps
// while the argument stays the same value (it drops it for one that changes from row to row).
void like_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return;  // null, as the engine answers
  }
  std::string_view pattern = value_text(argv[0]);
  std::optional<std::string_view> escape;
  if (argc == 3) escape = value_text(argv[2]);
  auto* compiled = static_cast<const CompiledPattern*>(sqlite3_get_auxdata(ctx, 0));
  std::optional<CompiledPattern> unkept;
  if (!compiled || !compiled->is(pattern, escape)) {
    sqlite3* db = sqlite3_context_db_handle(ctx);
    if (pattern.size() >
        static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))) {
      sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
      return;
    }
    if (escape && (escape->empty() || next_char(*escape, 0).size() != escape->size())) {
      sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    sqlite3_set_auxdata(ctx, 0, new CompiledPattern(pattern, escape), delete_compiled);
    compiled = static_cast<const CompiledPattern*>(sqlite3_get_auxdata(ctx, 0));
    // Out of memory, the engine has already deleted it: match with a pattern of our own.
    if (!compiled) compiled = &unkept.emplace(pattern, escape);
  }
  std::string_view text = value_text(argv[1]);
  sqlite3_result_int(ctx, compiled->matches(text) ? 1 : 0);
}

// instant_us(time): the moment a stored time names (see store::instant_us), null for a null
// value or a text the reader refuses.
void instant_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  if (std::optional<DateTime> t = parse_iso8601(value_text(argv[0])))
    sqlite3_result_int64(ctx, instant_us(*t));
}

constexpr int FUNCTION_FLAGS = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;

void install_functions(sqlite3* db) {
  for (int args : {2, 3}) {
    if (sqlite3_create_function(db, "like", args, FUNCTION_FLAGS, nullptr, like_function, nullptr,
                                nullptr) != SQLITE_OK)
      throw DbError(sqlite3_errmsg(db));
  }
  install_instant_function(db);
}

}  // namespace

bool _like_by_characters(std::string_view text, std::string_view pattern,
                         std::optional<std::string_view> escape) {
  auto parts = pattern_parts(pattern, escape);
  return parts && like_matches(text, *parts);
}

std::optional<bool> _like_by_runs(std::string_view text, std::string_view pattern,
                                  std::optional<std::string_view> escape) {
  auto parts = pattern_parts(pattern, escape);
  if (!parts) return std::nullopt;
  auto runs = Runs::of(*parts);
  if (!runs) return std::nullopt;
  return runs->match(text);
}

void install_instant_function(sqlite3* db) {
  if (sqlite3_create_function(db, INSTANT_FUNCTION, 1, FUNCTION_FLAGS, nullptr, instant_function,
                              nullptr, nullptr) != SQLITE_OK)
    throw DbError(sqlite3_errmsg(db));
}

CallScope::CallScope(std::function<bool()> cancelled, std::size_t max_read_bytes,
                     int busy_timeout_ms, ReadBudget& budget, HeavyCalls& heavy)
    : cancelled_(std::move(cancelled)),
      max_read_bytes_(max_read_bytes),
      busy_timeout_ms_(busy_timeout_ms),
      budget_(budget),
      heavy_(heavy),
      outer_(current_scope) {
  current_scope = this;
}

CallScope::~CallScope() {
  budget_.release(reserved_bytes_);
  current_scope = outer_;
}

CallScope* CallScope::current() { return current_scope; }

void CallScope::charge(std::size_t bytes) {
  read_bytes_ += bytes;
  if (read_bytes_ > max_read_bytes_) {
    exceeded_ = true;
    throw ReadLimitExceeded("The call read more than " + std::to_string(max_read_bytes_) +
                            " bytes from the store");
  }
  if (!place_ && read_bytes_ > heavy_.after_bytes) {
    if (!heavy_.enter(cancelled_)) throw DbError(sqlite3_errstr(SQLITE_INTERRUPT));
    // Points at the places it came from, so that a share reads as held (not null).
    place_ = std::shared_ptr<void>(static_cast<void*>(&heavy_),
                                   [](void* from) { static_cast<HeavyCalls*>(from)->leave(); });
  }
  if (!budget_.reserve(bytes)) {
    exceeded_ = true;
    throw ReadLimitExceeded("The running calls together read more than " +
                            std::to_string(budget_.total) + " bytes from the store");
  }
  reserved_bytes_ += bytes;
}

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
    // Nothing reads the engine's memory statistics, and keeping them takes a process-wide
    // lock at every allocation: a tenth of a short call's instructions.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

Connection Connection::open_with(const std::string& path, int flags) {
  configure_engine();
  CallScope* scope = CallScope::current();
  std::string error;
  // A connection belongs to the one call, and so to one thread, that opened it (a
  // cancellation reaches it through the progress handler, on that thread): the engine's lock
  // around every use of the connection, each column read included, guards nothing.
  Connection conn(sqlite::open(path, flags | SQLITE_OPEN_NOMUTEX,
                               scope ? scope->busy_timeout_ms() : BUSY_TIMEOUT_MS, error));
  if (!conn.handle()) throw DbError(error);
  sqlite3* db = conn.handle();  // closed by conn if what follows throws
  install_functions(db);
  const std::string cache = "PRAGMA cache_size = -" + std::to_string(CACHE_KIB);
  if (sqlite3_exec(db, cache.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw DbError(sqlite3_errmsg(db));
  if (scope) sqlite3_progress_handler(db, PROGRESS_INSTRUCTIONS, stop_when_cancelled, scope);
  return conn;
}

Connection Connection::open(const std::string& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

std::optional<Connection> Connection::open_existing_read_only(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return open_with(path, SQLITE_OPEN_READONLY);
}

std::int64_t page_offset(std::int64_t page, std::int64_t limit) {
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(page, limit, &offset))
    throw std::runtime_error("page * limit is too large: " + std::to_string(page) + " * " +
                             std::to_string(limit));
  return offset;
}

Connection open_store() {
  const std::filesystem::path path = MESSAGES_DB_PATH();
  std::error_code ec;
  // Opening would create the file, and every read then fail for want of tables: the bridge
  // writes the store when it first runs, and until then there is simply nothing in it.
  if (std::filesystem::is_directory(path.parent_path(), ec)) {
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0) {
      throw NoStore("No messages yet: the store " + path.parent_path().string() +
                    " holds no messages.db (the bridge writes it when it first runs)");
    }
  }
  return Connection::open(path.string());
}

Statement::Statement(const Connection& conn, std::string_view sql) : db_(conn.handle()) {
  std::string error;
  stmt_ = sqlite::prepare(db_, sql, error);
  if (!error.empty()) throw DbError(error);
}

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_));
}

Statement& Statement::bind(int index, std::string_view text) {
  check_bind(sqlite::bind_text(stmt_.get(), index, text));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  check_bind(sqlite3_bind_null(stmt_.get(), index));
  return *this;
}

bool Statement::step() {
  CallScope* scope = CallScope::current();
  // A statement quicker than PROGRESS_INSTRUCTIONS never meets the progress handler; this
  // look stops a cancelled call between rows too, with the engine's own message.
  if (scope && scope->cancelled()) throw DbError(sqlite3_errstr(SQLITE_INTERRUPT));
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) {
    if (scope) scope->charge(row_cost());
    return true;
  }
  if (rc == SQLITE_DONE) return false;
  throw DbError(sqlite3_errmsg(db_));
}

void Statement::reset() {
  // The error of the last step was reported by that step.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

std::size_t Statement::row_cost() const {
  std::size_t cost = 0;
  sqlite3_stmt* st = stmt_.get();
  for (int col = 0, n = sqlite3_column_count(st); col < n; ++col) {
    cost += VALUE_COST_BYTES;
    // Only texts and blobs are asked for their size: asking a number would convert it.
    int type = sqlite3_column_type(st, col);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB)
      cost += static_cast<std::size_t>(sqlite3_column_bytes(st, col));
  }
  return cost;
}

bool Statement::is_null(int col) const {
  return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL;
}

std::optional<std::string> Statement::text(int col) const {
  return sqlite::column_text(stmt_.get(), col);
}

std::optional<std::string_view> Statement::text_view(int col) const {
  if (sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
  if (!p) return std::nullopt;
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), col)));
}

StoredValue Statement::value(int col) const {
  switch (sqlite3_column_type(stmt_.get(), col)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_.get(), col);
    case SQLITE_NULL:
      return std::monostate{};
    default:
      return *text(col);
  }
}

void log_db_error(const sys::Sys& s, const DbError& e) {
  if (dynamic_cast<const NoStore*>(&e)) return;
  s.log("Database error: " + std::string(e.what()));
}

}  // namespace store
