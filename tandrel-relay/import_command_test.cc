// The import command as a person runs it, against the real tandrel-link.
#include "tandrel-relay/import_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "sys/sys.h"
#include "testing/sql_rows.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

const std::string ANNA_CHAT =
    "31/03/2024, 11:58 - Messages and calls are end-to-end encrypted.\r\n"
    "13/01/2024, 09:00 - Anna Schmidt: <Media omitted>\r\n"
    "31/03/2024, 12:00 - Anna Schmidt: Are you coming on Sunday?\r\n"
    "31/03/2024, 12:01 - Ben: Yes!\nSee you at 7\r\n"
    "31/03/2024, 12:01 - Ben: ok\r\n"
    "31/03/2024, 12:01 - Ben: ok\r\n";

// Rows of a query as "a|b|c" lines.
std::vector<std::string> rows(const fs::path& store, const std::string& sql) {
  return test_support::sql_rows(store / "messages.db", sql);
}

// The command as a person runs it: a line per imported file, the reason for a refused one
// on standard error, and its exit status.
TEST(ImportCommand, ReportsEachFileAndItsExitStatus) {
  TempDir dir;
  const fs::path store = dir.path() / "store";
  auto file = [&](const std::string& name, const std::string& text) {
    const fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  };
  const fs::path good = file("WhatsApp Chat with Anna Schmidt.txt", ANNA_CHAT);
  const fs::path bad = file("WhatsApp Chat with Hal.txt", "not a chat\n");
  auto command = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "WHATSAPP_DB_DIR=" + store.string(),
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
  EXPECT_EQ(rows(store, "SELECT min(timestamp) FROM messages"),
            std::vector<std::string>{"2024-01-13 09:00:00.000000-03:30"});

  EXPECT_EQ(command({good.string()}).status, 0);
  for (const auto& usage :
       std::vector<std::vector<std::string>>{{},
                                             {"--group", "--individual", good.string()},
                                             {"--bogus", good.string()},
                                             {"--time-zone", "Mars/Olympus", good.string()},
                                             {"--me"},
                                             {"--list", "1"},
                                             {"--remove"},
                                             {"--remove", "one"},
                                             {good.string(), "--list"}}) {
    auto r = command(usage);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("tandrel-link import: "), std::string::npos);
  }

  // One line per import, each starting with its ID; a remove of an unknown ID removes
  // nothing and says so.
  auto listed = command({"--list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out.rfind("1 ", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("\n2 "), std::string::npos) << listed.out;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2);
  auto unknown = command({"--remove", "2", "7"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no import 7 in this store; nothing removed"), std::string::npos)
      << unknown.err;
  auto removed = command({"--remove", "1", "2"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed 2 imports: 5 messages, 1 chat, 1 name\n");
  EXPECT_EQ(command({"--list"}).out, "");
}

}  // namespace
