#include "testing/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>
#include <vector>

#include "sys/os.h"

namespace fs = std::filesystem;

namespace test_support {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tandrel-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("cannot create " + tmpl);
  path_ = fs::canonical(buf.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own rights on the directory away to make writes fail.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::pair<unsigned long long, long long> stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, -1};
  const timespec m = sys::os::modify_time(st);
  return {static_cast<unsigned long long>(st.st_ino), m.tv_sec * 1000000000LL + m.tv_nsec};
}

}  // namespace test_support
