#include "import/importer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>

#include "import/export_zip.h"
#include "import/import_store.h"
#include "jid/jid.h"
#include "sys/digest.h"
#include "sys/files.h"
#include "sys/text.h"

namespace importer {
namespace {

namespace fs = std::filesystem;
using chat_export::Entry;
using chat_export::Kind;
using chat_export::Media;
using chat_export::Source;

// Messages whose digests a file's walk keeps, to number identical ones: more than the 40,000
// the app exports at most, in a few MiB.
constexpr size_t MAX_TRACKED_MESSAGES = 65536;
// How often the progress callback hears of a file being read.
constexpr size_t PROGRESS_EVERY = 4096;
// Where the made-up identities of people known only by name live: ".invalid" is a
// name no network has, so no real account can ever have such an address.
constexpr char IDENTITY_SERVER[] = "@imported.invalid";
// Message IDs of imported rows. The bridge's own are upper-case hex after "3EB0".
constexpr char ID_PREFIX[] = "imp-";

// A readable part for an identity: the name's ASCII letters and digits, lower case, the
// rest folded into single dashes.
std::string slug(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(std::tolower(c));
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
    if (out.size() >= 24) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "contact" : out;
}

// One identity per name, the same in every chat and every later import.
std::string identity_for_name(const std::string& name) {
  return slug(name) + "." + sys::hex(sys::sha256("person\n" + name).substr(0, 6)) + IDENTITY_SERVER;
}

std::string jid_for_person(const std::string& name) {
  if (auto digits = chat_export::phone_digits(name)) return jid::user_jid(*digits);
  return identity_for_name(name);
}

std::string jid_for_group(const std::string& chat_name) {
  return "imported-" + sys::hex(sys::sha256("group\n" + chat_name).substr(0, 10)) + "@" +
         std::string(jid::GROUP_SERVER);
}

// What someone other than the person is stored as: a phone number's digits (as the bridge
// stores senders), or the name's identity. The person's own messages carry the account's
// number (none when no account is linked).
std::string stored_sender(const std::string& name) {
  if (auto digits = chat_export::phone_digits(name)) return *digits;
  return identity_for_name(name);
}

// Two decimal digits of `v` at `p`, four for a year.
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}
void put4(char* p, int v) {
  put2(p, v / 100);
  put2(p + 2, v % 100);
}

// A message's ID, into `out`: the chat's tag and the wall-clock time first, so that a file's
// rows go into the ID indexes near one another (a random order would touch every page of them
// on every import), then a digest of everything that tells it apart, and its position among
// identical messages at one time. Written by hand: it is made for every message of a file.
void id_for(std::string& out, const std::string& chat_tag, const chat_export::LocalTime& t,
            std::string_view digest, int position) {
  static constexpr char HEX[] = "0123456789abcdef";
  char when[14];
  put4(when, t.year);
  put2(when + 4, t.month);
  put2(when + 6, t.day);
  put2(when + 8, t.hour);
  put2(when + 10, t.minute);
  put2(when + 12, t.second);
  out.assign(ID_PREFIX);
  out += chat_tag;
  out.append(when, sizeof when);
  for (size_t i = 0; i < 5; ++i) {
    const auto b = static_cast<unsigned char>(digest[i]);
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  if (position) {
    out += '-';
    out += std::to_string(position);
  }
}

// "YYYY-MM-DD HH:MM:SS", appended to `out`.
void append_civil(std::string& out, const chat_export::LocalTime& t) {
  char buf[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0',
                  ' ', '0', '0', ':', '0', '0', ':', '0', '0'};
  put4(buf, t.year);
  put2(buf + 5, t.month);
  put2(buf + 8, t.day);
  put2(buf + 11, t.hour);
  put2(buf + 14, t.minute);
  put2(buf + 17, t.second);
  out.append(buf, sizeof buf);
}

// How many identical messages (by their digest) a file's walk has met so far: a table of
// fixed size rather than a map of strings, since it is asked once for every message. Emptied
// whenever it holds MAX_TRACKED_MESSAGES digests, before the next is looked up: the positions,
// and with them the IDs, must stay those that earlier imports gave the same file.
class Positions {
 public:
  Positions() : slots_(SLOTS) {}
  // The position of the message with `digest` (its first 16 bytes) among those before it.
  int next(std::string_view digest) {
    if (used_ >= MAX_TRACKED_MESSAGES) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      used_ = 0;
    }
    std::uint64_t a, b;
    std::memcpy(&a, digest.data(), 8);
    std::memcpy(&b, digest.data() + 8, 8);
    for (size_t i = a & (SLOTS - 1);; i = (i + 1) & (SLOTS - 1)) {
      Slot& s = slots_[i];
      if (s.count && s.a == a && s.b == b) return s.count++;
      if (s.count == 0) {
        s = Slot{a, b, 1};
        ++used_;
        return 0;
      }
    }
  }

 private:
  struct Slot {
    std::uint64_t a = 0, b = 0;
    int count = 0;  // 0: free
  };
  static constexpr size_t SLOTS = 2 * MAX_TRACKED_MESSAGES;  // at most half full
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

std::string order_name(chat_export::DateOrder o) {
  switch (o) {
    case chat_export::DateOrder::day_month_year:
      return "day/month/year";
    case chat_export::DateOrder::month_day_year:
      return "month/day/year";
    case chat_export::DateOrder::year_month_day:
      return "year/month/day";
  }
  return "";
}

// A reader over a plain file from its start.
sys::Expected<Source> file_source(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sys::Unexpected{sys::errno_message("cannot open it", errno)};
  auto guard = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  return Source([guard](char* buf, size_t n) -> sys::Expected<size_t> {
    for (;;) {
      ssize_t got = ::read(*guard, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return sys::Unexpected{sys::errno_message("cannot read it", errno)};
    }
  });
}

// One input, opened and surveyed, waiting for its turn.
struct Prepared {
  Input input;
  std::string error;  // refused before its turn
  bool zip = false;
  export_zip::Archive archive;
  std::string text_entry;
  std::string chat_name;
  chat_export::Survey survey;
  bool group = false;
  std::optional<std::string> me;  // the sender name taken as the person
  bool me_decided = false;        // false: nobody can tell, and the file waits to be told
  bool undecided = false;         // refused for that
  bool no_chat_name = false;      // refused for want of the chat's name

  sys::Expected<Source> source() {
    if (zip) return archive.open_entry(text_entry);
    return file_source(input.path);
  }
};

void prepare(Prepared& p, const Options& options) {
  struct stat st {};
  if (::stat(p.input.path.c_str(), &st) != 0) {
    p.error = sys::errno_message("cannot read it", errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    p.error = "not a regular file";
    return;
  }
  if (static_cast<std::uint64_t>(st.st_size) > MAX_FILE_BYTES) {
    p.error =
        "larger than " + std::to_string(MAX_FILE_BYTES >> 30) + " GiB, more than any chat export";
    return;
  }
  if (st.st_size == 0) {
    p.error = "the file is empty";
    return;
  }
  std::optional<std::string> named = options.chat_name;
  p.zip = export_zip::looks_like_zip(p.input.path);
  if (!named) named = chat_export::chat_name_from_file_name(p.input.name);
  if (p.zip) {
    auto opened = export_zip::open(p.input.path);
    if (!opened) {
      p.error = opened.error();
      return;
    }
    p.archive = std::move(*opened);
    auto text = p.archive.chat_text();
    if (!text) {
      p.error = "the archive holds no chat text (no _chat.txt and not exactly one .txt file)";
      return;
    }
    p.text_entry = *text;
    if (!named) named = chat_export::chat_name_from_file_name(p.text_entry);
  }
  if (!named || named->empty()) {
    p.no_chat_name = true;
    p.error =
        "cannot tell the chat's name from the file name: give it with --chat-name NAME, "
        "or name the file \"WhatsApp Chat with NAME.txt\"";
    return;
  }
  p.chat_name = *named;
  auto source = p.source();
  if (!source) {
    p.error = source.error();
    return;
  }
  auto surveyed = chat_export::survey(*source, p.chat_name);
  if (!surveyed) {
    p.error = surveyed.error();
    return;
  }
  p.survey = std::move(*surveyed);
  p.group = options.group ? *options.group : p.survey.group_event || p.survey.senders.size() > 2;
}

bool same_person(const std::string& sender, const std::string& given) {
  if (sender == given) return true;
  auto a = chat_export::phone_digits(sender);
  auto b = chat_export::phone_digits(given);
  return a && b && *a == *b;
}

// Who is the person in each file: those named with --me (nobody, where none of them wrote
// in it); else, in an individual chat named after the other person, the remaining sender;
// else the one person those chats agree on, or the one sender common to every individual
// chat of the run, where that person wrote in the file. An individual chat with one sender
// is decided too: the person named in the chat's name wrote alone, or else the person did.
// Anything else stays undecided, and such a file is not imported until the person says.
void decide_me(std::vector<Prepared>& files, const Options& options) {
  if (!options.me.empty()) {
    for (auto& p : files) {
      p.me_decided = true;
      for (const auto& s : p.survey.senders) {
        for (const auto& m : options.me) {
          if (same_person(s, m) && !p.me) p.me = s;
        }
      }
    }
    return;
  }
  std::optional<std::set<std::string>> common;
  std::set<std::string> shown;  // who the chats named after the other person show as me
  int individual = 0;
  for (auto& p : files) {
    if (!p.error.empty() || p.group) continue;
    ++individual;
    const auto& senders = p.survey.senders;
    std::set<std::string> set(senders.begin(), senders.end());
    if (!common) {
      common = set;
    } else {
      std::set<std::string> both;
      std::set_intersection(common->begin(), common->end(), set.begin(), set.end(),
                            std::inserter(both, both.end()));
      common = both;
    }
    if (senders.size() == 2) {
      if (senders[0] == p.chat_name) p.me = senders[1];
      if (senders[1] == p.chat_name) p.me = senders[0];
      if (p.me) shown.insert(*p.me);
    }
  }
  std::optional<std::string> run_me;
  if (shown.size() == 1) {
    run_me = *shown.begin();
  } else if (shown.empty() && individual >= 2 && common && common->size() == 1) {
    run_me = *common->begin();
  }
  for (auto& p : files) {
    if (!p.error.empty()) continue;
    const auto& senders = p.survey.senders;
    if (!p.me && run_me && std::find(senders.begin(), senders.end(), *run_me) != senders.end()) {
      p.me = *run_me;
    }
    if (!p.me && !p.group && senders.size() == 1 && senders[0] != p.chat_name) p.me = senders[0];
    p.me_decided = p.me || (!p.group && senders.size() == 1);
  }
}

std::string chat_jid_for(const Prepared& p) {
  if (p.group) return jid_for_group(p.chat_name);
  std::vector<std::string> others;
  for (const auto& s : p.survey.senders) {
    if (!p.me || s != *p.me) others.push_back(s);
  }
  if (others.size() == 1) return jid_for_person(others[0]);
  return jid_for_person(p.chat_name);
}

// What a file put into the media store before its commit: the files, and the folders made
// for them. All of it goes again unless the commit succeeds, so a refused file leaves no
// trace there.
struct Extracted {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;  // made here, outermost first
  bool keep = false;
  ~Extracted() {
    if (keep) return;
    std::error_code ec;
    for (const auto& f : files) fs::remove(f, ec);
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) fs::remove(*d, ec);  // only if empty
  }
  // Makes the folders from `root` down to `dir` that are missing, private to the user.
  sys::Expected<void> make_dirs(const fs::path& root, const fs::path& dir) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path d = dir; d != root && d.has_relative_path() && !fs::exists(d, ec);
         d = d.parent_path()) {
      missing.push_back(d);
    }
    for (auto d = missing.rbegin(); d != missing.rend(); ++d) {
      if (auto made = sys::make_private_dir(*d); !made) return made;
      dirs.push_back(*d);
    }
    return {};
  }
};

FileOutcome import_one(const Store& store, const Options& options, Prepared& p,
                       const Progress& progress) {
  FileOutcome o;
  o.name = p.input.name;
  o.dry_run = options.dry_run;
  o.chat_name = p.chat_name;
  o.group = p.group;
  o.order = p.survey.format.order;
  o.order_assumed = p.survey.format.order_assumed;
  o.me = p.me.value_or("");
  o.chat_jid = chat_jid_for(p);
  auto refused = [&](std::string why) {
    FileOutcome r;
    r.name = o.name;
    r.dry_run = o.dry_run;
    r.error = std::move(why);
    return r;
  };

  auto writer = import_store::begin(store.dir, options.dry_run);
  if (!writer) return refused("cannot open the store: " + writer.error());
  if (!options.dry_run) {
    auto digest = sys::sha256_file_hex(p.input.path);
    if (!digest || !*digest)
      return refused("cannot read it: " + (digest ? "gone" : digest.error()));
    import_store::ImportRecord rec;
    rec.file_name = o.name;
    rec.file_digest = **digest;
    rec.chat_jid = o.chat_jid;
    rec.chat_name = o.chat_name;
    rec.zone = options.zone.name();
    rec.me = o.me;
    rec.imported_at = zone::instant_stamp(options.zone, std::chrono::system_clock::now());
    if (auto recorded = writer->record(rec); !recorded) {
      return refused("cannot write the store: " + recorded.error());
    }
    // Everyone the file names is found by that name, also those no chat row names.
    for (const auto& sender : p.survey.senders) {
      if (p.me && sender == *p.me) continue;
      if (auto named = writer->name(jid_for_person(sender), sender); !named) {
        return refused("cannot write the store: " + named.error());
      }
    }
  }
  auto source = p.source();
  if (!source) return refused(source.error());

  struct Pending {
    std::string id;
    std::string entry;
  };
  std::vector<Pending> media;
  std::set<std::string> claimed;  // zip entries already given to a message
  std::string last_time;
  // Identical messages at one time are told apart by their position, so both are kept,
  // also when the file's times go back and forth (a phone's clock set back, several chats
  // pasted into one file). The digest covers the time, so one table serves the whole file.
  Positions positions;
  const std::string chat_tag = sys::hex(sys::sha256("chat\n" + o.chat_jid).substr(0, 3));
  zone::Sequence times(options.zone);
  // What each sender is stored as, worked out once per sender rather than per message.
  std::unordered_map<std::string, std::string> stored;
  // Reused for every message, so that the walk allocates only when a text outgrows them.
  import_store::Row r;
  r.chat_jid = o.chat_jid;
  std::string digested;

  auto walked = chat_export::entries(
      *source, p.survey.format, p.chat_name, [&](const Entry& e) -> sys::Expected<void> {
        if (e.kind == Kind::system) {
          ++o.skipped_system;
          return {};
        }
        if (e.kind == Kind::deleted) {
          ++o.skipped_deleted;
          return {};
        }
        ++o.read;
        if (progress && o.read % PROGRESS_EVERY == 0) progress(o.name, o.read);
        const bool from_me = p.me && e.sender == *p.me;
        digested.assign(o.chat_jid);
        digested += '\n';
        append_civil(digested, e.time);
        digested += '\n';
        digested += e.sender;
        digested += '\n';
        digested += e.text;
        digested += '\n';
        if (e.media != Media::none) {
          digested += e.media_type;
          digested += '\n';
          digested += e.attached_name;
        }
        const std::string digest = sys::sha256(digested);
        id_for(r.id, chat_tag, e.time, digest, positions.next(digest));
        if (from_me) {
          r.sender = store.own_number;
        } else if (auto known = stored.find(e.sender); known != stored.end()) {
          r.sender = known->second;
        } else {
          r.sender = stored_sender(e.sender);
          // Bounded like the survey's senders: past that, a sender is worked out each time.
          if (stored.size() < chat_export::MAX_SENDERS) stored.emplace(e.sender, r.sender);
        }
        r.content = e.text;
        times.stamp_into(r.timestamp, e.time);
        r.is_from_me = from_me;
        r.media_type.clear();
        r.filename.clear();
        if (e.media != Media::none) r.media_type = e.media_type;
        if (e.media == Media::attached) r.filename = e.attached_name;
        if (r.timestamp > last_time) last_time = r.timestamp;
        // Only a new message brings its file: whether one is new is asked before its row goes
        // in, for the few with a file.
        if (p.zip && e.media == Media::attached) {
          auto entry = p.archive.find(e.attached_name);
          if (entry && !claimed.count(*entry)) {
            auto there = writer->has(r.id, r.chat_jid);
            if (!there) return sys::Unexpected{"cannot read the store: " + there.error()};
            if (!*there) {
              claimed.insert(*entry);
              media.push_back({r.id, *entry});
            }
          }
        }
        if (auto added = writer->add(r); !added) {
          return sys::Unexpected{"cannot write the store: " + added.error()};
        }
        return {};
      });
  if (!walked) return refused(walked.error());
  if (o.read == 0) return refused("no messages in it, only notices");
  auto added = writer->finish();
  if (!added) return refused("cannot write the store: " + added.error());
  o.added = *added;
  o.skipped_duplicates = o.read - o.added;

  Extracted extracted;
  if (!options.dry_run) {
    for (const auto& m : media) {
      const fs::path target = store.media_path(o.chat_jid, m.id);
      sys::Expected<void> made = extracted.make_dirs(store.dir, target.parent_path());
      std::error_code ec;
      fs::remove(target, ec);  // left by an import that failed after writing it
      if (made) made = p.archive.extract(m.entry, target);
      if (!made) return refused("cannot put " + m.entry + " into the media store: " + made.error());
      extracted.files.push_back(target);
    }
    auto chat = writer->chat({o.chat_jid, o.chat_name, last_time});
    if (!chat) return refused("cannot write the store: " + chat.error());
    auto committed = writer->commit(media.size());
    if (!committed) return refused("cannot write the store: " + committed.error());
    extracted.keep = true;
  }
  o.media_files = media.size();
  o.imported = true;
  return o;
}

}  // namespace

std::string summary_line(const FileOutcome& o) {
  if (!o.imported) return o.name + ": not imported: " + o.error;
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  std::string line =
      o.name + ": " + quoted(o.chat_name) + " (" + (o.group ? "group" : "individual") + "), " +
      counted(o.read, "message", "messages") + " read, " + counted(o.added, "new", "new") +
      "; skipped " + counted(o.skipped_system, "system line", "system lines") + ", " +
      counted(o.skipped_deleted, "deleted", "deleted") + ", " +
      counted(o.skipped_duplicates, "duplicate", "duplicates");
  if (o.media_files) line += "; " + counted(o.media_files, "media file", "media files");
  line += "; me: " + (o.me.empty()
                          ? std::string("nobody (the export does not show which sender you are)")
                          : quoted(o.me));
  if (o.order_assumed) {
    line += "; dates read as " + order_name(o.order) + " (nothing in the file decided it)";
  }
  if (o.dry_run) line += " (dry run: nothing written)";
  return line;
}

std::vector<FileOutcome> import_files(const Store& store, const Options& options,
                                      const std::vector<Input>& inputs, const Progress& progress,
                                      const Finished& finished) {
  std::vector<Prepared> files(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    files[i].input = inputs[i];
    prepare(files[i], options);
  }
  decide_me(files, options);
  for (auto& p : files) {
    if (!p.error.empty() || p.me_decided) continue;
    std::string names;
    for (const auto& s : p.survey.senders) names += (names.empty() ? "" : ", ") + s;
    p.error = "cannot tell which sender is you (" + names +
              "): name yourself with --me NAME, or --me with a name not among them if you wrote "
              "nothing there";
    p.undecided = true;
  }
  std::vector<FileOutcome> out;
  // The store is made only for a file about to be written, and unmade again when nothing was
  // written to it after all: a refused run leaves the directory as it found it.
  std::error_code ec;
  const fs::path db_file = store.dir / "messages.db";
  const bool had_dir = fs::exists(store.dir, ec);
  const bool had_db = fs::exists(db_file, ec);
  std::optional<std::string> not_ready;
  bool ready = false;
  bool wrote = false;
  for (auto& p : files) {
    if (p.error.empty() && !options.dry_run && !ready && !not_ready) {
      sys::Expected<void> made = sys::make_private_dir(store.dir);
      if (made && store.prepare) made = store.prepare();
      if (made) {
        ready = true;
      } else {
        not_ready = "cannot prepare the store: " + made.error();
      }
    }
    if (p.error.empty() && not_ready) p.error = *not_ready;
    if (!p.error.empty()) {
      FileOutcome o;
      o.name = p.input.name;
      o.dry_run = options.dry_run;
      o.error = p.error;
      o.chat_name_unknown = p.no_chat_name;
      if (p.undecided) {
        o.me_undecided = true;
        o.senders = p.survey.senders;
        o.chat_name = p.chat_name;
      }
      out.push_back(o);
      if (finished) finished(out.back());
      continue;
    }
    out.push_back(import_one(store, options, p, progress));
    if (out.back().imported) wrote = true;
    if (finished) finished(out.back());
  }
  if (!options.dry_run && !wrote) {
    if (!had_db) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::remove(db_file.string() + suffix, ec);
      }
    }
    if (!had_dir) fs::remove(store.dir, ec);  // only if empty
  }
  return out;
}

sys::Expected<std::vector<import_store::ImportRecord>> list_imports(const Store& store) {
  return import_store::list(store.dir);
}

sys::Expected<import_store::Removed> remove_imports(const Store& store,
                                                    const std::vector<std::int64_t>& ids) {
  auto removed = import_store::remove(store.dir, ids);
  if (!removed || !store.media_path) return removed;
  std::error_code ec;
  for (const auto& m : removed->messages) {
    if (m.media_type.empty()) continue;
    const fs::path f = store.media_path(m.chat_jid, m.id);
    fs::remove(f, ec);
    // The folder of the chat's files goes with its last file.
    if (fs::is_empty(f.parent_path(), ec)) fs::remove(f.parent_path(), ec);
  }
  return removed;
}

std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string counted(std::size_t n, const std::string& one, const std::string& many) {
  return grouped(n) + " " + (n == 1 ? one : many);
}

std::string record_line(const import_store::ImportRecord& r) {
  std::string line = std::to_string(r.id) + " " + r.imported_at.substr(0, 16) + " \"" +
                     r.file_name + "\": \"" + r.chat_name + "\", " +
                     counted(r.messages, "message", "messages") + " (" +
                     counted(r.added, "new", "new") + ")";
  if (r.media_files) line += ", " + counted(r.media_files, "media file", "media files");
  line += "; zone " + r.zone + "; me: " + (r.me.empty() ? "nobody" : "\"" + r.me + "\"");
  return line;
}

}  // namespace importer
