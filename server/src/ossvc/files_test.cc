#include "ossvc/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "testing/recorder.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using test_support::Recorder;
using test_support::TempDir;

namespace {

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The names in `dir`: temporary files must not be left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ZeroUmask {
 public:
  ZeroUmask() : old_(::umask(0)) {}
  ~ZeroUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(HomeDir, FromHomeElseThePasswordEntry) {
  Recorder w = test_support::isolated();
  w.env["HOME"] = "/somewhere/home";
  EXPECT_EQ(ossvc::home_dir(w.sys()), fs::path("/somewhere/home"));
  w.env["HOME"] = "";
  w.uid = ::getuid();
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(ossvc::home_dir(w.sys()), fs::path(pw->pw_dir));
}

TEST(MakeDirs, CreatesMissingParentsWithTheModeAndKeepsExistingOnes) {
  ZeroUmask umask0;
  TempDir t;
  fs::create_directories(t.path() / "old");
  fs::permissions(t.path() / "old", static_cast<fs::perms>(0750));
  ossvc::make_dirs(t.path() / "old" / "a" / "b/", 0700);
  ossvc::make_dirs(t.path() / "old" / "a" / "b", 0700);
  EXPECT_EQ(stat_of(t.path() / "old").st_mode & 0777, 0750u);
  EXPECT_EQ(stat_of(t.path() / "old" / "a").st_mode & 0777, 0700u);
  EXPECT_EQ(stat_of(t.path() / "old" / "a" / "b").st_mode & 0777, 0700u);

  write(t.path() / "file", "x");
  EXPECT_THROW(ossvc::make_dirs(t.path() / "file" / "sub", 0700), std::system_error);
  EXPECT_THROW(ossvc::make_dirs(t.path() / "file", 0700), std::system_error);
}

TEST(WriteFileReplacing, WritesContentAndModeOverTheOldFile) {
  ZeroUmask umask0;
  TempDir t;
  fs::path f = t.path() / "unit";
  write(f, "old content that is longer");
  fs::permissions(f, fs::perms::all);
  ossvc::write_file_replacing(f, "new", 0644);
  EXPECT_EQ(ossvc::read_file(f), "new");
  EXPECT_EQ(stat_of(f).st_mode & 07777, 0644u);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"unit"});
}

TEST(WriteFileReplacing, FailureLeavesTheOldFileAndNoTemporary) {
  TempDir t;
  fs::path f = t.path() / "unit";
  write(f, "old");
  // A directory cannot be replaced by a file: the rename fails after the write.
  fs::create_directories(t.path() / "dir" / "inside");
  try {
    ossvc::write_file_replacing(t.path() / "dir", "new", 0644);
    ADD_FAILURE() << "replaced a directory";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find((t.path() / "dir").string()), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(ossvc::write_file_replacing(t.path() / "missing" / "unit", "x", 0644),
               std::system_error);
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"dir", "unit"}));
  EXPECT_EQ(ossvc::read_file(f), "old");
}

TEST(CopyFileReplacing, KeepsContentPermissionBitsAndTimes) {
  ZeroUmask umask0;
  TempDir t;
  static const struct {
    unsigned source_mode, copy_mode;
  } cases[] = {{0750, 0750}, {0700, 0700}, {0777, 0755}, {0644, 0644}};
  for (const auto& c : cases) {
    fs::path src = t.path() / "src";
    fs::path dst = t.path() / "dst";
    std::string content(200000, 'b');  // more than one read
    content += "end";
    write(src, content);
    write(dst, "old");
    fs::permissions(src, static_cast<fs::perms>(c.source_mode));
    const timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

    ossvc::copy_file_replacing(src, dst);
    struct stat st = stat_of(dst);
    EXPECT_EQ(ossvc::read_file(dst), content);
    EXPECT_EQ(st.st_mode & 07777, c.copy_mode) << std::oct << c.source_mode;
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  }
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST(CopyFileReplacing, MissingSourceLeavesTheTargetAlone) {
  TempDir t;
  write(t.path() / "dst", "old");
  EXPECT_THROW(ossvc::copy_file_replacing(t.path() / "nope", t.path() / "dst"), std::system_error);
  EXPECT_EQ(ossvc::read_file(t.path() / "dst"), "old");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"dst"});
}

}  // namespace
