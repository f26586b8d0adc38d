#include "sys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "sys/os.h"

namespace fs = std::filesystem;

namespace sys {
namespace {

Unexpected _failure(const std::string& what, int err = errno) {
  return Unexpected{errno_message(what, err)};
}

Expected<void> _write_all(int fd, const char* data, size_t size, const fs::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return _failure("cannot write " + path.string());
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// A temporary file in the directory of `target`, removed on destruction unless committed
// by renaming it over the target. Being in the same directory makes the rename atomic;
// mkostemp's O_EXCL means a file or link planted under the name is never written through.
class TempBeside {
 public:
  explicit TempBeside(const fs::path& target) : target_(target) {
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"));
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno_message("cannot create a temporary file beside " + target.string(), errno);
    } else {
      path_ = buf.data();
    }
  }
  TempBeside(const TempBeside&) = delete;
  TempBeside& operator=(const TempBeside&) = delete;
  ~TempBeside() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Why the file could not be created; empty when it was.
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

  Expected<void> commit() {
    if (::fsync(fd_) != 0) return _failure("cannot write " + path_.string());
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return _failure("cannot write " + path_.string());
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
      return _failure("cannot rename " + path_.string() + " to " + target_.string());
    }
    path_.clear();
    return {};
  }

 private:
  fs::path target_;
  fs::path path_;
  std::string error_;
  int fd_ = -1;
};

}  // namespace

ClosedAtEnd::~ClosedAtEnd() { ::close(fd); }

std::string errno_message(const std::string& what, int err) {
  return what + ": " + std::generic_category().message(err);
}

std::optional<std::string> _passwd_home(std::string_view passwd, unsigned uid) {
  const std::string wanted = std::to_string(uid);
  while (!passwd.empty()) {
    const std::size_t end = std::min(passwd.find('\n'), passwd.size());
    std::string_view line = passwd.substr(0, end);
    passwd.remove_prefix(std::min(end + 1, passwd.size()));
    // name:password:uid:gid:gecos:home:shell
    std::string_view field[7];
    std::size_t n = 0;
    for (; n < 7; ++n) {
      const std::size_t colon = line.find(':');
      field[n] = line.substr(0, colon);
      if (colon == std::string_view::npos) break;
      line.remove_prefix(colon + 1);
    }
    if (n >= 6 && field[2] == wanted && !field[5].empty()) return std::string(field[5]);
  }
  return std::nullopt;
}

fs::path home_dir(const Sys& s) {
#ifdef _WIN32
  const char* var = "USERPROFILE";
#else
  const char* var = "HOME";
#endif
  std::string home = env_or_empty(s, var);
  if (!home.empty()) return home;
#ifndef _WIN32
  // The file itself rather than getpwuid: the C library's lookup loads its name-service
  // modules at run time, which a statically linked server cannot do safely. A user known
  // only to a directory service then needs HOME, which every login and service sets.
  if (auto text = read_file(PASSWD_FILE, MAX_PASSWD_BYTES)) {
    if (auto dir = _passwd_home(*text, s.user_id())) return *dir;
  }
#endif
  throw std::runtime_error(std::string("cannot find the home directory: ") + var + " is not set");
}

Expected<void> make_dirs(const fs::path& dir, unsigned mode) {
  fs::path d = dir.lexically_normal();
  if (!d.has_filename() && d != d.root_path()) {
    d = d.parent_path();  // "a/b/" names the same directory as "a/b"
  }
  if (d.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(d, ec)) return {};
  if (d.has_parent_path() && d.parent_path() != d) {
    if (auto parent = make_dirs(d.parent_path(), mode); !parent) return parent;
  }
  if (::mkdir(d.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return _failure("cannot create directory " + d.string());
  }
  if (!fs::is_directory(d, ec)) return _failure("cannot create directory " + d.string(), ENOTDIR);
  return {};
}

Expected<void> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  if (fs::is_symlink(st))
    return Unexpected{"refusing a symbolic link as directory: " + dir.string()};
  if (fs::is_directory(st)) return {};
  if (fs::exists(st)) return Unexpected{"not a directory: " + dir.string()};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_dirs(dir.parent_path(), 0777); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST && fs::is_directory(fs::symlink_status(dir, ec))) return {};
    return _failure("cannot create directory " + dir.string());
  }
  // mkdir's mode is masked by the umask; a stricter umask is fine, a looser one is not.
  ::chmod(dir.c_str(), 0700);
  return {};
}

Expected<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return _failure("cannot open " + path.string());
  const ClosedAtEnd closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return _failure("cannot read " + path.string());
  if (S_ISDIR(st.st_mode)) return _failure("cannot read " + path.string(), EISDIR);
  if (!S_ISREG(st.st_mode))
    return Unexpected{"cannot read " + path.string() + ": not a regular file"};
  auto too_large = [&] {
    return Unexpected{"cannot read " + path.string() + ": larger than " +
                      std::to_string(max_bytes) + " bytes"};
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return _failure("cannot read " + path.string());
    if (n == 0) break;
    // The file may have grown since fstat; the limit holds for what is read.
    if (data.size() + static_cast<size_t>(n) > max_bytes) return too_large();
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Expected<void> write_file_replacing(const fs::path& path, std::string_view content, unsigned mode) {
  TempBeside tmp(path);
  if (!tmp.error().empty()) return Unexpected{tmp.error()};
  if (auto w = _write_all(tmp.fd(), content.data(), content.size(), tmp.path()); !w) return w;
  // The mode given at creation is masked by the umask; the file must end up exactly `mode`.
  if (::fchmod(tmp.fd(), static_cast<mode_t>(mode)) != 0) {
    return _failure("cannot set the mode of " + tmp.path().string());
  }
  return tmp.commit();
}

Expected<void> copy_file_replacing(const fs::path& src, const fs::path& dst,
                                   std::optional<unsigned> mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return _failure("cannot open " + src.string());
  const ClosedAtEnd closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) return _failure("cannot read " + src.string());

  TempBeside tmp(dst);
  if (!tmp.error().empty()) return Unexpected{tmp.error()};
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return _failure("cannot read " + src.string());
    }
    if (n == 0) break;
    auto w = _write_all(tmp.fd(), buf.data(), static_cast<size_t>(n), tmp.path());
    if (!w) return w;
  }
  // Without a mode, group and other write are dropped so that the new file is never, even
  // until the caller sets its final mode, writable by anyone but its owner.
  const mode_t bits = mode ? static_cast<mode_t>(*mode) : (st.st_mode & 0755);
  if (::fchmod(tmp.fd(), bits) != 0) {
    return _failure("cannot set the mode of " + tmp.path().string());
  }
  if (!mode) {
    const timespec times[2] = {os::access_time(st), os::modify_time(st)};
    if (::futimens(tmp.fd(), times) != 0) {
      return _failure("cannot set the times of " + tmp.path().string());
    }
  }
  return tmp.commit();
}

std::optional<RegularFile> regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return RegularFile{path, static_cast<std::uintmax_t>(st.st_size)};
}

}  // namespace sys
