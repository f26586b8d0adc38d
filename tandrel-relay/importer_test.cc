// Importing chat exports into a real messages.db: what lands in the store, what is never
// imported twice, and that a refused file leaves the store exactly as it was.
#include "tandrel-relay/importer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>

#include "sys/files.h"
#include "sys/sys.h"
#include "tandrel-relay/import_command.h"
#include "tandrel-relay/media_files.h"
#include "tandrel-relay/store_db.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned long flag = 0;       // general-purpose flag bits (1: encrypted)
  unsigned long unix_mode = 0;  // non-zero: made on Unix with this file mode
  int method = Z_DEFLATED;
};

void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_fileinfo info{};
    info.external_fa = e.unix_mode << 16;
    const unsigned long made_by = e.unix_mode ? (3UL << 8) | 20 : 20;
    ASSERT_EQ(zipOpenNewFileInZip4_64(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                      e.method, e.method ? 9 : 0, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                      Z_DEFAULT_STRATEGY, nullptr, 0, made_by, e.flag, 0),
              ZIP_OK);
    if (!e.content.empty()) {
      ASSERT_EQ(zipWriteInFileInZip(z, e.content.data(), static_cast<unsigned>(e.content.size())),
                ZIP_OK);
    }
    ASSERT_EQ(zipCloseFileInZip(z), ZIP_OK);
  }
  ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Rows of a query as "a|b|c" lines.
std::vector<std::string> rows(const fs::path& store, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(store_db::messages_db(store).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const unsigned char* t = sqlite3_column_text(st, i);
          line += (i ? "|" : "") + (t ? std::string(reinterpret_cast<const char*>(t)) : "NULL");
        }
        out.push_back(line);
      }
    }
    sqlite3_finalize(st);
  } else {
    out.push_back("cannot open: " + std::string(sqlite3_errmsg(db)));
  }
  sqlite3_close_v2(db);
  return out;
}

void exec(const fs::path& store, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2(store_db::messages_db(store).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
      SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close_v2(db);
}

// Everything a refused file could have changed: every row, and every file under the store
// but the engine's own side files.
std::string snapshot(const fs::path& store) {
  std::string s;
  for (const auto& r : rows(store, "SELECT type, name FROM sqlite_master ORDER BY name"))
    s += "schema: " + r + "\n";
  for (const char* table : {"chats", "messages", "imported_chats"}) {
    for (const auto& r : rows(store, std::string("SELECT * FROM ") + table + " ORDER BY rowid"))
      s += std::string(table) + ": " + r + "\n";
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(store, ec); it != fs::end(it); ++it) {
    const std::string name = it->path().filename().string();
    if (name.rfind("messages.db", 0) == 0) continue;
    s += "file: " + fs::relative(it->path(), store).string() + "\n";
  }
  return s;
}

// The process's zone for one test: the import reads local times in it.
class ZoneFixture : public ::testing::Test {
 protected:
  std::vector<importer::FileOutcome> run(const std::vector<fs::path>& files,
                                         importer::Options options = {}) {
    std::vector<importer::Input> inputs;
    for (const auto& f : files) inputs.push_back({f, f.filename().string()});
    return importer::import_files(store_, options, inputs);
  }
  fs::path file(const std::string& name, const std::string& text) {
    fs::path p = dir_.path() / name;
    write_text(p, text);
    return p;
  }
  TempDir dir_;
  fs::path store_ = dir_.path() / "store";
  test_support::ScopedZone zone_{"Europe/Berlin"};
};

using Import = ZoneFixture;

const std::string ANNA_CHAT =
    "\xEF\xBB\xBF"
    "31/03/2024, 11:58 - Messages and calls are end-to-end encrypted. No one outside of this "
    "chat, not even WhatsApp, can read or listen to them.\r\n"
    "13/01/2024, 09:00 - Anna Schmidt: <Media omitted>\r\n"
    "31/03/2024, 12:00 - Anna Schmidt: Are you coming on Sunday?\r\n"
    "31/03/2024, 12:01 - Ben: Yes!\nSee you at 7\r\n"
    "31/03/2024, 12:01 - Ben: ok\r\n"
    "31/03/2024, 12:01 - Ben: ok\r\n"
    "31/03/2024, 12:02 - Anna Schmidt: This message was deleted\r\n";

TEST_F(Import, AnIndividualChatLandsWithItsPeopleTimesAndCounts) {
  auto out = run({file("WhatsApp Chat with Anna Schmidt.txt", ANNA_CHAT)});
  ASSERT_EQ(out.size(), 1u);
  const auto& o = out[0];
  ASSERT_TRUE(o.imported) << o.error;
  EXPECT_EQ(o.chat_name, "Anna Schmidt");
  EXPECT_FALSE(o.group);
  EXPECT_EQ(o.me, "Ben");  // the chat is named after the other person
  EXPECT_EQ(o.read, 5u);
  EXPECT_EQ(o.added, 5u);  // the two identical "ok"s in one minute are both kept
  EXPECT_EQ(o.skipped_system, 1u);
  EXPECT_EQ(o.skipped_deleted, 1u);
  EXPECT_EQ(o.skipped_duplicates, 0u);
  EXPECT_NE(o.chat_jid.find("@imported.invalid"), std::string::npos);

  const std::string jid = o.chat_jid;
  EXPECT_EQ(rows(store_, "SELECT jid, name, last_message_time FROM chats"),
            std::vector<std::string>{jid + "|Anna Schmidt|2024-03-31 12:01:00.000000+02:00"});
  EXPECT_EQ(rows(store_, "SELECT jid FROM imported_chats"), std::vector<std::string>{jid});
  // Summer time began at 02:00 that day; January is winter time. The file's order is kept
  // among equal times.
  EXPECT_EQ(rows(store_,
                 "SELECT timestamp, sender = '4917612340000', is_from_me, content, "
                 "coalesce(media_type, '') FROM messages ORDER BY timestamp, rowid"),
            (std::vector<std::string>{
                "2024-01-13 09:00:00.000000+01:00|0|0||media",
                "2024-03-31 12:00:00.000000+02:00|0|0|Are you coming on Sunday?|",
                "2024-03-31 12:01:00.000000+02:00|1|1|Yes!\nSee you at 7|",
                "2024-03-31 12:01:00.000000+02:00|1|1|ok|",
                "2024-03-31 12:01:00.000000+02:00|1|1|ok|",
            }));
  // The other person is stored under the identity that is also the chat's JID, so the
  // server finds her chats and names her lines.
  EXPECT_EQ(rows(store_, "SELECT DISTINCT sender FROM messages WHERE is_from_me = 0"),
            std::vector<std::string>{jid});
  // The search index knows the new rows, and its trigger is there for the next writer.
  EXPECT_EQ(rows(store_, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"Sunday\"'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(rows(store_, "SELECT count(*) FROM sqlite_master WHERE name = 'messages_fts_insert'"),
            std::vector<std::string>{"1"});
  for (const auto& id : rows(store_, "SELECT id FROM messages")) {
    EXPECT_EQ(id.rfind("imp-", 0), 0u) << id;
  }
  EXPECT_EQ(importer::summary_line(o),
            "WhatsApp Chat with Anna Schmidt.txt: \"Anna Schmidt\" (individual), 5 messages read, "
            "5 new; skipped 1 system lines, 1 deleted, 0 duplicates; me: \"Ben\"");
}

TEST_F(Import, ImportingAgainAddsOnlyWhatIsNew) {
  const fs::path first = file("WhatsApp Chat with Anna Schmidt.txt", ANNA_CHAT);
  ASSERT_TRUE(run({first})[0].imported);
  auto again = run({first});
  ASSERT_TRUE(again[0].imported) << again[0].error;
  EXPECT_EQ(again[0].added, 0u);
  EXPECT_EQ(again[0].skipped_duplicates, 5u);

  // A later export of the same chat: what it shares is recognised, one "ok" more is new.
  fs::create_directory(dir_.path() / "later");
  const fs::path later = dir_.path() / "later" / "WhatsApp Chat with Anna Schmidt.txt";
  write_text(
      later,
      ANNA_CHAT + "31/03/2024, 12:01 - Ben: ok\r\n31/03/2024, 18:30 - Anna Schmidt: Great\r\n");
  auto more = run({later});
  ASSERT_TRUE(more[0].imported) << more[0].error;
  EXPECT_EQ(more[0].added, 2u);
  EXPECT_EQ(more[0].skipped_duplicates, 5u);
  EXPECT_EQ(rows(store_, "SELECT count(*) FROM messages"), std::vector<std::string>{"7"});
  EXPECT_EQ(rows(store_, "SELECT last_message_time FROM chats"),
            std::vector<std::string>{"2024-03-31 18:30:00.000000+02:00"});
}

// A phone whose clock was set back repeats times: identical messages at a repeated time are
// still different messages, and a second import still recognises every one.
TEST_F(Import, IdenticalMessagesAtARepeatedTimeAreAllKept) {
  const fs::path f = file("WhatsApp Chat with Jo.txt",
                          "1/2/24, 10:00 - Jo: ok\n1/2/24, 10:05 - Ben: hm\n"
                          "1/2/24, 10:00 - Jo: ok\n1/2/24, 10:00 - Jo: ok\n");
  auto first = run({f});
  ASSERT_TRUE(first[0].imported) << first[0].error;
  EXPECT_EQ(first[0].added, 4u);
  auto again = run({f});
  EXPECT_EQ(again[0].added, 0u);
  EXPECT_EQ(again[0].skipped_duplicates, 4u);
}

TEST_F(Import, PhoneNumbersJoinTheAccountsChatAndGroupsGetGroupJids) {
  // The account already has this person's chat, named and newer than the export.
  ASSERT_TRUE(sys::make_private_dir(store_));
  ASSERT_TRUE(store_db::ensure_schema(store_));
  exec(store_,
       "INSERT INTO chats VALUES ('4915123456789@s.whatsapp.net', 'Carla', "
       "'2025-01-01 10:00:00.000000+01:00')");
  auto out = run({file("WhatsApp Chat with +49 151 23456789.txt",
                       "01.02.24, 10:00 - +49 151 23456789: Hallo\n"
                       "01.02.24, 10:05 - Ben: Hi Carla\n"),
                  file("WhatsApp Chat with Climbing.txt",
                       "01.02.24, 09:00 - Ben created group \"Climbing\"\n"
                       "01.02.24, 09:01 - +49 151 23456789: Who is in?\n"
                       "01.02.24, 09:02 - Ben: me\n")});
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[0].imported) << out[0].error;
  ASSERT_TRUE(out[1].imported) << out[1].error;
  EXPECT_EQ(out[0].chat_jid, "4915123456789@s.whatsapp.net");
  EXPECT_FALSE(out[0].group);
  EXPECT_TRUE(out[1].group);  // a group event decides, though only two people wrote
  EXPECT_EQ(out[1].chat_jid.substr(out[1].chat_jid.size() - 5), "@g.us");
  EXPECT_EQ(out[1].me, "Ben");  // known from the individual chat of the same run
  // The account's chat keeps its name and its later time, and stays one it delivers to.
  EXPECT_EQ(rows(store_, "SELECT name, last_message_time FROM chats WHERE jid LIKE '49%'"),
            std::vector<std::string>{"Carla|2025-01-01 10:00:00.000000+01:00"});
  EXPECT_EQ(rows(store_, "SELECT jid FROM imported_chats"),
            std::vector<std::string>{out[1].chat_jid});
  EXPECT_EQ(rows(store_, "SELECT DISTINCT sender FROM messages WHERE is_from_me = 0"),
            std::vector<std::string>{"4915123456789"});
}

TEST_F(Import, MeIsNamedInferredAcrossFilesOrNobody) {
  const std::string a = "1/2/24, 10:00 - Dora: hi\n1/2/24, 10:01 - Ben: hey\n";
  const std::string b = "1/2/24, 11:00 - Ben: hello\n1/2/24, 11:01 - Eli: yo\n";
  // Neither file is named after one of its senders: only the run as a whole tells.
  auto across = run({file("WhatsApp Chat with D.txt", a), file("WhatsApp Chat with E.txt", b)});
  EXPECT_EQ(across[0].me, "Ben");
  EXPECT_EQ(across[1].me, "Ben");
  fs::remove_all(store_);
  auto alone = run({file("WhatsApp Chat with D.txt", a)});
  EXPECT_EQ(alone[0].me, "");
  EXPECT_EQ(rows(store_, "SELECT count(*) FROM messages WHERE is_from_me = 1"),
            std::vector<std::string>{"0"});
  fs::remove_all(store_);
  importer::Options named;
  named.me = {"Dora"};
  auto given = run({file("WhatsApp Chat with D.txt", a)}, named);
  EXPECT_EQ(given[0].me, "Dora");
  EXPECT_EQ(rows(store_, "SELECT content FROM messages WHERE is_from_me = 1"),
            std::vector<std::string>{"hi"});
}

TEST_F(Import, AZipBringsItsMediaIntoTheMediaStore) {
  const std::string photo("\x89PNG\r\n\x1a\n\0\0binary photo", 22);
  const fs::path zip = dir_.path() / "WhatsApp Chat - Hiking.zip";
  write_zip(zip,
            {{"_chat.txt",
              "[12.05.24, 18:30:12] Hiking: \xE2\x80\x8EMessages and calls are end-to-end "
              "encrypted.\n"
              "[12.05.24, 18:30:12] Hiking: \xE2\x80\x8E"
              "Fay created group \"Hiking\"\n"
              "[12.05.24, 18:31:00] Fay: \xE2\x80\x8E<attached: 00000003-PHOTO-2024-05-12.jpg>\n"
              "[12.05.24, 18:31:05] Gus: nice\n"
              "[12.05.24, 18:32:00] Ben: \xE2\x80\x8Eimage omitted\n"},
             {"00000003-PHOTO-2024-05-12.jpg", photo}});
  importer::Options options;
  options.me = {"Ben"};
  auto out = run({zip}, options);
  ASSERT_TRUE(out[0].imported) << out[0].error;
  EXPECT_EQ(out[0].chat_name, "Hiking");
  EXPECT_TRUE(out[0].group);
  EXPECT_EQ(out[0].media_files, 1u);
  auto media = rows(store_, "SELECT id, filename FROM messages WHERE media_type = 'image'");
  ASSERT_EQ(media.size(), 2u);
  const std::string id = media[0].substr(0, media[0].find('|'));
  EXPECT_EQ(media[0].substr(media[0].find('|') + 1), "00000003-PHOTO-2024-05-12.jpg");
  auto bytes = sys::read_file(media_files::upload_path(store_, out[0].chat_jid, id));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, photo);
}

// Each refusal names what is wrong and leaves rows and files as they were.
TEST_F(Import, ARefusedFileLeavesTheStoreAsItWas) {
  ASSERT_TRUE(run({file("WhatsApp Chat with Anna Schmidt.txt", ANNA_CHAT)})[0].imported);
  const std::string before = snapshot(store_);
  const std::string chat = "1/2/24, 10:00 - Hal: hi\n1/2/24, 10:01 - Ben: hey\n";
  const std::string bomb(64 << 20, '\0');
  struct Case {
    std::string label;
    std::function<fs::path()> make;
    std::string error_part;
  };
  auto zip = [&](std::vector<ZipEntry> entries) {
    return [this, entries] {
      fs::path p = dir_.path() / "WhatsApp Chat - Hal.zip";
      write_zip(p, entries);
      return p;
    };
  };
  auto text = [&](std::string content) {
    return [this, content] { return file("WhatsApp Chat with Hal.txt", content); };
  };
  const std::vector<Case> cases = {
      {"binary",
       text(std::string("\x7f"
                        "ELF\0\0\x01",
                        7)),
       "binary"},
      {"not UTF-8", text("1/2/24, 10:00 - Hal: caf\xE9\n"), "UTF-8"},
      {"no header", text("Dear Hal,\nthis is a letter.\n"), "header"},
      {"empty", text(""), "empty"},
      {"message too large", text("1/2/24, 10:00 - Hal: " + std::string(300 * 1024, 'x') + "\n"),
       "larger"},
      {"zip without chat text", zip({{"IMG-1.jpg", "x"}}), "no chat text"},
      {"encrypted zip", zip({{"WhatsApp Chat with Hal.txt", chat, 1}}), "encrypted"},
      {"absolute path", zip({{"WhatsApp Chat with Hal.txt", chat}, {"/tmp/evil.jpg", "x"}}),
       "absolute"},
      {"parent path", zip({{"WhatsApp Chat with Hal.txt", chat}, {"media/../../evil.jpg", "x"}}),
       ".."},
      {"link",
       zip({{"WhatsApp Chat with Hal.txt", chat}, {"IMG-1.jpg", "/etc/passwd", 0, 0120777}}),
       "link"},
      {"duplicate",
       zip({{"WhatsApp Chat with Hal.txt", chat}, {"IMG-1.jpg", "a"}, {"IMG-1.jpg", "b"}}),
       "twice"},
      {"bomb", zip({{"WhatsApp Chat with Hal.txt", chat}, {"IMG-1.jpg", bomb}}), "zip bomb"},
      {"no chat name", [this] { return file("notes.txt", "1/2/24, 10:00 - Hal: hi\n"); },
       "--chat-name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path input = c.make();
    auto out = run({input});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].imported);
    EXPECT_NE(out[0].error.find(c.error_part), std::string::npos) << out[0].error;
    EXPECT_EQ(snapshot(store_), before);
    fs::remove(input);
  }
}

// A store that fails half-way through a file (a full disk, a write refused) keeps none of
// it: not the rows written before the failure, not the media already unpacked.
TEST_F(Import, AFailureHalfWayKeepsNothingOfTheFile) {
  ASSERT_TRUE(run({file("WhatsApp Chat with Anna Schmidt.txt", ANNA_CHAT)})[0].imported);
  exec(store_,
       "CREATE TRIGGER refuse AFTER INSERT ON messages WHEN new.content = 'the last one' "
       "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const std::string before = snapshot(store_);
  const fs::path zip = dir_.path() / "WhatsApp Chat - Ivy.zip";
  write_zip(zip, {{"WhatsApp Chat with Ivy.txt",
                   "1/2/24, 10:00 - Ivy: IMG-1.jpg (file attached)\n"
                   "1/2/24, 10:01 - Ivy: the last one\n"},
                  {"IMG-1.jpg", "photo"}});
  auto out = run({zip});
  EXPECT_FALSE(out[0].imported);
  EXPECT_NE(out[0].error.find("disk full"), std::string::npos) << out[0].error;
  EXPECT_EQ(snapshot(store_), before);
}

TEST_F(Import, ADryRunWritesNothing) {
  importer::Options options;
  options.dry_run = true;
  auto out = run({file("WhatsApp Chat with Anna Schmidt.txt", ANNA_CHAT)}, options);
  ASSERT_TRUE(out[0].imported) << out[0].error;
  EXPECT_EQ(out[0].added, 5u);
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_NE(importer::summary_line(out[0]).find("dry run"), std::string::npos);
}

// The command as a person runs it: a line per imported file, the reason for a refused one
// on standard error, and its exit status.
TEST_F(Import, TheCommandReportsEachFileAndItsExitStatus) {
  const fs::path good = file("WhatsApp Chat with Anna Schmidt.txt", ANNA_CHAT);
  const fs::path bad = file("WhatsApp Chat with Hal.txt", "not a chat\n");
  auto command = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "WHATSAPP_DB_DIR=" + store_.string(),
                                     TANDREL_LINK_PATH, "import"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = sys::run_process(argv, {.timeout_seconds = 60});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : sys::ProcResult{};
  };
  auto both = command({"--time-zone", "America/St_Johns", good.string(), bad.string()});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out.rfind("WhatsApp Chat with Anna Schmidt.txt: \"Anna Schmidt\" (individual), "
                           "5 messages read, 5 new",
                           0),
            0u)
      << both.out;
  EXPECT_EQ(std::count(both.out.begin(), both.out.end(), '\n'), 1);
  EXPECT_NE(both.err.find("tandrel-link import: WhatsApp Chat with Hal.txt: "), std::string::npos)
      << both.err;
  EXPECT_EQ(rows(store_, "SELECT min(timestamp) FROM messages"),
            std::vector<std::string>{"2024-01-13 09:00:00.000000-03:30"});

  EXPECT_EQ(command({good.string()}).status, 0);
  for (const auto& usage :
       std::vector<std::vector<std::string>>{{},
                                             {"--group", "--individual", good.string()},
                                             {"--bogus", good.string()},
                                             {"--time-zone", "Mars/Olympus", good.string()},
                                             {"--me"}}) {
    auto r = command(usage);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("tandrel-link import: "), std::string::npos);
  }
}

}  // namespace
