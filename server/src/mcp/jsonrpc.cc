#include "mcp/jsonrpc.h"

#include <unistd.h>

#include <cerrno>

namespace mcp {

LineReader::LineReader(int fd, std::size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {}

std::optional<Line> LineReader::next() {
  bool discarding = false;
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      Line line;
      if (discarding || nl - pos_ > max_bytes_) {
        line.too_long = true;
      } else {
        line.text = buf_.substr(pos_, nl - pos_);
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      }
      pos_ = nl + 1;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return line;
    }
    if (buf_.size() - pos_ > max_bytes_) {
      // Keep nothing of an over-long line; remember to report it once its end arrives.
      discarding = true;
      buf_.clear();
      pos_ = 0;
    }
    if (eof_) {
      if (buf_.size() == pos_ && !discarding) return std::nullopt;
      Line line;
      line.too_long = discarding;
      if (!discarding) line.text = buf_.substr(pos_);
      buf_.clear();
      pos_ = 0;
      return line;
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

json make_result(const json& id, const json& result) {
  json m = json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = result;
  return m;
}

json make_error(const json& id, int code, const std::string& message) {
  json m = json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["error"] = json{{"code", code}, {"message", message}};
  return m;
}

json make_notification(const std::string& method, const json& params) {
  json m = json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = method;
  m["params"] = params;
  return m;
}

}  // namespace mcp
