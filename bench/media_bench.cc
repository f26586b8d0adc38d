// What view_media does once the bridge has saved the file: the decoding, scaling and encoding
// of a picture, or the probing and reading of a voice note, for one file, in one process, so
// that the whole process can be timed and its peak memory read.
// Usage: tandrel-media-bench <file> <media type: image, sticker, video, audio, document>
#include <cstdio>
#include <exception>
#include <string>
#include <variant>

#include "tools/media_tools.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <file> <media type>\n", argv[0]);
    return 2;
  }
  auto file = sys::regular_file(argv[1]);
  if (!file) {
    std::fprintf(stderr, "not a regular file: %s\n", argv[1]);
    return 2;
  }
  try {
    mcp::Result r =
        tools::view_media_file(sys::real(), *file, {argv[2], std::nullopt, std::nullopt});
    for (const mcp::Block& b : std::get<mcp::Blocks>(r).blocks) {
      if (b.kind == mcp::Block::Kind::text) {
        std::fputs(b.data.c_str(), stdout);
      } else {
        std::printf("[%s, %zu bytes]\n", b.mime_type.c_str(), b.data.size());
      }
    }
  } catch (const std::exception& e) {
    std::printf("tool error: %s\n", e.what());
  }
  return 0;
}
