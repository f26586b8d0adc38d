#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "secrets.h"

namespace files {
namespace {

namespace fs = std::filesystem;

fs::path temp_beside(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + "." + secrets::random_hex(6));
}

// Writes everything, retrying short writes and interruptions.
bool write_fully(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opens a fresh temporary file beside `path`; O_EXCL so a planted file or link is never
// written through.
int open_temp(const fs::path& path, int mode, fs::path& tmp) {
  tmp = temp_beside(path);
  return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
}

std::string finish(int fd, const fs::path& tmp, const fs::path& path, int mode) {
  // The mode given to open() is masked by the umask; the file must end up exactly `mode`.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) {
    std::string err = errno_text("cannot write", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::close(fd) != 0) {
    std::string err = errno_text("cannot write", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = errno_text("cannot replace", path);
    ::unlink(tmp.c_str());
    return err;
  }
  return "";
}

}  // namespace

std::string errno_text(const std::string& what, const fs::path& path) {
  return what + ": " + path.string() + ": " + std::strerror(errno);
}

std::string write_atomic(const fs::path& path, const std::string& data, int mode) {
  fs::path tmp;
  int fd = open_temp(path, mode, tmp);
  if (fd < 0) return errno_text("cannot create", tmp);
  if (!write_fully(fd, data.data(), data.size())) {
    std::string err = errno_text("cannot write", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  return finish(fd, tmp, path, mode);
}

std::string copy_atomic(const fs::path& from, const fs::path& to, int mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_text("cannot open", from);
  fs::path tmp;
  int out = open_temp(to, mode, tmp);
  if (out < 0) {
    std::string err = errno_text("cannot create", tmp);
    ::close(in);
    return err;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !write_fully(out, buf, static_cast<size_t>(n)))) {
      std::string err = errno_text(n < 0 ? "cannot read" : "cannot write", n < 0 ? from : tmp);
      ::close(in);
      ::close(out);
      ::unlink(tmp.c_str());
      return err;
    }
    if (n == 0) break;
  }
  ::close(in);
  return finish(out, tmp, to, mode);
}

std::string make_private_dir(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  if (fs::is_symlink(st)) return "refusing a symbolic link as directory: " + dir.string();
  if (fs::is_directory(st)) return "";
  if (fs::exists(st)) return "not a directory: " + dir.string();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return "cannot create " + dir.parent_path().string() + ": " + ec.message();
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST && fs::is_directory(fs::symlink_status(dir, ec))) return "";
    return errno_text("cannot create", dir);
  }
  // mkdir's mode is masked by the umask; a stricter umask is fine, a looser one is not.
  ::chmod(dir.c_str(), 0700);
  return "";
}

std::optional<std::string> read_all(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace files
