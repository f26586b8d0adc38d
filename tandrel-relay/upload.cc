/*
 * Streams a multipart/form-data request body into private files on disk, enforcing limits as it
 * goes. A Splitter is a state machine (preamble, after_delimiter, headers, content, epilogue,
 * failed) that feed advances chunk by chunk. It holds back any tail that could begin a delimiter,
 * and reports each part through begin, data and end events. Upload puts the form's rules on those
 * events: the first part must be the token field, matched in constant time against u.token, before
 * any text field is kept or any file is written. Callers use start, then feed for each chunk, then
 * finish. Any refusal sets a status, removes the upload folder, and makes later calls fail.
 */
#include "tandrel-relay/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "sys/files.h"
#include "tandrel-relay/secrets.h"

namespace upload {
namespace {

namespace fs = std::filesystem;

// The page's token is 64 hex digits; a longer first field is refused without keeping it.
constexpr size_t MAX_TOKEN_FIELD = 256;
// Blanks a sender may put between a delimiter and its line end (RFC 2046 "transport
// padding"); no browser sends any.
constexpr size_t MAX_PADDING = 64;
// A file name as the file systems we run on take one.
constexpr size_t MAX_NAME_BYTES = 255;
// A page left open across a restart of the bridge carries the old token.
constexpr const char* NOT_FROM_THE_PAGE =
    "The upload did not come from this computer's pairing page, or the page is out of date: "
    "reload the pairing page and try again.";

// ASCII lower-casing byte by byte; bytes at 0x80 and above pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only spaces and tabs are trimmed, never CR or LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Param {
  std::string name;  // lower case
  std::string value;
};

// "type; a=b; c="d;e"": the part before the first ";" outside quotes, and the parameters
// after it. A quoted value holds anything up to the next quote: browsers escape a quote
// in a file name as %22 and never with a backslash, so a backslash is taken as it is.
sys::Expected<std::pair<std::string, std::vector<Param>>> parse_header_value(
    std::string_view text) {
  // Example: `form-data; name="a"; filename="b;c.txt"` gives "form-data" with name=a and
  // filename=b;c.txt, because the quote search skips the inner ";". Without any ";" the whole text
  // is the first part and there are no parameters.
  size_t semi = text.find(';');
  std::pair<std::string, std::vector<Param>> out{lower(trim(text.substr(0, semi))), {}};
  size_t at = semi;
  while (at != std::string_view::npos && at < text.size()) {
    ++at;  // past ";"
    size_t eq = text.find('=', at);
    size_t next = text.find(';', at);
    // In "a; flag; b=1", `flag` has a ";" before any "=", so it is skipped.
    if (eq == std::string_view::npos || (next != std::string_view::npos && next < eq)) {
      at = next;  // a parameter without a value says nothing we use
      continue;
    }
    Param p{lower(trim(text.substr(at, eq - at))), ""};
    size_t v = eq + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    if (v < text.size() && text[v] == '"') {
      size_t close = text.find('"', v + 1);
      if (close == std::string_view::npos) return sys::Unexpected{"an unterminated quoted value"};
      p.value = std::string(text.substr(v + 1, close - v - 1));
      at = text.find(';', close + 1);
      // Only blanks may stand between a closing quote and the next ";", so `name="a"x` is refused.
      if (!trim(text.substr(close + 1, at == std::string_view::npos ? at : at - close - 1))
               .empty()) {
        return sys::Unexpected{"text after a quoted value"};
      }
    } else {
      at = text.find(';', v);
      // An unquoted value runs to the next ";" and is trimmed; it may be empty.
      p.value = std::string(trim(text.substr(v, at == std::string_view::npos ? at : at - v)));
    }
    // "; =x" reaches here with an empty name and is refused.
    if (p.name.empty()) return sys::Unexpected{"a parameter without a name"};
    out.second.push_back(std::move(p));
  }
  return out;
}

// Space is allowed here; boundary_of separately refuses a boundary that ends in one.
bool boundary_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Marking the splitter failed makes every later feed call return an error at once.
sys::Unexpected refuse(Splitter& s, int status, std::string why) {
  s.state = Splitter::State::failed;
  s.status = status;
  return sys::Unexpected{std::move(why)};
}

// The part described by a header section (CRLF-separated lines, the last one's CRLF
// not included).
sys::Expected<PartHead> parse_part_head(std::string_view section) {
  PartHead head;
  bool disposition = false;
  while (!section.empty()) {
    size_t eol = section.find("\r\n");
    std::string_view line = section.substr(0, eol);
    section = eol == std::string_view::npos ? std::string_view() : section.substr(eol + 2);
    size_t colon = line.find(':');
    // An empty line, or a line that starts with ":", has no usable name and refuses the part.
    if (colon == std::string_view::npos || colon == 0) {
      return sys::Unexpected{"a part's header line has no name"};
    }
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-type") {
      // A repeated Content-Type replaces the earlier one; unknown headers are ignored.
      head.content_type = std::string(value);
    } else if (name == "content-disposition") {
      if (disposition) return sys::Unexpected{"a part with two Content-Disposition headers"};
      disposition = true;
      auto parsed = parse_header_value(value);
      if (!parsed) return sys::Unexpected{"a part's Content-Disposition has " + parsed.error()};
      if (parsed->first != "form-data") {
        return sys::Unexpected{"a part's Content-Disposition is not form-data"};
      }
      bool named = false;
      // The first name and the first filename win. A `filename=""` still sets an empty filename,
      // which begin_part treats as no file.
      for (auto& p : parsed->second) {
        if (p.name == "name" && !named) {
          head.name = std::move(p.value);
          named = true;
        } else if (p.name == "filename" && !head.filename) {
          head.filename = std::move(p.value);
        }
      }
      if (!named) return sys::Unexpected{"a part without a field name"};
    }
  }
  if (!disposition) return sys::Unexpected{"a part without Content-Disposition"};
  return head;
}

// Returns 0 or the errno of the failed write. It loops over short writes and retries after EINTR.
int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

sys::Expected<void> refuse(Upload& u, int status, std::string why) {
  u.status = status;
  u.splitter.state = Splitter::State::failed;
  return sys::Unexpected{std::move(why)};
}

// Calling this again adds nothing, since fd is already -1 and folder is empty. Removal errors are
// ignored.
void discard_files(Upload& u) {
  if (u.fd >= 0) ::close(u.fd);
  u.fd = -1;
  if (!u.folder.empty()) {
    std::error_code ignored;
    fs::remove_all(u.folder, ignored);
    u.folder.clear();
  }
  u.files.clear();
}

sys::Expected<void> disk_failure(Upload& u, int err, const std::string& what) {
  discard_files(u);
  // A full disk or quota gives a 507 with advice for the user. Any other error gives a 500 with
  // the errno text. In both cases the files are removed first.
  if (err == ENOSPC || err == EDQUOT) {
    return refuse(u, 507,
                  "Not enough disk space for the upload: free some space on this computer and "
                  "try again.");
  }
  return refuse(u, 500, sys::errno_message(what, err));
}

sys::Expected<void> begin_part(Upload& u, const PartHead& head) {
  if (!u.admitted) {
    // Nothing of a body whose first part is not the token is kept or written.
    if (head.filename || head.name != TOKEN_FIELD) {
      return refuse(u, 403, NOT_FROM_THE_PAGE);
    }
    // admitted is not set here; it waits until end_part has checked the whole field.
    u.part = Upload::Part::token;
    return {};
  }
  // A text field is recognised only without a filename. A second part for the same field is
  // refused with 400.
  if (!head.filename) {
    for (const char* name : TEXT_FIELDS) {
      if (head.name != name) continue;
      for (const auto& f : u.fields)
        if (f.first == name)
          return refuse(u, 400, "The form sent its field " + head.name + " twice.");
      u.fields.emplace_back(name, "");
      u.part = Upload::Part::text;
      return {};
    }
  }
  if (!head.filename || head.filename->empty()) {
    // Other fields, and a file input left empty (a part with no file name), carry nothing.
    u.part = Upload::Part::skipped;
    return {};
  }
  // Refuses the file that would go past MAX_UPLOAD_FILES before opening it, and removes the files
  // already written.
  if (u.files.size() >= importer::MAX_UPLOAD_FILES) {
    discard_files(u);
    return refuse(u, 413,
                  "More than " + std::to_string(importer::MAX_UPLOAD_FILES) +
                      " files in one upload: import them in smaller batches.");
  }
  // The folder is made only for the first file, named FOLDER_PREFIX plus random hex under the
  // store directory.
  if (u.folder.empty()) {
    const fs::path folder = u.store_dir / (FOLDER_PREFIX + secrets::random_hex(8));
    if (auto made = sys::make_private_dir(folder); !made) {
      return refuse(u, 500, "Cannot make a folder for the upload: " + made.error());
    }
    u.folder = folder;
  }
  const fs::path path = u.folder / ("part-" + std::to_string(u.files.size()));
  // Files are numbered part-0, part-1 and so on by their index. O_EXCL and O_NOFOLLOW make
  // creation fail if that path already exists or is a symlink.
  u.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (u.fd < 0) return disk_failure(u, errno, "cannot create " + path.string());
  std::string name = display_name(*head.filename);
  u.files.push_back({path, name.empty() ? "unnamed file" : name});
  u.part = Upload::Part::file;
  return {};
}

sys::Expected<void> part_data(Upload& u, std::string_view bytes) {
  switch (u.part) {
    case Upload::Part::token:
      // The token is collected across chunks, and a total over 256 bytes is refused before it is
      // appended.
      if (u.field.size() + bytes.size() > MAX_TOKEN_FIELD) {
        return refuse(u, 403, NOT_FROM_THE_PAGE);
      }
      u.field.append(bytes);
      return {};
    case Upload::Part::text:
      if (u.fields.back().second.size() + bytes.size() > MAX_FIELD_BYTES) {
        return refuse(u, 413,
                      "The field " + u.fields.back().first + " is longer than any " +
                          "zone or name (" + std::to_string(MAX_FIELD_BYTES) + " bytes).");
      }
      u.fields.back().second.append(bytes);
      return {};
    case Upload::Part::file:
      // u.write defaults to write_all (see start), so a test can put a failing writer in its
      // place.
      if (int err = u.write(u.fd, bytes.data(), bytes.size()); err != 0) {
        return disk_failure(u, err, "cannot write " + u.files.back().path.string());
      }
      return {};
    // Bytes of skipped parts, and of parts before any begin, are dropped.
    case Upload::Part::none:
    case Upload::Part::skipped:
      return {};
  }
  return {};
}

sys::Expected<void> end_part(Upload& u) {
  if (u.part == Upload::Part::token) {
    // Without a page token nothing can be admitted, not even an empty field.
    const bool right = !u.token.empty() && secrets::equal_constant_time(u.field, u.token);
    // The submitted field is cleared whether it matched or not.
    u.field.clear();
    if (!right) return refuse(u, 403, NOT_FROM_THE_PAGE);
    // The optional claim runs only after the token matched; if it returns false, the upload gets a
    // 409.
    if (u.claim && !u.claim()) {
      return refuse(u, 409, "An import is already running: wait for it to finish and try again.");
    }
    u.admitted = true;
  } else if (u.part == Upload::Part::file) {
    const int fd = u.fd;
    // fd is set to -1 before close, so discard_files after a failed close does not close it again.
    u.fd = -1;
    if (::close(fd) != 0)
      return disk_failure(u, errno, "cannot write " + u.files.back().path.string());
  }
  u.part = Upload::Part::skipped;
  return {};
}

}  // namespace

sys::Expected<std::string> boundary_of(std::string_view content_type) {
  // Example: `multipart/form-data; boundary=abc` gives "abc". The type and parameter names are
  // compared in lower case, but the boundary keeps its case.
  auto parsed = parse_header_value(content_type);
  if (!parsed) return sys::Unexpected{"malformed Content-Type: " + parsed.error()};
  if (parsed->first != "multipart/form-data") {
    return sys::Unexpected{"content type must be multipart/form-data"};
  }
  std::optional<std::string> boundary;
  for (const auto& p : parsed->second) {
    if (p.name != "boundary") continue;
    if (boundary) return sys::Unexpected{"more than one multipart boundary"};
    boundary = p.value;
  }
  if (!boundary) return sys::Unexpected{"multipart/form-data without a boundary"};
  // The boundary must be 1 to 70 allowed characters and must not end in a space.
  if (boundary->empty() || boundary->size() > 70 || boundary->back() == ' ' ||
      !std::all_of(boundary->begin(), boundary->end(), boundary_char)) {
    return sys::Unexpected{
        "malformed multipart boundary (1 to 70 letters, digits or '()+_,-./:=?)"};
  }
  return *boundary;
}

Splitter splitter_for(const std::string& boundary, const Limits& limits) {
  Splitter s;
  // The delimiter includes its leading CRLF. Starting `held` with CRLF lets a body that opens
  // directly with "--boundary" match at offset 0.
  s.delimiter = "\r\n--" + boundary;
  s.limits = limits;
  // The first delimiter may open the body, with no line end before it: give it one.
  s.held = "\r\n";
  return s;
}

sys::Expected<void> feed(Splitter& s, std::string_view chunk, const Events& events) {
  using State = Splitter::State;
  if (s.state == State::failed) return sys::Unexpected{"the body was already refused"};
  if (s.state == State::epilogue) return {};  // after the closing delimiter: ignored
  s.held.append(chunk);
  const std::string_view held = s.held;
  const size_t npos = std::string_view::npos;
  // The longest tail that may be the start of a delimiter, held back for the next chunk.
  const size_t keep = s.delimiter.size() - 1;
  // No delimiter can start before this index and still run past what is held; bytes before it are
  // settled.
  const size_t undecided = held.size() > keep ? held.size() - keep : 0;
  size_t at = 0;
  // Moves on by one state; true while what is held may take it further.
  auto step = [&]() -> sys::Expected<bool> {
    switch (s.state) {
      case State::preamble: {
        const size_t d = held.find(s.delimiter, at);
        if (d == npos) {
          // Preamble text is skipped. Only the undecided tail stays held, once the final erase
          // removes everything before `at`.
          at = std::max(at, undecided);
          return false;
        }
        at = d + s.delimiter.size();
        s.state = State::after_delimiter;
        return true;
      }
      case State::after_delimiter: {
        // Two bytes are needed to tell the closing "--" from a line end.
        if (held.size() - at < 2) return false;
        if (held.substr(at, 2) == "--") {
          // Everything after the closing delimiter is dropped, in this chunk and in any later
          // ones.
          at = held.size();
          s.state = State::epilogue;
          return false;
        }
        const size_t eol = held.find("\r\n", at);
        std::string_view padding = held.substr(at, (eol == npos ? held.size() : eol) - at);
        // The line end may have come in only half.
        if (eol == npos && !padding.empty() && padding.back() == '\r') padding.remove_suffix(1);
        if (padding.size() > MAX_PADDING || padding.find_first_not_of(" \t") != npos) {
          return refuse(s, 400, "malformed multipart body: text after a boundary");
        }
        if (eol == npos) return false;
        // A part is counted at each delimiter that ends its line; going past max_parts gives a
        // 413.
        if (++s.parts > s.limits.max_parts) {
          return refuse(s, 413,
                        "more than " + std::to_string(s.limits.max_parts) + " parts in one body");
        }
        at = eol + 2;
        s.state = State::headers;
        return true;
      }
      case State::headers: {
        // A part without headers has its blank line at once; the parse below refuses it.
        const size_t blank = held.substr(at, 2) == "\r\n" ? at : held.find("\r\n\r\n", at);
        const size_t length = (blank == npos ? held.size() : blank) - at;
        // Until the blank line arrives, 4 extra bytes are allowed, since the held text may end
        // with part of the CRLFCRLF.
        if (length > s.limits.max_header_bytes + (blank == npos ? 4 : 0)) {
          return refuse(s, 413,
                        "a part's headers are longer than " +
                            std::to_string(s.limits.max_header_bytes) + " bytes");
        }
        if (blank == npos) return false;
        auto head = parse_part_head(held.substr(at, blank - at));
        if (!head) return refuse(s, 400, "malformed multipart body: " + head.error());
        // Skips 2 bytes when the headers were empty (only the CRLF itself), otherwise the 4 of
        // CRLFCRLF.
        at = blank + (blank == at ? 2 : 4);
        s.state = State::content;
        // An event's error is passed on with its message. The splitter leaves its own status at 0,
        // and the caller chooses the status.
        if (auto r = events.begin ? events.begin(*head) : sys::Expected<void>{}; !r) {
          return sys::Unexpected{r.error()};
        }
        return true;
      }
      case State::content: {
        const size_t d = held.find(s.delimiter, at);
        // Content goes out up to the delimiter, or up to the undecided point, so one part's data
        // may arrive in several calls.
        const size_t end = d != npos ? d : std::max(at, undecided);
        if (end > at && events.data) {
          if (auto r = events.data(held.substr(at, end - at)); !r) {
            return sys::Unexpected{r.error()};
          }
        }
        at = end;
        if (d == npos) return false;
        at = d + s.delimiter.size();
        s.state = State::after_delimiter;
        // The end event fires after the state has moved past the delimiter.
        if (auto r = events.end ? events.end() : sys::Expected<void>{}; !r) {
          return sys::Unexpected{r.error()};
        }
        return true;
      }
      case State::epilogue:
      case State::failed:
        return false;
    }
    return false;
  };
  for (;;) {
    auto more = step();
    if (!more) {
      s.state = State::failed;  // an event's failure leaves `status` as it was
      s.held.clear();
      return sys::Unexpected{more.error()};
    }
    if (!*more) break;
  }
  // Only consumed bytes are erased; the held-back tail stays for the next feed.
  s.held.erase(0, at);
  return {};
}

sys::Expected<void> finish(const Splitter& s) {
  // Only a body that reached its closing delimiter counts as complete.
  if (s.state == Splitter::State::epilogue) return {};
  if (s.state == Splitter::State::failed) return sys::Unexpected{"the body was refused"};
  return sys::Unexpected{"the body ends before its closing boundary"};
}

std::string display_name(std::string_view filename) {
  // Example: `C:\dir\a%22b.txt` becomes `a"b.txt`. Everything up to the last slash or backslash is
  // removed, and control bytes and DEL are dropped.
  size_t slash = filename.find_last_of("/\\");
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  std::string out;
  for (size_t i = 0; i < filename.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(filename[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // Browsers send a quote in a file name as %22.
    if (filename.substr(i, 3) == "%22") {
      out += '"';
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  // "." and ".." become "", which begin_part replaces with "unnamed file".
  if (out == "." || out == "..") return "";
  if (out.size() > MAX_NAME_BYTES) {
    size_t cut = MAX_NAME_BYTES;
    // Not in the middle of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// Closes any open file and removes the folder the upload still holds when it is destroyed.
Upload::~Upload() { discard_files(*this); }

sys::Expected<void> start(Upload& u, std::string_view content_type, const Limits& limits) {
  auto boundary = boundary_of(content_type);
  if (!boundary) {
    u.status = 400;
    u.splitter.state = Splitter::State::failed;
    return sys::Unexpected{boundary.error()};
  }
  u.splitter = splitter_for(*boundary, limits);
  // write_all is installed only when no writer was supplied, so an injected one stays.
  if (!u.write) u.write = write_all;
  return {};
}

sys::Expected<void> feed(Upload& u, std::string_view chunk) {
  // Any nonzero status, whether set by start, feed or finish, refuses every later chunk.
  if (u.status != 0) return sys::Unexpected{"the upload was already refused"};
  const Events events{
      [&u](const PartHead& head) { return begin_part(u, head); },
      [&u](std::string_view bytes) { return part_data(u, bytes); },
      [&u]() { return end_part(u); },
  };
  auto fed = feed(u.splitter, chunk, events);
  if (!fed) {
    // A status already set by an Upload refusal takes priority. Otherwise the splitter's status is
    // used, and 400 when neither set one.
    if (u.status == 0) u.status = u.splitter.status != 0 ? u.splitter.status : 400;
    discard_files(u);
    return fed;
  }
  return {};
}

sys::Expected<std::vector<importer::Input>> finish(Upload& u) {
  if (u.status != 0) return sys::Unexpected{"the upload was already refused"};
  // The checks run in order: a body cut short gives 400, a missing token part gives 403, and no
  // file at all gives 400. So an empty body reports being cut short.
  if (auto done = finish(u.splitter); !done) {
    discard_files(u);
    u.status = 400;
    return sys::Unexpected{"The upload was cut short: " + done.error() + "."};
  }
  if (!u.admitted) {
    u.status = 403;
    return sys::Unexpected{NOT_FROM_THE_PAGE};
  }
  if (u.files.empty()) {
    u.status = 400;
    return sys::Unexpected{"No file was chosen: choose the exported .zip or .txt files first."};
  }
  return u.files;
}

void remove_stale(const fs::path& store_dir) {
  std::error_code ec;
  // An iteration error ends the scan without a report.
  for (fs::directory_iterator it(store_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // is_directory follows symlinks, so the is_symlink check is what keeps a link to a directory
    // from being removed.
    if (name.rfind(FOLDER_PREFIX, 0) == 0 && it->is_directory(ec) && !it->is_symlink(ec)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace upload
