// tandrel-demo-store: writes a synthetic messages.db (and, if asked, the media files) for the
// demo, the tests and the benchmarks.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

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

// Seconds since 1970 of 20:00 on the given day.
bool parse_end_day(const std::string& text, std::int64_t& out) {
  int y, m, d;
  char extra;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &extra) != 3) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  // Days from civil (H. Hinnant).
  const int yy = y - (m <= 2);
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  out = days * 86400 + 20 * 3600;
  return true;
}

int fail(const std::string& message) {
  std::cerr << "tandrel-demo-store: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_dir, media_dir;
  bool force = false;
  storegen::Options options;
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
      std::cout << USAGE;
      return 0;
    } else if (arg == "--force") {
      force = true;
    } else if (arg == "--without-search-index") {
      options.search_index = false;
    } else if (arg == "--out") {
      if (!value(out_dir)) return fail("--out needs a directory\n" + std::string(USAGE));
    } else if (arg == "--media-dir") {
      if (!value(media_dir)) return fail("--media-dir needs a directory");
    } else if (arg == "--messages") {
      if (!value(v) || !parse_int(v, n) || n < 0)
        return fail("--messages needs a whole number >= 0");
      options.messages = n;
    } else if (arg == "--chats") {
      if (!value(v) || !parse_int(v, n) || n < 0) return fail("--chats needs a whole number >= 0");
      options.chats = n;
    } else if (arg == "--seed") {
      if (!value(v) || !parse_int(v, n)) return fail("--seed needs a whole number");
      options.seed = static_cast<std::uint64_t>(n);
    } else if (arg == "--end") {
      if (!value(v) || !parse_end_day(v, options.end_time))
        return fail("--end needs a date YYYY-MM-DD");
    } else {
      return fail("unknown argument " + arg + "\n" + USAGE);
    }
  }
  if (out_dir.empty()) return fail(std::string("--out is required\n") + USAGE);

  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return fail("cannot create " + out_dir + ": " + ec.message());
  const fs::path db = fs::path(out_dir) / "messages.db";
  if (fs::exists(db)) {
    if (!force) return fail(db.string() + " exists; use --force to replace it");
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      fs::remove(db.string() + suffix, ec);
  }

  std::int64_t written = 0;
  if (!media_dir.empty()) {
    options.on_media = [&](const storegen::MediaItem& item) {
      const fs::path dir = fs::path(media_dir) / item.chat_jid;
      fs::create_directories(dir);
      const fs::path file = dir / (item.message_id + "-" + item.filename);
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f.write(item.bytes.data(), static_cast<std::streamsize>(item.bytes.size()));
      if (!f) throw std::runtime_error("cannot write " + file.string());
      ++written;
    };
  }

  const auto started = std::chrono::steady_clock::now();
  try {
    storegen::Summary s = storegen::generate(db.string(), options);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("Wrote %s: %lld chats, %lld messages (%lld media) in %.2f s\n", db.c_str(),
                static_cast<long long>(s.chats), static_cast<long long>(s.messages),
                static_cast<long long>(s.media), secs);
    if (!media_dir.empty())
      std::printf("Wrote %lld media files under %s\n", static_cast<long long>(written),
                  media_dir.c_str());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
