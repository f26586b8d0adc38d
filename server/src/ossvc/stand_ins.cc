#include "ossvc/stand_ins.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "sys/os.h"

namespace fs = std::filesystem;

namespace ossvc::testing {
namespace {

void _write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The log and answer paths are written into the script, so the stand-in needs nothing from
// its environment and keeps working whatever environment the code under test passes on.
std::string _script(const fs::path& dir) {
  std::string d = dir.string();
  return "#!/bin/sh\n"
         "dir='" +
         d +
         "'\n"
         "name=${0##*/}\n"
         "line=$name\n"
         "for a in \"$@\"; do line=\"$line $a\"; done\n"
         "printf '%s\\n' \"$line\" >> \"$dir/calls.log\"\n"
         "key=$name\n"
         "for a in \"$@\"; do case $a in -*) ;; *) key=\"$key-$a\"; break ;; esac; done\n"
         "out=\"$dir/answers/$key.out\"\n"
         "st=\"$dir/answers/$key.status\"\n"
         "[ -f \"$out\" ] && cat \"$out\"\n"
         "code=0\n"
         "if [ -f \"$st\" ]; then\n"
         "  code=$(head -n 1 \"$st\")\n"
         "  if [ \"$(wc -l < \"$st\")\" -gt 1 ]; then\n"
         "    tail -n +2 \"$st\" > \"$st.next\" && mv \"$st.next\" \"$st\"\n"
         "  fi\n"
         "fi\n"
         "exit \"$code\"\n";
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tandrel-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("cannot create " + tmpl);
  // Real path, so that paths built here compare equal to resolved ones.
  path_ = fs::canonical(buf.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

sys::Sys World::sys() {
  sys::Sys s = sys::real();
  s.sleep = [this](double seconds) { sleeps.push_back(seconds); };
  s.user_id = [this] { return uid; };
  s.get_env = [this](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.set_env = [this](const std::string& name, const std::string& value) { env[name] = value; };
  s.log = [](const std::string&) {};
  return s;
}

StandIns::StandIns() {
  fs::create_directories(dir_.path() / "answers");
  _write(dir_.path() / "calls.log", "");
  for (const char* name : {"systemctl", "launchctl", "xattr"}) {
    fs::path p = dir_.path() / name;
    _write(p, _script(dir_.path()));
    fs::permissions(p, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "";
  ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
}

StandIns::~StandIns() { ::setenv("PATH", old_path_.c_str(), 1); }

void StandIns::answer(const std::string& key, const std::vector<int>& statuses,
                      const std::string& out) {
  std::string lines;
  for (int status : statuses) lines += std::to_string(status) + "\n";
  _write(dir_.path() / "answers" / (key + ".status"), lines);
  _write(dir_.path() / "answers" / (key + ".out"), out);
}

std::vector<std::string> StandIns::calls() const {
  std::ifstream in(dir_.path() / "calls.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void StandIns::clear_calls() { _write(dir_.path() / "calls.log", ""); }

std::pair<unsigned long long, long long> stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, -1};
#ifdef __APPLE__
  const timespec& m = st.st_mtimespec;
#else
  const timespec m = sys::os::modify_time(st);
#endif
  return {static_cast<unsigned long long>(st.st_ino), m.tv_sec * 1000000000LL + m.tv_nsec};
}

}  // namespace ossvc::testing
