#include "ossvc/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "sys/os.h"

namespace fs = std::filesystem;

namespace ossvc {
namespace {

[[noreturn]] void _fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void _write_all(int fd, const char* data, size_t size, const fs::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      _fail(errno, "cannot write " + path.string());
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// A temporary file in the directory of `target`, removed on destruction unless committed
// by renaming it over the target. Being in the same directory makes the rename atomic.
class TempBeside {
 public:
  explicit TempBeside(const fs::path& target) : target_(target) {
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"));
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    fd_ = ::mkstemp(buf.data());
    if (fd_ < 0) _fail(errno, "cannot create a temporary file beside " + target.string());
    path_ = buf.data();
  }
  TempBeside(const TempBeside&) = delete;
  TempBeside& operator=(const TempBeside&) = delete;
  ~TempBeside() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

  void commit() {
    if (::fsync(fd_) != 0) _fail(errno, "cannot write " + path_.string());
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) _fail(errno, "cannot write " + path_.string());
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
      _fail(errno, "cannot rename " + path_.string() + " to " + target_.string());
    }
    path_.clear();
  }

 private:
  fs::path target_;
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

fs::path home_dir(const sys::Sys& s) {
#ifdef _WIN32
  const char* var = "USERPROFILE";
#else
  const char* var = "HOME";
#endif
  std::string home = sys::env_or_empty(s, var);
  if (!home.empty()) return home;
#ifndef _WIN32
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(s.user_id()), &pw, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
#endif
  throw std::runtime_error(std::string("cannot find the home directory: ") + var + " is not set");
}

void make_dirs(const fs::path& dir, unsigned mode) {
  fs::path d = dir.lexically_normal();
  if (!d.has_filename() && d != d.root_path()) {
    d = d.parent_path();  // "a/b/" names the same directory as "a/b"
  }
  if (d.empty()) return;
  std::error_code ec;
  if (fs::is_directory(d, ec)) return;
  if (d.has_parent_path() && d.parent_path() != d) make_dirs(d.parent_path(), mode);
  if (::mkdir(d.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    _fail(errno, "cannot create directory " + d.string());
  }
  if (!fs::is_directory(d, ec)) _fail(ENOTDIR, "cannot create directory " + d.string());
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

void write_file_replacing(const fs::path& path, std::string_view content, unsigned mode) {
  TempBeside tmp(path);
  _write_all(tmp.fd(), content.data(), content.size(), tmp.path());
  if (::fchmod(tmp.fd(), static_cast<mode_t>(mode)) != 0) {
    _fail(errno, "cannot set the mode of " + tmp.path().string());
  }
  tmp.commit();
}

void copy_file_replacing(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) _fail(errno, "cannot open " + src.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) _fail(errno, "cannot read " + src.string());

  TempBeside tmp(dst);
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      _fail(errno, "cannot read " + src.string());
    }
    if (n == 0) break;
    _write_all(tmp.fd(), buf.data(), static_cast<size_t>(n), tmp.path());
  }
  // Group and other write are dropped so that the new file is never, even until the
  // caller sets its final mode, writable by anyone but its owner.
  if (::fchmod(tmp.fd(), st.st_mode & 0755) != 0) {
    _fail(errno, "cannot set the mode of " + tmp.path().string());
  }
#ifdef __APPLE__
  const timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
  const timespec times[2] = {sys::os::access_time(st), sys::os::modify_time(st)};
#endif
  if (::futimens(tmp.fd(), times) != 0) {
    _fail(errno, "cannot set the times of " + tmp.path().string());
  }
  tmp.commit();
}

}  // namespace ossvc
