#include "mcp/jsonrpc.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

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

bool nested_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included, never ends the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

json parse_top_level(std::string_view text) {
  // The parser keeps its own nesting on a heap stack; refusing every nested value at its
  // start keeps it from building (or later destroying) anything below the top. A refused
  // member would vanish; it comes back as null, so that an id that was nested stays an
  // invalid id rather than becoming no id at all.
  std::vector<std::string> dropped;
  std::string last_key;
  json::parser_callback_t keep_top = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string())
      last_key = parsed.get<std::string>();
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
      if (depth == 1) dropped.push_back(last_key);
      return depth == 0;
    }
    return true;
  };
  json msg = json::parse(text, keep_top, false);
  if (msg.is_object()) {
    for (const std::string& key : dropped) msg[key] = nullptr;
  }
  return msg;
}

json make_result(const json& id, json result) {
  json m = json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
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
