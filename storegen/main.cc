// tandrel-demo-store: writes a synthetic messages.db (and, if asked, the media files) for the
// demo, the tests and the benchmarks.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <variant>

#include "storegen/calendar.h"
#include "storegen/storegen.h"

namespace fs = std::filesystem;

namespace {

constexpr char USAGE[] =
    "usage: tandrel-demo-store --out DIR [--messages N] [--seed S] [--chats C]\n"
    "                          [--end YYYY-MM-DD] [--media-dir DIR] [--force]\n"
    "                          [--without-search-index]\n"
    "Writes DIR/messages.db: a synthetic WhatsApp history, the same for the same seed.\n"
    "  --messages N    messages in all (default 400)\n"
    "  --seed S        random seed (default 1)\n"
    "  --chats C       number of chats (default: chosen from the size)\n"
    "  --end DATE      the history ends at 20:00 on this day (default 2025-06-13)\n"
    "  --media-dir D   also write each media message's file as D/<chat JID>/<message ID>-<file "
    "name>\n"
    "  --force         replace an existing DIR/messages.db\n"
    "  --without-search-index\n"
    "                  leave out the trigram search indexes, as in a store written before them\n";

bool parse_int(const std::string& text, long long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  out = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

int fail(const std::string& message) {
  std::cerr << "tandrel-demo-store: " << message << "\n";
  return 1;
}

// What the command line asks for.
struct Request {
  std::string out_dir, media_dir;
  bool force = false;
  bool help = false;
  storegen::Options options;
};

// The request, or the message that refuses the command line.
std::variant<Request, std::string> parse_args(int argc, char** argv) {
  Request r;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    std::string v;
    long long n = 0;
    if (arg == "--help" || arg == "-h") {
      r.help = true;
      return r;
    } else if (arg == "--force") {
      r.force = true;
    } else if (arg == "--without-search-index") {
      r.options.search_index = false;
    } else if (arg == "--out") {
      if (!value(r.out_dir)) return "--out needs a directory\n" + std::string(USAGE);
    } else if (arg == "--media-dir") {
      if (!value(r.media_dir)) return "--media-dir needs a directory";
    } else if (arg == "--messages") {
      if (!value(v) || !parse_int(v, n) || n < 0) return "--messages needs a whole number >= 0";
      r.options.messages = n;
    } else if (arg == "--chats") {
      if (!value(v) || !parse_int(v, n) || n < 0) return "--chats needs a whole number >= 0";
      r.options.chats = n;
    } else if (arg == "--seed") {
      if (!value(v) || !parse_int(v, n)) return "--seed needs a whole number";
      r.options.seed = static_cast<std::uint64_t>(n);
    } else if (arg == "--end") {
      if (!value(v)) return "--end needs a date YYYY-MM-DD";
      const storegen::ParsedDay day = storegen::parse_day(v);
      if (!day.day) return "--end " + day.error;
      // The history ends at 20:00 that day.
      r.options.end_time = *day.day * storegen::DAY_SECONDS + 20 * 3600;
    } else {
      return "unknown argument " + arg + "\n" + USAGE;
    }
  }
  if (r.out_dir.empty()) return std::string("--out is required\n") + USAGE;
  return r;
}

// Creates the output directory and clears an old store when allowed; the store's path, or
// the message that refuses.
std::variant<fs::path, std::string> prepare_out(const Request& r) {
  std::error_code ec;
  fs::create_directories(r.out_dir, ec);
  if (ec) return "cannot create " + r.out_dir + ": " + ec.message();
  const fs::path db = fs::path(r.out_dir) / "messages.db";
  if (fs::exists(db)) {
    if (!r.force) return db.string() + " exists; use --force to replace it";
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      fs::remove(db.string() + suffix, ec);
  }
  return db;
}

// Writes each media message's file under `media_dir`, counting them in `written`.
std::function<void(const storegen::MediaItem&)> media_writer(const std::string& media_dir,
                                                             std::int64_t& written) {
  return [media_dir, &written](const storegen::MediaItem& item) {
    const fs::path dir = fs::path(media_dir) / item.chat_jid;
    fs::create_directories(dir);
    const fs::path file = dir / (item.message_id + "-" + item.filename);
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(item.bytes.data(), static_cast<std::streamsize>(item.bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + file.string());
    ++written;
  };
}

int generate(Request& r, const fs::path& db) {
  std::int64_t written = 0;
  if (!r.media_dir.empty()) r.options.on_media = media_writer(r.media_dir, written);
  const auto started = std::chrono::steady_clock::now();
  try {
    storegen::Summary s = storegen::generate(db.string(), r.options);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("Wrote %s: %lld chats, %lld messages (%lld media) in %.2f s\n", db.c_str(),
                static_cast<long long>(s.chats), static_cast<long long>(s.messages),
                static_cast<long long>(s.media), secs);
    if (!r.media_dir.empty())
      std::printf("Wrote %lld media files under %s\n", static_cast<long long>(written),
                  r.media_dir.c_str());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_args(argc, argv);
  if (auto* refused = std::get_if<std::string>(&parsed)) return fail(*refused);
  Request& request = std::get<Request>(parsed);
  if (request.help) {
    std::cout << USAGE;
    return 0;
  }
  auto out = prepare_out(request);
  if (auto* refused = std::get_if<std::string>(&out)) return fail(*refused);
  return generate(request, std::get<fs::path>(out));
}
