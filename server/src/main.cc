// tandrel-server: the MCP server "whatsapp". Start-up order: resolve the store, build the
// tool table, then either run the standalone install or serve MCP on stdio until the host
// closes our input.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "app/watchdog.h"
#include "mcp/session.h"
#include "store/location.h"
#include "sys/sys.h"
#include "tools/registry.h"

#ifndef TANDREL_PACKAGED
#error "TANDREL_PACKAGED must be defined by the build"
#endif
#ifndef TANDREL_VERSION
#define TANDREL_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
  const sys::Sys& s = sys::real();
  try {
    store::init_store_dir(s);
    const auto tools = tools::tool_table();
    (void)argc;
    (void)argv;

    app::_start_orphan_watchdog(s);
    mcp::SessionOptions options;
    options.in_fd = 0;
    options.write_line = [](const std::string& line) { mcp::write_line_to_fd(1, line); };
    bool drained = mcp::serve(tools, {"whatsapp", TANDREL_VERSION, "WhatsApp"}, s, options);
    if (!drained) _exit(0);  // a call still runs past the drain period; its answer has no reader
    return 0;
  } catch (const std::exception& e) {
    s.log(e.what());
    return 1;
  }
}
