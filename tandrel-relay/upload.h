#pragma once
// The pairing page's upload of chat exports, taken apart as it streams in: a multipart
// body split into its parts over a small window (never the whole body in memory), the
// page's token required as the first part, and each file part written to a private
// temporary folder under the store for the importer to read. A client's file names are
// kept for display only; the files on disk get names of our own.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/importer.h"
#include "sys/expected.h"

namespace upload {

// The name of the field that carries the page's token, which must come first in the body.
inline constexpr const char* TOKEN_FIELD = "token";
// The form's other fields the upload keeps, each of at most MAX_FIELD_BYTES (a zone, a
// name): what the page's import form asks besides the files.
inline constexpr const char* TEXT_FIELDS[] = {"zone", "me", "me_choice", "chat_name", "kind"};
inline constexpr size_t MAX_FIELD_BYTES = 256;
// Temporary folders are named with this prefix followed by random hex.
inline constexpr const char* FOLDER_PREFIX = "import-upload-";

// The boundary parameter of a "multipart/form-data" Content-Type value: 1 to 70 of the
// characters RFC 2046 allows (a blank, but not as the last one), quoted or not. Fails for
// any other media type, a missing or malformed boundary, or a boundary given twice.
sys::Expected<std::string> boundary_of(std::string_view content_type);

struct Limits {
  // The token, the files and a few other fields; the files alone are held to
  // importer::MAX_UPLOAD_FILES.
  size_t max_parts = importer::MAX_UPLOAD_FILES + 16;
  size_t max_header_bytes = 8 * 1024;  // one part's header section
};

// What a part's headers say about it.
struct PartHead {
  std::string name;                     // the form field's name
  std::optional<std::string> filename;  // as sent, when the part is a file; may hold a path
  std::string content_type;             // "" when not given
};

// What the splitter reports as it finds the parts. Each returns a failure to stop it.
struct Events {
  std::function<sys::Expected<void>(const PartHead&)> begin;  // a part's headers are read
  std::function<sys::Expected<void>(std::string_view)> data;  // more of its content
  std::function<sys::Expected<void>()> end;                   // its content is complete
};

// The splitter's state between chunks.
struct Splitter {
  enum class State { preamble, after_delimiter, headers, content, epilogue, failed };
  std::string delimiter;  // CRLF "--" boundary
  Limits limits;
  State state = State::preamble;
  std::string held;  // bytes not yet decided: at most a delimiter's length, or a header section
  size_t parts = 0;
  int status = 0;  // once failed: the HTTP status that answers the body
};

Splitter splitter_for(const std::string& boundary, const Limits& limits = {});

// Splits the next `chunk` of the body, reporting to `events`. After a failure (the
// splitter's or an event's) the splitter stays failed; `status` says 400 for a malformed
// body and 413 for one beyond the limits, and is left 0 when an event failed.
sys::Expected<void> feed(Splitter& s, std::string_view chunk, const Events& events);

// Whether the body ended where it should: after its closing delimiter.
sys::Expected<void> finish(const Splitter& s);

// A client's file name as the name of a file: its last path component ("/" and "\"
// both separate), without control characters, at most 255 bytes. "" when nothing usable
// is left.
std::string display_name(std::string_view filename);

// Form fields in the order sent: name, value.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Writes all of `size` bytes to `fd`: 0, or the errno of the failure.
using Write = std::function<int(int fd, const char* data, size_t size)>;

// One upload being received.
struct Upload {
  std::filesystem::path store_dir;  // the temporary folder goes here
  std::string token;                // the page's, which the first part must carry
  // Called once the token has been accepted, before any file is written; false refuses
  // the upload (another one is being imported).
  std::function<bool()> claim;
  Write write;  // empty: the system's write(2)

  Splitter splitter;
  enum class Part { none, token, text, file, skipped };
  Part part = Part::none;
  std::string field;  // the token part's value so far
  bool admitted = false;
  std::filesystem::path folder;  // once made
  int fd = -1;                   // the file part being written
  std::vector<importer::Input> files;
  Fields fields;   // TEXT_FIELDS as sent, once the token is in (each at most once)
  int status = 0;  // once failed: the HTTP status that answers the upload

  Upload() = default;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  // Closes the open file and removes the temporary folder with everything in it.
  ~Upload();
};

// Starts receiving a body of `content_type`, framed by its boundary (boundary_of). Fails,
// saying why, for a type that is not multipart/form-data with a valid boundary; nothing is
// kept or written then.
sys::Expected<void> start(Upload& u, std::string_view content_type, const Limits& limits = {});

// Takes the next chunk of the body. On failure `status` says why: 400 malformed, 403 no
// or wrong token first, 409 another import running, 413 over the limits, 507 out of disk
// space, 500 another failure of the disk; the temporary folder is gone by then.
sys::Expected<void> feed(Upload& u, std::string_view chunk);

// Once the whole body is in: the files it carried (empty file inputs left out), ready
// for the importer. Fails (status 400) when the body did not end properly or held no file.
sys::Expected<std::vector<importer::Input>> finish(Upload& u);

// Removes the temporary folders of uploads a previous run did not finish (it was killed
// mid-upload). Only one bridge serves a store, so none of them is in use.
void remove_stale(const std::filesystem::path& store_dir);

}  // namespace upload
