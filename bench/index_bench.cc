// tandrel-index-bench: what the trigram search indexes cost the bridge. On a copy of a store
// it times adding the indexes to a store that lacks them (as the bridge does at start), and
// the bridge's own insert of sent messages, one transaction each, with and without them.
//
//   tandrel-index-bench --store DIR [--inserts N]
//
// DIR/messages.db is copied into a temporary directory, which is removed at the end; the
// store itself is never written. Prints one JSON object.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tandrel-relay/store_db.h"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sends `n` messages into the store in `dir`; their rate per second, or -1 on an error.
double insert_rate(const fs::path& dir, int n, const std::string& tag) {
  const zone::Zone z = store_db::bridge_zone(dir);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    store_db::SentMessage m;
    m.id = "BENCH" + tag + std::to_string(i);
    m.chat_jid = "4915123456789@s.whatsapp.net";
    m.sender = "4917612340000";
    m.content = "benchmark message " + std::to_string(i) + ": are the keys at Luigi's?";
    m.timestamp = zone::instant_stamp(z, std::chrono::system_clock::now());
    if (auto stored = store_db::record_sent(dir, m); !stored) {
      std::fprintf(stderr, "tandrel-index-bench: insert: %s\n", stored.error().c_str());
      return -1;
    }
  }
  return n / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path store;
  int inserts = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--store")
      store = argv[i + 1];
    else if (arg == "--inserts")
      inserts = std::stoi(argv[i + 1]);
  }
  if (store.empty()) {
    std::fprintf(stderr, "usage: tandrel-index-bench --store DIR [--inserts N]\n");
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "tandrel-index-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  fs::copy_file(store_db::messages_db(store), store_db::messages_db(work));

  const double before = insert_rate(work, inserts, "a");
  const auto start = std::chrono::steady_clock::now();
  const sys::Expected<void> indexed = store_db::add_search_index(work);
  const double added = seconds_since(start);
  const double after = insert_rate(work, inserts, "b");
  std::error_code ec;
  const auto size = fs::file_size(store_db::messages_db(work), ec);
  fs::remove_all(work, ec);
  if (!indexed) {
    std::fprintf(stderr, "tandrel-index-bench: adding the index: %s\n", indexed.error().c_str());
    return 1;
  }
  std::printf(
      "{\"inserts_per_s_before\": %.1f, \"add_index_s\": %.3f, \"inserts_per_s_after\": %.1f, "
      "\"bytes_after\": %llu}\n",
      before, added, after, static_cast<unsigned long long>(size));
  return before < 0 || after < 0;
}
