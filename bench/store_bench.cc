// tandrel-bench: the in-process benchmarks. The timestamp reader and the rendering on their
// own, then every store operation on each store size, each beside its floor: the SQL
// statements the operation ran, each prepared once and stepped to the same rows as the
// operation stepped them, with nothing else around them.
//
//   tandrel-bench --stores DIR [Google Benchmark flags]
//
// DIR holds one directory per size, named by its message count (DIR/10000/messages.db, ...),
// as bench/run.sh writes them.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "store/chats.h"
#include "store/datetime.h"
#include "store/db.h"
#include "store/location.h"
#include "store/messages.h"
#include "store/render.h"
#include "storegen/storegen.h"
#include "sys/sys.h"

namespace fs = std::filesystem;

namespace {

// The real Sys, with diagnostics counted instead of written: an operation that logs
// anything is not measuring what it should.
struct QuietSys {
  QuietSys() : sys(sys::real()) {
    sys.log = [this](const std::string& line) {
      ++lines;
      last = line;
    };
  }
  int lines = 0;
  std::string last;
  sys::Sys sys;
};

// The fastest repetition, beside Google Benchmark's mean and median: other work on the
// machine only ever adds time, so on a shared machine it is the steadiest figure.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// ---------------------------------------------------------------------------------------
// The statements an operation runs, as SQLite itself reports them: every connection opened
// while capturing gets a trace hook that records each run of a statement, with the values
// bound to it and the rows it returned. The values are bound again when the floor replays it:
// pasting them into the text instead would let the planner choose another plan (a literal
// LIMIT does).

struct Value {
  enum Kind { null, integer, real, text, blob } kind = null;
  std::int64_t i = 0;
  double r = 0;
  std::string bytes;
};

struct Captured {
  std::string sql;  // with its parameters
  std::vector<Value> params;
  std::int64_t rows = 0;  // the rows the operation stepped to in this run
};

// Reads the literal that sqlite3_expanded_sql wrote for one parameter at `pos`.
Value read_literal(const std::string& x, size_t& pos) {
  Value v;
  if (x.compare(pos, 4, "NULL") == 0) {
    pos += 4;
    return v;
  }
  if (x[pos] == '\'' || ((x[pos] == 'x' || x[pos] == 'X') && x[pos + 1] == '\'')) {
    const bool blob = x[pos] != '\'';
    pos += blob ? 2 : 1;
    std::string out;
    for (;;) {
      if (pos >= x.size()) throw std::runtime_error("unterminated literal in " + x);
      if (x[pos] == '\'') {
        if (pos + 1 < x.size() && x[pos + 1] == '\'') {
          out += '\'';
          pos += 2;
          continue;
        }
        ++pos;
        break;
      }
      out += x[pos++];
    }
    if (blob) {
      std::string raw;
      for (size_t k = 0; k + 1 < out.size(); k += 2)
        raw += static_cast<char>(std::stoi(out.substr(k, 2), nullptr, 16));
      out = raw;
    }
    v.kind = blob ? Value::blob : Value::text;
    v.bytes = out;
    return v;
  }
  const size_t start = pos;
  while (pos < x.size() && std::strchr("+-0123456789.eE", x[pos])) ++pos;
  const std::string number = x.substr(start, pos - start);
  if (number.empty()) throw std::runtime_error("no literal at " + x.substr(start));
  if (number.find_first_of(".eE") == std::string::npos) {
    v.kind = Value::integer;
    v.i = std::stoll(number);
  } else {
    v.kind = Value::real;
    v.r = std::stod(number);
  }
  return v;
}

// Recovers the bound values by walking the statement's text and its expanded form side by
// side: they differ only where a parameter stands.
Captured split_expanded(const std::string& sql, const std::string& expanded) {
  Captured c{sql, {}};
  size_t x = 0;
  bool quoted = false;
  for (size_t k = 0; k < sql.size(); ++k) {
    const char ch = sql[k];
    if (ch == '\'') quoted = !quoted;
    if (ch == '?' && !quoted) {
      // The store writes plain "?" only, so the values bind in order.
      if (k + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[k + 1])))
        throw std::runtime_error("numbered parameter in " + sql);
      c.params.push_back(read_literal(expanded, x));
      continue;
    }
    if (x >= expanded.size() || expanded[x] != ch)
      throw std::runtime_error("cannot match the expanded statement " + expanded);
    ++x;
  }
  return c;
}

std::vector<Captured>* g_capture = nullptr;
// The run each statement is in, to count its rows.
std::map<sqlite3_stmt*, std::size_t>* g_running = nullptr;

int trace_statement(unsigned event, void*, void* p, void*) {
  if (!g_capture) return 0;
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  if (event == SQLITE_TRACE_ROW) {
    if (auto it = g_running->find(stmt); it != g_running->end()) ++(*g_capture)[it->second].rows;
    return 0;
  }
  const std::string sql = sqlite3_sql(stmt);
  // Statements the FTS5 module runs on its own tables while a search through the trigram
  // index steps: the replayed search runs them again.
  if (sql.find("'main'.") != std::string::npos) return 0;
  char* expanded = sqlite3_expanded_sql(stmt);
  if (expanded) {
    // A statement stepped while another one is stepping (here, with the index tables in the
    // schema) comes back marked as a comment; the statement itself is the same.
    std::string text = expanded;
    if (text.starts_with("-- ") && !sql.starts_with("-- ")) text.erase(0, 3);
    (*g_running)[stmt] = g_capture->size();
    g_capture->push_back(split_expanded(sql, text));
  }
  sqlite3_free(expanded);
  return 0;
}

int install_trace(sqlite3* db, const char**, const void*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_ROW, trace_statement, nullptr);
  return SQLITE_OK;
}

using AutoExtension = void (*)();

std::vector<Captured> capture(const std::function<void()>& run) {
  std::vector<Captured> statements;
  std::map<sqlite3_stmt*, std::size_t> running;
  g_capture = &statements;
  g_running = &running;
  sqlite3_auto_extension(reinterpret_cast<AutoExtension>(install_trace));
  run();
  sqlite3_cancel_auto_extension(reinterpret_cast<AutoExtension>(install_trace));
  g_capture = nullptr;
  g_running = nullptr;
  return statements;
}

// The captured runs replayed on one connection: each statement prepared at its first run and
// reset for the others, its values bound, stepped to as many rows as the operation stepped
// it and one step further (where an operation learns that the rows have ended), every column
// of every row touched, as reading a result needs to. Returns the bytes read; throws on an
// engine error.
std::size_t replay(sqlite3* db, const std::vector<Captured>& runs) {
  std::map<std::string, sqlite3_stmt*> prepared;
  std::size_t bytes = 0;
  auto finish = [&] {
    for (auto& [sql, st] : prepared) sqlite3_finalize(st);
  };
  try {
    for (const Captured& c : runs) {
      sqlite3_stmt*& st = prepared[c.sql];
      if (st) {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      } else if (sqlite3_prepare_v3(db, c.sql.data(), static_cast<int>(c.sql.size()), 0, &st,
                                    nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
      }
      for (size_t k = 0; k < c.params.size(); ++k) {
        const Value& v = c.params[k];
        const int i = static_cast<int>(k + 1);
        switch (v.kind) {
          case Value::null:
            sqlite3_bind_null(st, i);
            break;
          case Value::integer:
            sqlite3_bind_int64(st, i, v.i);
            break;
          case Value::real:
            sqlite3_bind_double(st, i, v.r);
            break;
          case Value::text:
            sqlite3_bind_text(st, i, v.bytes.data(), static_cast<int>(v.bytes.size()),
                              SQLITE_TRANSIENT);
            break;
          case Value::blob:
            sqlite3_bind_blob(st, i, v.bytes.data(), static_cast<int>(v.bytes.size()),
                              SQLITE_TRANSIENT);
            break;
        }
      }
      int rc = SQLITE_ROW;
      for (std::int64_t row = 0; row <= c.rows && (rc = sqlite3_step(st)) == SQLITE_ROW; ++row) {
        const int n = sqlite3_column_count(st);
        for (int col = 0; col < n; ++col) {
          if (sqlite3_column_type(st, col) == SQLITE_NULL) continue;
          benchmark::DoNotOptimize(sqlite3_column_text(st, col));
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, col));
        }
      }
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return bytes;
}

// ---------------------------------------------------------------------------------------
// The operations, each with the arguments of one realistic call. `run` returns the size of
// the answer (text length or records), which must not be zero.

struct Store {
  std::int64_t messages;
  std::string dir;
  std::string quiet_chat;  // the chat whose latest message is the oldest of all
};

struct Op {
  std::string name;
  std::function<std::size_t(const sys::Sys&, const Store&)> run;
};

std::size_t text_size(const std::optional<std::string>& t) { return t ? t->size() : 0; }

store::ListMessagesArgs messages_args(std::function<void(store::ListMessagesArgs&)> set) {
  store::ListMessagesArgs a;
  set(a);
  return a;
}

std::vector<Op> operations() {
  using store::ListMessagesArgs;
  auto list_messages = [](std::string name, ListMessagesArgs a) {
    return Op{"list_messages/" + name, [a](const sys::Sys& s, const Store&) {
                return text_size(store::list_messages(s, a));
              }};
  };
  auto no_context = [](ListMessagesArgs a) {
    a.include_context = false;
    return a;
  };
  const ListMessagesArgs plain;
  // Common enough that the 20 newest hits lie in the last few thousand messages.
  const ListMessagesArgs common = messages_args([](auto& a) { a.query = "photo"; });
  // In one scripted message only: finding the 20 newest hits reads the whole history.
  const ListMessagesArgs rare = messages_args([](auto& a) { a.query = "luigi"; });
  const ListMessagesArgs in_chat = messages_args([](auto& a) { a.chat_jid = storegen::ALICE_JID; });
  // Bounds that name a moment (Z): compared with each message's moment, the whole days around
  // them bounding the index walk. One near the end of the history, one in its middle.
  const ListMessagesArgs after_z = messages_args([](auto& a) { a.after = "2025-06-01T00:00:00Z"; });
  const ListMessagesArgs before_z =
      messages_args([](auto& a) { a.before = "2023-06-01T12:00:00Z"; });
  return {
      list_messages("no_filter", plain),
      list_messages("no_filter_no_context", no_context(plain)),
      list_messages("query_common", common),
      list_messages("query_common_no_context", no_context(common)),
      list_messages("query_rare", rare),
      list_messages("chat_jid", in_chat),
      list_messages("chat_jid_no_context", no_context(in_chat)),
      list_messages("after_z", after_z),
      list_messages("after_z_no_context", no_context(after_z)),
      list_messages("before_z", before_z),
      list_messages("before_z_no_context", no_context(before_z)),
      {"get_message_context",
       [](const sys::Sys& s, const Store&) {
         store::MessageContext c = store::get_message_context(s, storegen::HOLIDAY_PHOTO_ID);
         return 1 + c.before.size() + c.after.size();
       }},
      {"list_chats/last_active",
       [](const sys::Sys& s, const Store&) { return store::list_chats(s, {}).size(); }},
      {"list_chats/name",
       [](const sys::Sys& s, const Store&) {
         store::ListChatsArgs a;
         a.sort_by = "name";
         return store::list_chats(s, a).size();
       }},
      {"list_chats/query",
       [](const sys::Sys& s, const Store&) {
         store::ListChatsArgs a;
         a.query = "an";
         return store::list_chats(s, a).size();
       }},
      {"get_chat",
       [](const sys::Sys& s, const Store&) {
         return static_cast<std::size_t>(store::get_chat(s, storegen::ALICE_JID).has_value());
       }},
      {"get_direct_chat_by_contact",
       [](const sys::Sys& s, const Store&) {
         return static_cast<std::size_t>(
             store::get_direct_chat_by_contact(s, "4915123456789").has_value());
       }},
      {"search_contacts",
       [](const sys::Sys& s, const Store&) { return store::search_contacts(s, "ali").size(); }},
      {"get_contact_chats",
       [](const sys::Sys& s, const Store&) {
         return store::get_contact_chats(s, storegen::ALICE_JID).size();
       }},
      {"get_last_interaction/busy_chat",
       [](const sys::Sys& s, const Store&) {
         return text_size(store::get_last_interaction(s, storegen::ALICE_JID));
       }},
      {"get_last_interaction/quiet_chat",
       [](const sys::Sys& s, const Store& st) {
         return text_size(store::get_last_interaction(s, st.quiet_chat));
       }},
      // The rendering's name lookup on its own: a contact whose chat is found by the phone
      // part, and a group member with no chat of their own, for whom every chat is read.
      {"get_sender_name/contact",
       [](const sys::Sys& s, const Store&) {
         return store::get_sender_name(s, std::string("447700900123")).size();
       }},
      {"get_sender_name/no_chat",
       [](const sys::Sys& s, const Store&) {
         return store::get_sender_name(s, std::string("4915701234567")).size();
       }},
      {"get_last_interaction/sender",
       [](const sys::Sys& s, const Store&) {
         return text_size(store::get_last_interaction(s, "4915112345670"));
       }},
  };
}

std::string quiet_chat(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::string jid;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT jid FROM chats WHERE last_message_time IS NOT NULL"
                       " ORDER BY last_message_time LIMIT 1",
                       -1, &st, nullptr);
    if (st && sqlite3_step(st) == SQLITE_ROW)
      jid = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  if (jid.empty()) throw std::runtime_error("no chat with messages in " + db_path);
  return jid;
}

std::vector<Store> find_stores(const std::string& root) {
  std::vector<Store> stores;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path db = entry.path() / "messages.db";
    if (!fs::exists(db)) continue;
    stores.push_back({std::stoll(name), entry.path().string(), quiet_chat(db.string())});
  }
  if (ec) throw std::runtime_error("cannot read " + root + ": " + ec.message());
  std::sort(stores.begin(), stores.end(),
            [](const Store& a, const Store& b) { return a.messages < b.messages; });
  return stores;
}

// TANDREL_BENCH_ITERATIONS=N runs each store benchmark exactly N times, so that an
// instruction count under callgrind divides into a count per call.
benchmark::internal::Benchmark* fixed_iterations(benchmark::internal::Benchmark* b) {
  if (const char* n = std::getenv("TANDREL_BENCH_ITERATIONS")) b->Iterations(std::atoi(n));
  return b;
}

void register_store_benchmarks(const Store& st) {
  const std::string size = std::to_string(st.messages);
  const std::string db_path = (fs::path(st.dir) / "messages.db").string();

  // What every operation pays before its first statement and after its last, and its floor
  // does not: a fresh connection, the schema read with the first statement, the close.
  benchmark::RegisterBenchmark(("connection/" + size).c_str(),
                               [st](benchmark::State& state) {
                                 store::set_store_dir(st.dir);
                                 for (auto _ : state) {
                                   store::Connection conn = store::open_store();
                                   store::Statement q(conn, "SELECT count(*) FROM sqlite_master");
                                   benchmark::DoNotOptimize(q.step());
                                 }
                               })
      ->ComputeStatistics("min", fastest)
      ->Unit(benchmark::kMicrosecond);
  // TANDREL_BENCH_OPS=REGEX registers only the operations it finds in their names: every
  // operation registered runs once first, which under callgrind takes minutes for all.
  const char* only = std::getenv("TANDREL_BENCH_OPS");
  for (const Op& op : operations()) {
    if (only && !std::regex_search(op.name, std::regex(only))) continue;
    // One call first: it must answer something, log nothing, and tells the floor what to run.
    store::set_store_dir(st.dir);
    QuietSys quiet;
    std::size_t answer = 0;
    const std::vector<Captured> statements = capture([&] { answer = op.run(quiet.sys, st); });
    if (answer == 0 || quiet.lines != 0 || statements.empty()) {
      std::fprintf(stderr, "tandrel-bench: %s on %s: %s\n", op.name.c_str(), size.c_str(),
                   quiet.lines ? quiet.last.c_str() : "empty answer");
      std::exit(1);
    }

    fixed_iterations(benchmark::RegisterBenchmark(("store/" + op.name + "/" + size).c_str(),
                                                  [op, st](benchmark::State& state) {
                                                    store::set_store_dir(st.dir);
                                                    QuietSys q;
                                                    for (auto _ : state)
                                                      benchmark::DoNotOptimize(op.run(q.sys, st));
                                                    if (q.lines)
                                                      state.SkipWithError(q.last.c_str());
                                                  }))
        ->ComputeStatistics("min", fastest)
        ->Unit(benchmark::kMicrosecond);

    // The floor proper, on one connection kept open; and the same on a fresh connection per
    // run, which is the least any call can spend while every call opens its own. Both
    // connections are opened as the store opens its own, so that the statements find the same
    // functions (the moment function, the store's LIKE).
    for (const bool fresh : {false, true}) {
      fixed_iterations(benchmark::RegisterBenchmark(
                           ((fresh ? "fresh/" : "floor/") + op.name + "/" + size).c_str(),
                           [statements, db_path, fresh](benchmark::State& state) {
                             try {
                               std::optional<store::Connection> kept;
                               if (!fresh) kept.emplace(store::Connection::open(db_path));
                               for (auto _ : state) {
                                 if (fresh) {
                                   store::Connection conn = store::Connection::open(db_path);
                                   benchmark::DoNotOptimize(replay(conn.handle(), statements));
                                 } else {
                                   benchmark::DoNotOptimize(replay(kept->handle(), statements));
                                 }
                               }
                             } catch (const std::exception& e) {
                               state.SkipWithError(e.what());
                             }
                             state.counters["statements"] = static_cast<double>(statements.size());
                             std::set<std::string> distinct;
                             for (const Captured& c : statements) distinct.insert(c.sql);
                             state.counters["prepared"] = static_cast<double>(distinct.size());
                           }))
          ->ComputeStatistics("min", fastest)
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The timestamp reader and the rendering, without a store.

void BM_parse_stored_timestamp(benchmark::State& state, const char* text) {
  for (auto _ : state) benchmark::DoNotOptimize(store::parse_stored_timestamp(text));
}
BENCHMARK_CAPTURE(BM_parse_stored_timestamp, store_layout, "2024-05-01 18:30:07")
    ->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(BM_parse_stored_timestamp, fraction_and_offset,
                  "2024-05-01T18:30:07.123456+02:00")
    ->ComputeStatistics("min", fastest);

void BM_parse_iso8601_refused(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(store::parse_iso8601("2024-02-30 10:00:00"));
}
BENCHMARK(BM_parse_iso8601_refused)->ComputeStatistics("min", fastest);

store::Message sample_message(int i) {
  store::Message m;
  m.timestamp = store::parse_stored_timestamp("2024-05-01 18:30:07");
  m.sender = "4915123456789";
  m.content = "Hey! Are we still on for dinner on Friday? I can book a table for four";
  m.is_from_me = std::int64_t{i % 3 == 0};
  m.chat_jid = storegen::ALICE_JID;
  m.id = "3EB0C3A1F4D2B5E6A7B8";
  m.chat_name = "Alice Weber";
  if (i % 16 == 5) m.media_type = "image";
  return m;
}

// A name lookup that answers at once: only the rendering itself is measured.
const store::SenderNameLookup FIXED_NAME = [](const std::optional<std::string>&) {
  return std::string("Alice Weber");
};

void BM_format_message(benchmark::State& state) {
  QuietSys q;
  const store::Message m = sample_message(1);
  for (auto _ : state) benchmark::DoNotOptimize(store::format_message(q.sys, m, true, FIXED_NAME));
}
BENCHMARK(BM_format_message)->ComputeStatistics("min", fastest);

void BM_format_messages_list(benchmark::State& state) {
  QuietSys q;
  std::vector<store::Message> list;
  for (int i = 0; i < state.range(0); ++i) list.push_back(sample_message(i));
  for (auto _ : state)
    benchmark::DoNotOptimize(store::format_messages_list(q.sys, list, true, FIXED_NAME));
}
// 60: the default list_messages answer, 20 hits with one neighbour on each side.
BENCHMARK(BM_format_messages_list)
    ->Arg(60)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Before anything here touches SQLite, so that the engine is set up as in the server.
  store::configure_engine();
  std::string stores_dir;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--stores" && i + 1 < argc) {
      stores_dir = argv[++i];
    } else if (a.starts_with("--stores=")) {
      stores_dir = a.substr(9);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 2;
  try {
    if (!stores_dir.empty()) {
      const std::vector<Store> stores = find_stores(stores_dir);
      if (stores.empty()) throw std::runtime_error("no stores under " + stores_dir);
      for (const Store& st : stores) register_store_benchmarks(st);
    } else {
      std::fprintf(stderr, "tandrel-bench: no --stores DIR; measuring without a store only\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tandrel-bench: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
