// Importing chat exports into a real messages.db: what lands in the store, what is never
// imported twice, and that a refused file leaves the store exactly as it was.
#include "import/importer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>

#include "schema/messages_sql.h"
#include "sys/files.h"
#include "testing/sql_rows.h"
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
  return test_support::sql_rows(store / "messages.db", sql);
}

void exec(const fs::path& store, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((store / "messages.db").c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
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

// A store as a bridge gives it to the import, times read in Berlin unless a test says else.
class ImportFixture : public ::testing::Test {
 protected:
  std::vector<importer::FileOutcome> run(const std::vector<fs::path>& files,
                                         importer::Options options = {}) {
    if (!options.zone.rules()) options.zone = *zone::find("Europe/Berlin");
    std::vector<importer::Input> inputs;
    for (const auto& f : files) inputs.push_back({f, f.filename().string()});
    return importer::import_files(target_, options, inputs);
  }
  fs::path file(const std::string& name, const std::string& text) {
    fs::path p = dir_.path() / name;
    write_text(p, text);
    return p;
  }
  void make_store() {
    ASSERT_TRUE(sys::make_private_dir(store_));
    exec(store_, MESSAGES_SCHEMA_SQL);
  }
  fs::path media_path(const std::string& chat_jid, const std::string& id) const {
    return store_ / "media" / chat_jid / id;
  }
  TempDir dir_;
  fs::path store_ = dir_.path() / "store";
  importer::Store target_{
      store_, "",
      [this]() -> sys::Expected<void> {
        make_store();
        return {};
      },
      [this](const std::string& chat, const std::string& id) { return media_path(chat, id); }};
};

using Import = ImportFixture;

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
                 "SELECT timestamp, sender = '', is_from_me, content, "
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
            "5 new; skipped 1 system line, 1 deleted, 0 duplicates; me: \"Ben\"");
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
  // The search index matches the rows, and merges its segments as the store had it.
  exec(store_, "INSERT INTO messages_fts (messages_fts) VALUES ('integrity-check')");
  EXPECT_EQ(rows(store_, "SELECT v FROM messages_fts_config WHERE k = 'automerge'"),
            std::vector<std::string>{"4"});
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

// The hour clocks go back in (Berlin, 27 October 2024, 03:00 back to 02:00) comes twice: the
// file's order says which reading a time is, and the zone is the one given, whatever the
// process's own.
TEST_F(Import, TheRepeatedHourFollowsTheFilesOrder) {
  const fs::path f = file("WhatsApp Chat with Jo.txt",
                          "27/10/2024, 02:30 - Jo: before\n27/10/2024, 02:10 - Jo: after\n"
                          "27/10/2024, 03:10 - Jo: later\n");
  auto out = run({f});
  ASSERT_TRUE(out[0].imported) << out[0].error;
  EXPECT_EQ(rows(store_, "SELECT timestamp, content FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"2024-10-27 02:30:00.000000+02:00|before",
                                      "2024-10-27 02:10:00.000000+01:00|after",
                                      "2024-10-27 03:10:00.000000+01:00|later"}));
}

TEST_F(Import, PhoneNumbersJoinTheAccountsChatAndGroupsGetGroupJids) {
  // The account already has this person's chat, named and newer than the export.
  make_store();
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

// Me is who the person says, or who the files show; where nothing tells, the file is refused
// with its senders to choose from, and nothing of it is written. The person's own messages
// carry the linked account's number, or no sender where none is linked.
TEST_F(Import, MeIsNamedInferredAcrossFilesOrRefused) {
  const std::string a = "1/2/24, 10:00 - Dora: hi\n1/2/24, 10:01 - Ben: hey\n";
  const std::string b = "1/2/24, 11:00 - Ben: hello\n1/2/24, 11:01 - Eli: yo\n";
  // Neither file is named after one of its senders: only the run as a whole tells.
  auto across = run({file("WhatsApp Chat with D.txt", a), file("WhatsApp Chat with E.txt", b)});
  EXPECT_EQ(across[0].me, "Ben");
  EXPECT_EQ(across[1].me, "Ben");
  EXPECT_EQ(
      rows(store_, "SELECT DISTINCT sender, is_from_me FROM messages WHERE content LIKE 'he%'"),
      std::vector<std::string>{"|1"});
  fs::remove_all(store_);
  auto alone = run({file("WhatsApp Chat with D.txt", a),
                    file("WhatsApp Chat with Eli.txt", "1/2/24, 11:01 - Eli: yo\n")});
  EXPECT_FALSE(alone[0].imported);
  EXPECT_TRUE(alone[0].me_undecided);
  EXPECT_EQ(alone[0].senders, (std::vector<std::string>{"Dora", "Ben"}));
  EXPECT_EQ(alone[0].error,
            "cannot tell which sender is you (Dora, Ben): name yourself with --me NAME, or --me "
            "with a name not among them if you wrote nothing there");
  EXPECT_TRUE(alone[1].imported) << "the other files go on";
  EXPECT_EQ(alone[1].me, "");  // Eli wrote alone in the chat named after Eli
  fs::remove_all(store_);
  const auto group = "1/2/24, 10:00 - Dora created group \"G\"\n1/2/24, 10:01 - Dora: hi\n";
  EXPECT_TRUE(run({file("WhatsApp Chat with G.txt", group)})[0].me_undecided);
  EXPECT_FALSE(fs::exists(store_));

  const struct {
    std::vector<std::string> me;
    std::string own_number;
    const char* taken;
    const char* mine;  // sender|is_from_me of "hi"
  } named[] = {
      {{"Dora"}, "", "Dora", "|1"},
      {{"Dora"}, "4917600000001", "Dora", "4917600000001|1"},
      {{"Fay", "+49 151 1", "Dora"}, "", "Dora", "|1"},
      // Someone not among the senders: the person wrote nothing there.
      {{"Zed"}, "", "", "dora.8cf96d62b143@imported.invalid|0"},
  };
  for (const auto& c : named) {
    fs::remove_all(store_);
    importer::Options options;
    options.me = c.me;
    target_.own_number = c.own_number;
    auto given = run({file("WhatsApp Chat with G.txt", group)}, options);
    ASSERT_TRUE(given[0].imported) << given[0].error;
    EXPECT_EQ(given[0].me, c.taken);
    EXPECT_EQ(rows(store_, "SELECT sender, is_from_me FROM messages WHERE content = 'hi'"),
              std::vector<std::string>{c.mine});
  }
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
  auto bytes = sys::read_file(media_path(out[0].chat_jid, id));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, photo);
  EXPECT_EQ(importer::list_imports(target_)->at(0).media_files, 1u);
  // Removed, the import takes its file along.
  ASSERT_TRUE(importer::remove_imports(target_, {1}));
  EXPECT_FALSE(fs::exists(media_path(out[0].chat_jid, id)));
}

// Everyone a file names is found by that name: people known only by name under their
// identity, people known by number under their number's JID, the person never.
TEST_F(Import, EveryPersonGetsTheNameTheExportShows) {
  auto out = run({file("WhatsApp Chat with Climbing.txt",
                       "01.02.24, 09:00 - Ben created group \"Climbing\"\n"
                       "01.02.24, 09:01 - +49 151 23456789: Who is in?\n"
                       "01.02.24, 09:02 - Anna Schmidt: me\n01.02.24, 09:03 - Ben: and me\n")},
                 [] {
                   importer::Options o;
                   o.me = {"Ben"};
                   return o;
                 }());
  ASSERT_TRUE(out[0].imported) << out[0].error;
  EXPECT_EQ(rows(store_, "SELECT jid, name FROM contact_names ORDER BY name"),
            (std::vector<std::string>{"4915123456789@s.whatsapp.net|+49 151 23456789",
                                      "anna-schmidt.0999a18b2450@imported.invalid|Anna Schmidt"}));
  EXPECT_EQ(rows(store_,
                 "SELECT count(*) FROM messages WHERE sender = "
                 "'anna-schmidt.0999a18b2450@imported.invalid'"),
            std::vector<std::string>{"1"});
}

// Each import that wrote is recorded and can be taken back: what another import also holds
// stays, as do the bridge's own rows; a removed file imported again is read anew.
TEST_F(Import, ImportsAreListedRemovedAndRedone) {
  make_store();
  exec(store_,
       "INSERT INTO chats VALUES ('4915123456789@s.whatsapp.net', 'Carla', "
       "'2025-01-01 10:00:00.000000+01:00');"
       "INSERT INTO messages (id, chat_jid, sender, content, timestamp, is_from_me) VALUES "
       "('3EB0AA', '4915123456789@s.whatsapp.net', '4915123456789', 'bridge row', "
       "'2025-01-01 10:00:00.000000+01:00', 0)");
  const fs::path first = file("WhatsApp Chat with Anna Schmidt.txt", ANNA_CHAT);
  fs::create_directory(dir_.path() / "later");
  const fs::path later = dir_.path() / "later" / "WhatsApp Chat with Anna Schmidt.txt";
  write_text(later, ANNA_CHAT + "31/03/2024, 18:30 - Anna Schmidt: Great\r\n");
  const fs::path carla =
      file("WhatsApp Chat with +49 151 23456789.txt",
           "01.02.24, 10:00 - +49 151 23456789: Hallo\n01.02.24, 10:05 - Ben: Hi\n");
  ASSERT_TRUE(run({first})[0].imported);
  ASSERT_TRUE(run({later, carla})[1].imported);
  auto listed = importer::list_imports(target_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[1].messages, 6u) << "it holds the messages the first import brought too";
  EXPECT_EQ((*listed)[1].added, 1u);
  EXPECT_EQ((*listed)[1].zone, "Europe/Berlin");
  EXPECT_EQ((*listed)[1].me, "Ben");
  EXPECT_EQ((*listed)[1].file_digest.size(), 64u);
  const std::string line = importer::record_line((*listed)[0]);
  EXPECT_EQ(line.substr(0, 2), "1 ");
  EXPECT_NE(
      line.find("\"WhatsApp Chat with Anna Schmidt.txt\": \"Anna Schmidt\", 5 messages (5 new); "
                "zone Europe/Berlin; me: \"Ben\""),
      std::string::npos)
      << line;
  const std::string anna = (*listed)[0].chat_jid;

  // An unknown ID removes nothing, also not the known ones named with it.
  auto unknown = importer::remove_imports(target_, {1, 99});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no import 99 in this store");
  EXPECT_EQ(rows(store_, "SELECT count(*) FROM imports"), std::vector<std::string>{"3"});

  // The later export holds everything the first brought: nothing of it goes.
  auto removed = importer::remove_imports(target_, {1});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->messages.size(), 0u);
  EXPECT_EQ(rows(store_, "SELECT count(*) FROM messages WHERE chat_jid = '" + anna + "'"),
            std::vector<std::string>{"6"});
  // The account's chat keeps the bridge's row, its name and that row's time.
  removed = importer::remove_imports(target_, {3});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->messages.size(), 2u);
  EXPECT_EQ(rows(store_,
                 "SELECT c.name, c.last_message_time, m.content FROM chats c JOIN messages "
                 "m ON m.chat_jid = c.jid WHERE c.jid LIKE '49%'"),
            std::vector<std::string>{"Carla|2025-01-01 10:00:00.000000+01:00|bridge row"});
  EXPECT_EQ(rows(store_, "SELECT name FROM contact_names ORDER BY name"),
            std::vector<std::string>{"Anna Schmidt"});

  // Imported again in another zone and with another me, the file reads anew.
  removed = importer::remove_imports(target_, {2});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->messages.size(), 6u);
  EXPECT_EQ(removed->chats, 1u);
  for (const char* table :
       {"imports", "import_holds", "import_rows", "contact_names", "imported_chats"}) {
    EXPECT_EQ(rows(store_, std::string("SELECT count(*) FROM ") + table),
              std::vector<std::string>{"0"})
        << table;
  }
  EXPECT_EQ(rows(store_, "SELECT count(*) FROM messages"), std::vector<std::string>{"1"});
  importer::Options options;
  options.zone = *zone::find("America/St_Johns");
  options.me = {"Anna Schmidt"};
  auto again = run({first}, options);
  ASSERT_TRUE(again[0].imported) << again[0].error;
  EXPECT_EQ(again[0].added, 5u);
  EXPECT_EQ(rows(store_,
                 "SELECT min(timestamp) FROM messages WHERE chat_jid <> "
                 "'4915123456789@s.whatsapp.net'"),
            std::vector<std::string>{"2024-01-13 09:00:00.000000-03:30"});
  EXPECT_EQ(rows(store_, "SELECT count(*) FROM messages WHERE is_from_me = 1"),
            std::vector<std::string>{"2"});
}

// A store written before holds each import's messages by their text ID and chat in
// import_messages, and has a second index on the messages' ID. Listed as it is, it is moved
// onto the rowids by the first import or remove that writes, and then removes as any other.
TEST_F(Import, HoldsOfAnOlderStoreAreMovedOntoRowids) {
  for (const bool import_first : {true, false}) {
    SCOPED_TRACE(import_first ? "an import first" : "a remove first");
    fs::remove_all(store_);
    make_store();
    const fs::path first = file("WhatsApp Chat with Anna Schmidt.txt", ANNA_CHAT);
    fs::create_directories(dir_.path() / "later");
    const fs::path later = dir_.path() / "later" / "WhatsApp Chat with Anna Schmidt.txt";
    write_text(later, ANNA_CHAT + "31/03/2024, 18:30 - Anna Schmidt: Great\r\n");
    ASSERT_TRUE(run({first})[0].imported);
    ASSERT_TRUE(run({later})[0].imported);
    // The older shape, as that version's schema wrote it, with the same holds.
    exec(store_,
         "CREATE TABLE import_messages (import_id INTEGER NOT NULL, message_id TEXT NOT NULL, "
         "chat_jid TEXT NOT NULL, PRIMARY KEY (import_id, message_id, chat_jid)) WITHOUT ROWID;"
         "CREATE INDEX idx_import_messages_message ON import_messages(message_id, chat_jid);"
         "CREATE INDEX idx_messages_id ON messages(id);"
         "INSERT INTO import_messages SELECT h.import_id, m.id, m.chat_jid FROM import_holds h "
         "JOIN messages m ON m.rowid = h.message_rowid;"
         // A hold whose message is gone: the older version could leave one.
         "INSERT INTO import_messages VALUES (2, 'imp-gone', 'x@s.whatsapp.net');"
         "DROP TRIGGER import_holds_message_gone; DROP TABLE import_holds;");
    auto listed = importer::list_imports(target_);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1].messages, 6u);

    if (import_first) {
      auto carla = run({file("WhatsApp Chat with +49 151 23456789.txt",
                             "01.02.24, 10:00 - +49 151 23456789: Hallo\n")});
      ASSERT_TRUE(carla[0].imported) << carla[0].error;
      EXPECT_EQ(rows(store_, "SELECT import_id, count(*) FROM import_holds GROUP BY import_id"),
                (std::vector<std::string>{"1|5", "2|6", "3|1"}));
    }
    // The later import holds all the first brought.
    auto removed = importer::remove_imports(target_, {1});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->messages.size(), 0u);
    EXPECT_EQ(rows(store_,
                   "SELECT name FROM sqlite_master WHERE name IN ('import_messages', "
                   "'idx_import_messages_message', 'idx_messages_id')"),
              std::vector<std::string>{});
    removed = importer::remove_imports(target_, {2});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->messages.size(), 6u);
    EXPECT_EQ(rows(store_, "SELECT count(*) FROM messages"),
              std::vector<std::string>{import_first ? "1" : "0"});
    EXPECT_EQ(rows(store_, "SELECT count(*) FROM import_holds"),
              std::vector<std::string>{import_first ? "1" : "0"});
  }
}

// Whoever deletes a message, no import holds it any longer: a rowid the engine gives again
// to a later row is never taken for the one that was deleted.
TEST_F(Import, AHoldGoesWithItsMessage) {
  make_store();
  ASSERT_TRUE(run({file("WhatsApp Chat with Anna Schmidt.txt", ANNA_CHAT)})[0].imported);
  exec(store_, "DELETE FROM messages WHERE rowid = (SELECT max(rowid) FROM messages)");
  exec(store_,
       "INSERT INTO messages (id, chat_jid, content, timestamp, is_from_me) VALUES "
       "('3EB0AA', '4915123456789@s.whatsapp.net', 'bridge row', "
       "'2025-01-01 10:00:00.000000+01:00', 0)");
  auto removed = importer::remove_imports(target_, {1});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->messages.size(), 4u);
  EXPECT_EQ(rows(store_, "SELECT content FROM messages"), std::vector<std::string>{"bridge row"});
}

// What a zip entry is, by its Unix type bits alone: permission bits without a type (as
// Python's zipfile and the tools built on it write) are a regular file.
TEST_F(Import, ZipEntriesByTheirModes) {
  const std::string chat = "1/2/24, 10:00 - Hal: IMG-1.jpg (file attached)\n";
  const struct {
    const char* label;
    std::string name;
    unsigned long mode;
    const char* refusal;  // empty: imported with its photo
  } cases[] = {
      {"regular with type bits", "IMG-1.jpg", 0100644, ""},
      {"permission bits only", "IMG-1.jpg", 0600, ""},
      {"no Unix attributes", "IMG-1.jpg", 0, ""},
      {"folder", "media/", 040755, ""},
      {"link", "IMG-1.jpg", 0120777, "the archive holds a link: IMG-1.jpg"},
      {"character device", "IMG-1.jpg", 020644, "the archive holds a special file: IMG-1.jpg"},
      {"block device", "IMG-1.jpg", 060644, "the archive holds a special file: IMG-1.jpg"},
      {"FIFO", "IMG-1.jpg", 010644, "the archive holds a special file: IMG-1.jpg"},
      {"socket", "IMG-1.jpg", 0140644, "the archive holds a special file: IMG-1.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(store_);
    const fs::path zip = dir_.path() / "WhatsApp Chat - Hal.zip";
    std::vector<ZipEntry> entries = {{"WhatsApp Chat with Hal.txt", chat, 0, 0100600}};
    if (std::string(c.label) == "folder") entries.push_back({"IMG-1.jpg", "photo", 0, 0100644});
    entries.push_back({c.name, c.name.back() == '/' ? "" : "photo", 0, c.mode});
    write_zip(zip, entries);
    auto out = run({zip});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].error, c.refusal);
    EXPECT_EQ(out[0].media_files, *c.refusal ? 0u : 1u);
  }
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

// A refused run into a store directory that is empty, or not there yet, leaves it so: no
// messages.db, no folders, whether the file is refused before anything is written or only
// when its media turn out damaged.
TEST_F(Import, ARefusedImportIntoAnEmptyStoreLeavesNoTrace) {
  const fs::path zip = dir_.path() / "WhatsApp Chat - Ivy.zip";
  write_zip(zip,
            {{"WhatsApp Chat with Ivy.txt", "1/2/24, 10:00 - Ivy: IMG-1.jpg (file attached)\n"},
             {"IMG-1.jpg", "photo bytes as stored", 0, 0, 0}});
  std::string bytes = *sys::read_file(zip);
  const size_t at = bytes.find("photo bytes as stored");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'P';  // the entry's checksum no longer holds
  write_text(zip, bytes);
  const fs::path not_a_chat = file("WhatsApp Chat with Ivy.txt", "Dear Ivy,\n");
  for (bool dir_there : {true, false}) {
    for (const fs::path& input : {zip, not_a_chat}) {
      SCOPED_TRACE(input.filename().string() + (dir_there ? ", empty directory" : ", none"));
      fs::remove_all(store_);
      if (dir_there) fs::create_directory(store_);
      auto out = run({input});
      ASSERT_EQ(out.size(), 1u);
      EXPECT_FALSE(out[0].imported);
      EXPECT_EQ(fs::exists(store_), dir_there);
      if (dir_there) EXPECT_TRUE(fs::is_empty(store_));
    }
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

// Each file's outcome is heard as soon as it is decided, before the next file is read: the
// pairing page shows it while the rest go on.
TEST_F(Import, EachOutcomeIsHeardBeforeTheNextFileIsRead) {
  const std::vector<fs::path> files{
      file("WhatsApp Chat with Anna Schmidt.txt", ANNA_CHAT),
      file("WhatsApp Chat with Nobody.txt", "not a chat export\n"),
      file("WhatsApp Chat with Cleo.txt",
           "31/03/2024, 12:00 - Cleo: Hi\n31/03/2024, 12:01 - Ben: Hello\n")};
  importer::Options options;
  options.zone = *zone::find("Europe/Berlin");
  std::vector<importer::Input> inputs;
  for (const auto& f : files) inputs.push_back({f, f.filename().string()});
  std::vector<std::string> heard;  // each outcome, with the messages the store held then
  auto outcomes =
      importer::import_files(target_, options, inputs, {}, [&](const importer::FileOutcome& o) {
        heard.push_back(o.name + (o.imported ? " imported, " : " refused, ") +
                        rows(store_, "SELECT count(*) FROM messages")[0]);
      });
  EXPECT_EQ(heard, (std::vector<std::string>{"WhatsApp Chat with Anna Schmidt.txt imported, 5",
                                             "WhatsApp Chat with Nobody.txt refused, 5",
                                             "WhatsApp Chat with Cleo.txt imported, 7"}));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[2].added, 2u);
}

TEST(Words, CountsTakeTheirNounWithThousandsSeparated) {
  const struct {
    size_t n;
    const char* text;
  } cases[] = {
      {0, "0 messages"},
      {1, "1 message"},
      {2, "2 messages"},
      {999, "999 messages"},
      {1000, "1,000 messages"},
      {12345, "12,345 messages"},
      {400000, "400,000 messages"},
      {1234567, "1,234,567 messages"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(importer::counted(c.n, "message", "messages"), c.text) << c.n;
  }
  EXPECT_EQ(importer::counted(1, "media file", "media files"), "1 media file");
  EXPECT_EQ(importer::grouped(26000), "26,000");
}

}  // namespace
