// Writes chat exports as the phone app writes them ("Export chat", without media), for the
// import benchmark: FILES chats of MESSAGES messages each, Android lines with day-first
// dates, texts from the demo store's generator, every 25th chat a group. With --message-bytes,
// every message is that many bytes of the file (header, text in lines of a few hundred bytes,
// final line break): the large messages that bound the import's memory.
//
//   tandrel-export-gen --out DIR --files N --messages N [--seed N] [--message-bytes N]
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "storegen/random.h"
#include "storegen/text.h"

namespace {

namespace fs = std::filesystem;

long long number(const std::string& s) {
  size_t used = 0;
  long long v = std::stoll(s, &used);
  if (used != s.size() || v < 1) throw std::invalid_argument("not a positive number: " + s);
  return v;
}

// A text of exactly `bytes` bytes: sentences of the generator in lines of a few hundred bytes,
// cut on a character's boundary and filled up with periods.
std::string sized_text(storegen::Random& r, long long bytes) {
  std::string text;
  size_t line = 0;
  while (static_cast<long long>(text.size()) < bytes) {
    std::string s = storegen::message_text(r);
    if (line > 200 + r.below(300)) {
      text += '\n';
      line = 0;
    } else if (!text.empty()) {
      text += ' ';
    }
    text += s;
    line += s.size() + 1;
  }
  size_t cut = static_cast<size_t>(bytes < 0 ? 0 : bytes);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  text.append(static_cast<size_t>(bytes) - text.size(), '.');
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path out;
  long long files = 1, messages = 40000, seed = 1, message_bytes = 0;
  try {
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string a = argv[i], v = argv[i + 1];
      if (a == "--out") {
        out = v;
      } else if (a == "--files") {
        files = number(v);
      } else if (a == "--messages") {
        messages = number(v);
      } else if (a == "--seed") {
        seed = number(v);
      } else if (a == "--message-bytes") {
        message_bytes = number(v);
      } else {
        throw std::invalid_argument("unknown argument " + a);
      }
    }
    if (out.empty()) throw std::invalid_argument("--out DIR is needed");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tandrel-export-gen: %s\n", e.what());
    return 2;
  }
  fs::create_directories(out);
  storegen::Random r(static_cast<std::uint64_t>(seed));
  const std::string me = "Sam Taylor";
  for (long long f = 0; f < files; ++f) {
    const bool group = f % 25 == 24;
    std::vector<std::string> people;
    const int others = group ? 2 + static_cast<int>(r.below(10)) : 1;
    for (int i = 0; i < others; ++i)
      people.push_back(storegen::person_name(r) + " " + std::to_string(f));
    const std::string chat = group ? storegen::group_name(r) + " " + std::to_string(f) : people[0];
    FILE* fp = std::fopen((out / ("WhatsApp Chat with " + chat + ".txt")).c_str(), "w");
    if (!fp) {
      std::perror("tandrel-export-gen");
      return 1;
    }
    // Minutes since 2020-01-01 00:00, moving forward in bursts.
    long long minute = static_cast<long long>(r.below(60 * 24 * 365));
    std::fprintf(fp,
                 "01/01/2020, 00:00 - Messages and calls are end-to-end encrypted. No one outside "
                 "of this chat, not even WhatsApp, can read or listen to them.\n");
    for (long long m = 0; m < messages; ++m) {
      minute +=
          r.chance(0.7) ? static_cast<long long>(r.below(3)) : static_cast<long long>(r.below(600));
      // A calendar of 12 months of 28 days keeps the arithmetic trivial and every date valid.
      long long day = minute / (24 * 60);
      int year = 2020 + static_cast<int>(day / 336), month = static_cast<int>(day % 336 / 28) + 1,
          dom = static_cast<int>(day % 28) + 1;
      int hour = static_cast<int>(minute / 60 % 24), min = static_cast<int>(minute % 60);
      const std::string& sender = r.chance(0.45) ? me : people[r.below(people.size())];
      std::string text = r.chance(0.05) ? "<Media omitted>" : storegen::message_text(r);
      char head[160];
      std::snprintf(head, sizeof head, "%02d/%02d/%04d, %02d:%02d - %s: ", dom, month, year, hour,
                    min, sender.c_str());
      if (message_bytes) text = sized_text(r, message_bytes - std::strlen(head) - 1);
      std::fprintf(fp, "%s%s\n", head, text.c_str());
    }
    std::fclose(fp);
  }
  std::printf("wrote %lld exports of %lld messages to %s\n", files, messages, out.c_str());
  return 0;
}
