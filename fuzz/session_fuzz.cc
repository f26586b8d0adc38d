// libFuzzer target for the JSON-RPC session: any bytes as the client's input stream, split
// into lines by the session itself. Every message the session writes must be one line of
// valid JSON whose nesting stays within the limit; a crash, a leak, undefined behaviour or
// a broken answer is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mcp/jsonrpc.h"
#include "mcp/session.h"

namespace {

using mcp::json;

const std::vector<mcp::Tool>& tools() {
  static const std::vector<mcp::Tool> table = {
      {.name = "echo",
       .title = "Echo",
       .description = "Echoes its arguments.",
       .params = {{"text", mcp::ParamType::string, std::nullopt, ""},
                  {"count", mcp::ParamType::integer, json(2), ""},
                  {"loud", mcp::ParamType::boolean, json(false), ""},
                  {"note", mcp::ParamType::optional_string, json(nullptr), ""}},
       .annotations = {},
       .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
         ctx.progress(1, 2, "echoing");
         if (args["text"] == "boom") throw std::runtime_error("boom");
         // A result as large as the count asks for, to reach the result limit too.
         if (args["loud"].get<bool>())
           return mcp::Text{std::string(
               static_cast<std::size_t>(args["count"].get<std::int64_t>() & 0xFFFFFF) * 2, 'x')};
         return mcp::Json{args};
       }},
  };
  return table;
}

[[noreturn]] void finding(const char* what, const std::string& line) {
  std::fprintf(stderr, "finding: %s: %.300s\n", what, line.c_str());
  std::abort();
}

void check_line(const std::string& line) {
  if (line.find('\n') != std::string::npos) finding("a message spans lines", line);
  if (mcp::nested_deeper_than(line, mcp::MAX_JSON_DEPTH + 4)) finding("answer too deep", line);
  json m = json::parse(line, nullptr, false);
  if (m.is_discarded() || !m.is_object()) finding("answer is not a JSON object", line);
  if (m.value("jsonrpc", "") != "2.0") finding("answer without jsonrpc 2.0", line);
  if (m.contains("result") && m["result"].contains("content")) {
    for (const json& c : m["result"]["content"]) {
      if (c.value("text", "").size() > mcp::MAX_RESULT_BYTES)
        finding("result over the limit", line);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input as a file: the session reads it to its end like a closed pipe, however long.
  int fd = memfd_create("fuzz-input", 0);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  mcp::SessionOptions opts;
  opts.in_fd = fd;
  opts.drain_seconds = 5;
  opts.write_line = check_line;
  if (!mcp::serve(tools(), {"whatsapp", "0", ""}, sys::real(), opts))
    finding("calls still running after the drain", "");
  close(fd);
  return 0;
}
