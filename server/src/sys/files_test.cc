#include "sys/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "testing/recorder.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using test_support::Recorder;
using test_support::TempDir;
using test_support::ZeroUmask;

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

TEST(HomeDir, FromHomeElseThePasswordEntry) {
  Recorder w = test_support::isolated();
  w.env["HOME"] = "/somewhere/home";
  EXPECT_EQ(sys::home_dir(w.sys()), fs::path("/somewhere/home"));
  w.env["HOME"] = "";
  w.uid = ::getuid();
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(sys::home_dir(w.sys()), fs::path(pw->pw_dir));
}

TEST(HomeDir, ThePasswordFileLineOfTheUser) {
  const std::string file =
      "root:x:0:0:root:/root:/bin/bash\n"
      "# a comment line\n"
      "short:x:1000\n"
      "nohome:x:1001:1001:::/bin/sh\n"
      "ann:x:1002:1002:Ann,,,:/home/ann:/bin/bash\n"
      "again:x:1002:1002::/home/again:/bin/sh\n"
      "last:x:1003:1003::/home/last:";  // an empty shell, and no line break at the end
  const struct {
    unsigned uid;
    std::optional<std::string> home;
  } cases[] = {
      {0, "/root"},         {1000, std::nullopt},
      {1001, std::nullopt}, {1002, "/home/ann"},  // the first line of the id
      {1003, "/home/last"}, {4242, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::_passwd_home(file, c.uid), c.home) << c.uid;
  EXPECT_EQ(sys::_passwd_home("", 0), std::nullopt);
}

TEST(MakeDirs, CreatesMissingParentsWithTheModeAndKeepsExistingOnes) {
  ZeroUmask umask0;
  TempDir t;
  fs::create_directories(t.path() / "old");
  fs::permissions(t.path() / "old", static_cast<fs::perms>(0750));
  ASSERT_TRUE(sys::make_dirs(t.path() / "old" / "a" / "b/", 0700));
  ASSERT_TRUE(sys::make_dirs(t.path() / "old" / "a" / "b", 0700));
  EXPECT_EQ(stat_of(t.path() / "old").st_mode & 0777, 0750u);
  EXPECT_EQ(stat_of(t.path() / "old" / "a").st_mode & 0777, 0700u);
  EXPECT_EQ(stat_of(t.path() / "old" / "a" / "b").st_mode & 0777, 0700u);

  write(t.path() / "file", "x");
  // The message names the component that is not a directory.
  for (const fs::path& p : {t.path() / "file" / "sub", t.path() / "file"}) {
    auto r = sys::make_dirs(p, 0700);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(),
              "cannot create directory " + (t.path() / "file").string() + ": Not a directory");
  }
}

TEST(WriteFileReplacing, WritesContentAndModeOverTheOldFile) {
  ZeroUmask umask0;
  TempDir t;
  fs::path f = t.path() / "unit";
  write(f, "old content that is longer");
  fs::permissions(f, fs::perms::all);
  ASSERT_TRUE(sys::write_file_replacing(f, "new", 0644));
  EXPECT_EQ(sys::read_file(f).value_or("<unread>"), "new");
  EXPECT_EQ(stat_of(f).st_mode & 07777, 0644u);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"unit"});
}

TEST(WriteFileReplacing, FailureLeavesTheOldFileAndNoTemporary) {
  TempDir t;
  fs::path f = t.path() / "unit";
  write(f, "old");
  // A directory cannot be replaced by a file: the rename fails after the write.
  fs::create_directories(t.path() / "dir" / "inside");
  auto replaced = sys::write_file_replacing(t.path() / "dir", "new", 0644);
  ASSERT_FALSE(replaced) << "replaced a directory";
  EXPECT_NE(replaced.error().find((t.path() / "dir").string()), std::string::npos)
      << replaced.error();
  auto missing = sys::write_file_replacing(t.path() / "missing" / "unit", "x", 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot create a temporary file beside " +
                                 (t.path() / "missing" / "unit").string() +
                                 ": No such file or directory");
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"dir", "unit"}));
  EXPECT_EQ(sys::read_file(f).value_or("<unread>"), "old");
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

    ASSERT_TRUE(sys::copy_file_replacing(src, dst));
    struct stat st = stat_of(dst);
    EXPECT_EQ(sys::read_file(dst).value_or("<unread>"), content);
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
  auto r = sys::copy_file_replacing(t.path() / "nope", t.path() / "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "cannot open " + (t.path() / "nope").string() + ": No such file or directory");
  EXPECT_EQ(sys::read_file(t.path() / "dst").value_or("<unread>"), "old");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"dst"});
}

TEST(CopyFileReplacing, WithAModeTheCopyHasExactlyThatModeAndItsOwnTimes) {
  TempDir t;  // under the usual umask: the mode must not be narrowed by it
  fs::path src = t.path() / "src";
  fs::path dst = t.path() / "dst";
  write(src, "data");
  fs::permissions(src, static_cast<fs::perms>(0644));
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  for (unsigned mode : {0600u, 0666u}) {
    ASSERT_TRUE(sys::copy_file_replacing(src, dst, mode));
    EXPECT_EQ(stat_of(dst).st_mode & 07777, mode);
    EXPECT_NE(stat_of(dst).st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(sys::read_file(dst).value_or("<unread>"), "data");
  }
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST(MakePrivateDir, CreatesMode0700KeepsExistingAndRefusesLinksAndFiles) {
  TempDir t;
  fs::path dir = t.path() / "a" / "store";
  ASSERT_TRUE(sys::make_private_dir(dir));
  EXPECT_EQ(stat_of(dir).st_mode & 0777, 0700u);
  fs::permissions(dir, static_cast<fs::perms>(0750));
  ASSERT_TRUE(sys::make_private_dir(dir));
  EXPECT_EQ(stat_of(dir).st_mode & 0777, 0750u);  // the user's choice is kept

  fs::create_directory_symlink(dir, t.path() / "link");
  write(t.path() / "file", "x");
  static const struct {
    const char* name;
    const char* error;
  } refused[] = {
      {"link", "refusing a symbolic link as directory: "},
      {"file", "not a directory: "},
  };
  for (const auto& c : refused) {
    auto r = sys::make_private_dir(t.path() / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error + (t.path() / c.name).string());
  }
}

TEST(ReadFile, ReadsOnlyRegularFilesWithinTheLimit) {
  TempDir t;
  write(t.path() / "small", "12345");
  write(t.path() / "large", std::string(200000, 'x'));  // more than one read
  fs::create_directory(t.path() / "dir");
  ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0600), 0);  // opening must not wait
  fs::create_symlink("/dev/zero", t.path() / "zero");         // reading must not go on for ever
  EXPECT_EQ(sys::read_file(t.path() / "small").value_or("<unread>"), "12345");
  EXPECT_EQ(sys::read_file(t.path() / "small", 5).value_or("<unread>"), "12345");
  EXPECT_EQ(sys::read_file(t.path() / "large").value_or("<unread>").size(), 200000u);
  static const struct {
    const char* name;
    std::size_t limit;
    const char* reason;
  } refused[] = {
      {"small", 4, "larger than 4 bytes"},
      {"large", 199999, "larger than 199999 bytes"},
      {"missing", sys::MAX_READ_BYTES, "No such file or directory"},
      {"dir", sys::MAX_READ_BYTES, "Is a directory"},
      {"fifo", sys::MAX_READ_BYTES, "not a regular file"},
      {"zero", sys::MAX_READ_BYTES, "not a regular file"},
  };
  for (const auto& c : refused) {
    auto r = sys::read_file(t.path() / c.name, c.limit);
    ASSERT_FALSE(r) << c.name;
    const std::string verb = std::string(c.name) == "missing" ? "cannot open " : "cannot read ";
    EXPECT_EQ(r.error(), verb + (t.path() / c.name).string() + ": " + c.reason);
  }
}

TEST(RegularFile, FindsRegularFilesThroughLinksWithTheirSize) {
  TempDir t;
  write(t.path() / "note.mp3", "12345");
  fs::create_symlink(t.path() / "note.mp3", t.path() / "link.mp3");
  fs::create_symlink(t.path() / "missing", t.path() / "dangling");
  fs::create_directory(t.path() / "dir");
  ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0600), 0);
  for (const char* name : {"note.mp3", "link.mp3"}) {
    auto f = sys::regular_file((t.path() / name).string());
    ASSERT_TRUE(f.has_value()) << name;
    EXPECT_EQ(f->path, (t.path() / name).string()) << "the path as given";
    EXPECT_EQ(f->size, 5u) << name;
  }
  for (const char* name : {"missing", "dangling", "dir", "fifo"}) {
    EXPECT_FALSE(sys::regular_file((t.path() / name).string()).has_value()) << name;
  }
  EXPECT_FALSE(sys::regular_file("").has_value());
}

}  // namespace
