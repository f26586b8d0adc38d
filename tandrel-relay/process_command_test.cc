// `tandrel-link process` on the real program: a bridge started detached as the definition
// says, found again, restarted and stopped by its recorded id.
#include "tandrel-relay/process_command.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "sys/files.h"
#include "sys/sys.h"
#include "tandrel-relay/testing/relay_process.h"

namespace {

namespace fs = std::filesystem;
using relay_test::eventually;
using relay_test::TempDir;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

class ProcessCommand : public ::testing::Test {
 protected:
  ProcessCommand() {
    fs::create_directories(store);
    def.program = fs::canonical(TANDREL_LINK_PATH);
    def.working_dir = store;
    def.log_path = tmp.path() / "bridge.log";
    def.pid_file = tmp.path() / "bridge.pid";
    def.env = {{"WHATSAPP_DB_DIR", store.string()},
               {"WHATSAPP_SERVICE_MANAGER", "process"},
               {"PATH", "/usr/bin:/bin"}};
    write();
  }
  ~ProcessCommand() override {
    // Whatever a failed check left running is stopped by its id.
    if (auto pid = process_command::running_pid(def)) {
      ::kill(*pid, SIGKILL);
      eventually([&] { return !process_command::running_pid(def); });
    }
  }
  void write() {
    ASSERT_TRUE(
        sys::write_file_replacing(definition, ossvc::process_definition_json(def).dump(), 0600));
  }
  Ran process(const std::string& verb) {
    auto r = sys::run_process({TANDREL_LINK_PATH, "process", verb, definition.string()},
                              {.timeout_seconds = 60});
    EXPECT_TRUE(r) << r.error();
    return r ? Ran{r->status, r->out, r->err} : Ran{-1, "", ""};
  }
  pid_t recorded() {
    return static_cast<pid_t>(std::stol(sys::read_file(def.pid_file).value_or("0")));
  }
  bool published() { return fs::exists(store / "runtime.json"); }
  // Ended: whoever reaps it (a container's first process may never), it runs no more.
  static bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::string stat = relay_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  }

  TempDir tmp;
  fs::path store = tmp.path() / "store";
  fs::path definition = tmp.path() / "bridge-process.json";
  ossvc::ProcessDefinition def;
};

TEST_F(ProcessCommand, StartsDetachedAsTheDefinitionSaysAndAnswersForIt) {
  EXPECT_EQ(process("status").out, "inactive\n");
  EXPECT_EQ(process("status").status, 3);

  Ran started = process("start");
  ASSERT_EQ(started.status, 0) << started.err;
  const pid_t pid = recorded();
  EXPECT_EQ(started.out, "started process " + std::to_string(pid) + "\n");
  ASSERT_TRUE(eventually([&] { return published(); })) << relay_test::read_file(def.log_path);

  // Its own session, not this test's; the working directory and exactly the environment given.
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), store);
  std::string environ = relay_test::read_file("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_EQ(environ, "WHATSAPP_DB_DIR=" + store.string() + '\0' +
                         "WHATSAPP_SERVICE_MANAGER=process" + '\0' + "PATH=/usr/bin:/bin" + '\0');
  // Its output goes to the log, saying what runs it.
  EXPECT_TRUE(eventually([&] {
    return relay_test::read_file(def.log_path).find("pairing page http://127.0.0.1:") !=
           std::string::npos;
  }));
  EXPECT_NE(relay_test::read_file(def.log_path)
                .find("; run as a plain process (no service manager answered)"),
            std::string::npos);

  EXPECT_EQ(process("status").out, "active " + std::to_string(pid) + "\n");
  Ran again = process("start");
  EXPECT_EQ(again.out, "already running as process " + std::to_string(pid) + "\n");
  EXPECT_EQ(recorded(), pid);

  Ran restarted = process("restart");
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  const pid_t next = recorded();
  EXPECT_NE(next, pid);
  EXPECT_EQ(restarted.out, "stopped process " + std::to_string(pid) + "\nstarted process " +
                               std::to_string(next) + "\n");
  EXPECT_TRUE(ended(pid)) << "the first one is gone";
  ASSERT_TRUE(eventually([&] { return published(); }));

  Ran stopped = process("stop");
  EXPECT_EQ(stopped.out, "stopped process " + std::to_string(next) + "\n");
  EXPECT_TRUE(ended(next));
  EXPECT_FALSE(fs::exists(def.pid_file));
  EXPECT_FALSE(published()) << "it stopped as on SIGTERM, withdrawing its address";
  EXPECT_EQ(process("stop").out, "not running\n");
}

TEST_F(ProcessCommand, ARecordedIdThatRunsAnotherProgramIsNotTheBridge) {
  // This test's own id: alive, but not running tandrel-link.
  std::ofstream(def.pid_file) << ::getpid() << "\n";
  EXPECT_EQ(process_command::running_pid(def), std::nullopt);
  EXPECT_EQ(process("status").status, 3);
  EXPECT_EQ(process("stop").out, "not running\n");
  EXPECT_FALSE(fs::exists(def.pid_file));
}

TEST_F(ProcessCommand, RefusalsSayWhy) {
  def.working_dir = tmp.path() / "missing";
  write();
  Ran r = process("start");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tandrel-link process: cannot start " + def.program.string() + " in " +
                       def.working_dir.string() + ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(def.pid_file));

  std::ofstream(definition) << R"({"program": "relative"})";
  r = process("status");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tandrel-link process: cannot read the definition " + definition.string() +
                       ": it is not one\n");

  auto usage = sys::run_process({TANDREL_LINK_PATH, "process", "reload", definition.string()});
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, 2);
}

}  // namespace
