// Writes, when the program is built, the tool list of every kind of session as tools/list
// answers it (mcp::tool_list_json over tools::tool_table), as a header of string constants:
// a session then lists its tools without making the table and its schemas.
// Usage: tandrel-tool-list-gen OUT.h
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "mcp/session.h"
#include "tools/registry.h"

namespace {

// The raw string literals' delimiter; a list that contained it would end its literal early.
constexpr char DELIMITER[] = "tandrel_list";

std::string written(bool read_only, bool structured, bool views) {
  policy::Settings settings;
  settings.read_only = read_only;
  // Listing calls no tool, so the backend is never asked for.
  const auto tools = tools::tool_table(settings, ossvc::platform_backend(sys::real()));
  return mcp::tool_list_json(tools, structured, views)
      .dump(-1, ' ', false, mcp::json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tandrel-tool-list-gen OUT.h\n");
    return 2;
  }
  try {
    std::string text =
        "// Written by tandrel-tool-list-gen from the tool table when the program was built.\n"
        "#pragma once\n#include <string_view>\n\nnamespace tools {\n\n"
        "// The `tools` member of tools/list, [read_only][structured][views] (see\n"
        "// mcp::SessionOptions::written_tool_list).\n"
        "inline constexpr std::string_view WRITTEN_TOOL_LIST[2][2][2] = {\n";
    for (bool read_only : {false, true}) {
      text += "  {\n";
      for (bool structured : {false, true}) {
        text += "    {\n";
        for (bool views : {false, true}) {
          const std::string list = written(read_only, structured, views);
          if (list.find(std::string(")") + DELIMITER) != std::string::npos) {
            std::fprintf(stderr, "tandrel-tool-list-gen: a tool list contains )%s\"\n", DELIMITER);
            return 1;
          }
          text += std::string("      R\"") + DELIMITER + "(" + list + ")" + DELIMITER + "\",\n";
        }
        text += "    },\n";
      }
      text += "  },\n";
    }
    text += "};\n\n}  // namespace tools\n";
    const std::filesystem::path out = argv[1];
    const std::filesystem::path temp = out.string() + ".tmp";
    std::filesystem::create_directories(out.parent_path());
    {
      std::ofstream f(temp, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f.flush()) {
        std::fprintf(stderr, "tandrel-tool-list-gen: cannot write %s\n", temp.c_str());
        return 1;
      }
    }
    std::filesystem::rename(temp, out);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tandrel-tool-list-gen: %s\n", e.what());
    return 1;
  }
}
