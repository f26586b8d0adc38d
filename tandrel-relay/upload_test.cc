// The pairing page's upload of chat exports: the multipart splitter however the body is
// cut into chunks, the receiver's token and temporary files, and the route on the real
// tandrel-link over loopback, where every refusal leaves the store as it was.
#include "tandrel-relay/upload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "tandrel-relay/testing/relay_process.h"

namespace {

namespace fs = std::filesystem;

// ---- The boundary of a Content-Type --------------------------------------------------

TEST(BoundaryTest, TakesRfc2046BoundariesOnly) {
  // Each Content-Type is paired with the boundary it must give, or nullptr for a refusal. The
  // table covers type and parameter names in any case, a parameter before the boundary, quoted
  // boundaries with blanks and punctuation, an empty or blank-ended boundary, a character outside
  // the allowed set, a boundary given twice, an unclosed quote, and media types other than
  // multipart/form-data.
  const struct {
    const char* content_type;
    const char* boundary;  // nullptr: refused
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryAbC123",
       "----WebKitFormBoundaryAbC123"},
      {"Multipart/Form-Data;BOUNDARY=x", "x"},
      {"multipart/form-data; charset=utf-8; boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; boundary=\"'()+_,-./:=?\"", "'()+_,-./:=?"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"\"", nullptr},
      {"multipart/form-data; boundary=\"ends in a blank \"", nullptr},
      {"multipart/form-data; boundary=a<b", nullptr},
      {"multipart/form-data; boundary=a; boundary=b", nullptr},
      {"multipart/form-data; boundary=\"unterminated", nullptr},
      {"multipart/mixed; boundary=x", nullptr},
      {"application/x-www-form-urlencoded; boundary=x", nullptr},
  };
  // Accepted cases must give the boundary with its quotes removed. For refused cases `*b` is read
  // only when the call wrongly succeeded, because gtest builds the message only on failure.
  for (const auto& c : cases) {
    auto b = upload::boundary_of(c.content_type);
    if (c.boundary) {
      ASSERT_TRUE(b) << c.content_type << ": " << b.error();
      EXPECT_EQ(*b, c.boundary) << c.content_type;
    } else {
      EXPECT_FALSE(b) << c.content_type << " gave " << *b;
    }
  }
  // 70 characters is the longest boundary, 71 one too many.
  auto seventy = upload::boundary_of("multipart/form-data; boundary=" + std::string(70, 'b'));
  // 70 characters is the upper end of the allowed 1 to 70, so exactly 70 'b' must come back
  // unchanged.
  ASSERT_TRUE(seventy);
  EXPECT_EQ(*seventy, std::string(70, 'b'));
  // One character past the limit must be refused, not cut down to 70.
  EXPECT_FALSE(upload::boundary_of("multipart/form-data; boundary=" + std::string(71, 'b')));
}

// ---- The splitter --------------------------------------------------------------------

// What the splitter reported: "[name|filename]content;" per part, or "!status why".
std::string split(const std::string& boundary, const std::string& body, size_t chunk,
                  const upload::Limits& limits = {}) {
  // Every event is recorded into one compact string, so a whole parse is checked against one
  // expected value however the body was cut.
  upload::Splitter s = upload::splitter_for(boundary, limits);
  std::string out;
  const upload::Events events{
      [&](const upload::PartHead& h) -> sys::Expected<void> {
        // An empty but present filename still gives "[files|]". This keeps a file input left empty
        // apart from a text field.
        out += "[" + h.name + (h.filename ? "|" + *h.filename : "") + "]";
        return {};
      },
      [&](std::string_view bytes) -> sys::Expected<void> {
        // Content that arrives over several data calls is joined, so the record shows no chunk
        // boundaries.
        out.append(bytes);
        return {};
      },
      [&]() -> sys::Expected<void> {
        // ";" marks a part that ended. A part that began but never closed shows no ";", as in
        // "[f]!end".
        out += ";";
        return {};
      },
  };
  // substr clamps at the end of the body, so the last chunk may be short: a 10-byte body in chunks
  // of 3 is fed as 3, 3, 3 and 1 bytes.
  for (size_t at = 0; at < body.size(); at += chunk) {
    // On a failure the record so far gets "!", the splitter's status and the message. The status
    // is 0 when an event refused.
    if (auto fed = upload::feed(s, std::string_view(body).substr(at, chunk), events); !fed) {
      return out + "!" + std::to_string(s.status) + " " + fed.error();
    }
    // Whatever the chunking, the splitter holds back no more than a delimiter or a
    // header section.
    if (s.held.size() > s.delimiter.size() + limits.max_header_bytes + 4) {
      return out + "!held " + std::to_string(s.held.size());
    }
  }
  // A body can be fed without error and still be incomplete, so finish is checked separately and
  // its failure gets the prefix "!end".
  if (auto done = upload::finish(s); !done) return out + "!end " + done.error();
  return out;
}

TEST(SplitterTest, SplitsPartsHoweverTheBodyIsCut) {
  // With this boundary the delimiter is CRLF "--XyZ", 7 bytes. Near misses such as "--XY" or
  // "--XyZ " test where the matching stops.
  const std::string B = "XyZ";
  // The token part ends in CRLF, so the "--XyZ" that follows it forms a whole delimiter and closes
  // it.
  const std::string token =
      "--XyZ\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nabc\r\n";
  // The cases include a boundary string inside content without its leading CRLF, NUL bytes,
  // padding after a delimiter and several malformed headers. They also include header sections
  // over the 8 KiB limit, given as 9000 padding bytes.
  const struct {
    const char* name;
    std::string body;
    std::string parts;  // "!status" when refused: only the status and the message's start
  } cases[] = {
      {"two parts with CRLF framing",
       token + "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n"
               "Content-Type: text/plain\r\n\r\nline 1\r\nline 2\r\n\r\n--XyZ--\r\n",
       "[token]abc;[files|a.txt]line 1\r\nline 2\r\n;"},
      {"preamble and epilogue are not parts",
       "ignored preamble\r\n" + token + "--XyZ--\r\nignored epilogue --XyZ\r\n", "[token]abc;"},
      {"the boundary inside content without a CRLF before it",
       token + "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b\"\r\n\r\n"
               "x--XyZ y\n--XyZ \r--XyZ\r\n--XyZ--",
       "[token]abc;[f|b]x--XyZ y\n--XyZ \r--XyZ;"},
      {"content that almost ends the part",
       token + "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b\"\r\n\r\n"
               "\r\n--XY\r\n-\r\n--XyZ--",
       "[token]abc;[f|b]\r\n--XY\r\n-;"},
      {"binary content with NUL bytes",
       token + "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"z.zip\"\r\n\r\n" +
           std::string("PK\0\x03\r\n\0", 7) + "\r\n--XyZ--",
       "[token]abc;[f|z.zip]" + std::string("PK\0\x03\r\n\0", 7) + ";"},
      {"empty content and transport padding after a boundary",
       "--XyZ  \t\r\nContent-Disposition: form-data; name=\"files\"; filename=\"\"\r\n\r\n"
       "\r\n--XyZ--",
       "[files|];"},
      {"a filename with a path and a semicolon is passed on as sent",
       "--XyZ\r\ncontent-disposition: form-data; filename=\"../../x;y.txt\"; name=files\r\n\r\n"
       "z\r\n--XyZ--",
       "[files|../../x;y.txt]z;"},
      {"missing final boundary",
       token + "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nz",
       "[token]abc;[f]!end"},
      {"a delimiter that neither closes nor opens a part", token + "--XyZ", "[token]abc;!end"},
      {"no boundary at all", "just text\r\n", "!end"},
      {"text after a boundary", "--XyZ garbage\r\n", "!400"},
      {"a part without Content-Disposition",
       "--XyZ\r\nContent-Type: text/plain\r\n\r\nz\r\n--XyZ--", "!400"},
      {"a part without headers", "--XyZ\r\n\r\nz\r\n--XyZ--", "!400"},
      {"a part that is not form-data",
       "--XyZ\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nz\r\n--XyZ--", "!400"},
      {"a part without a field name",
       "--XyZ\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nz\r\n--XyZ--", "!400"},
      {"a header line without a colon",
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\nbogus\r\n\r\nz\r\n--XyZ--", "!400"},
      {"part headers over the limit",
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\nX-Pad: " + std::string(9000, 'p') +
           "\r\n\r\nz\r\n--XyZ--",
       "!413"},
      {"headers that never end",
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n" + std::string(9000, 'p'), "!413"},
  };
  // Chunks of 1 byte hit every possible cut point. The other sizes cut at varying offsets inside
  // delimiters and headers, and the last size feeds the body whole.
  for (const auto& c : cases) {
    for (size_t chunk :
         {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, size_t{64}, c.body.size()}) {
      std::string got = split(B, c.body, chunk);
      // A refused case is compared only up to its expected prefix, because the message after the
      // status is free text. "[token]abc;[f]!end" matches whatever reason finish gives.
      if (c.parts.find('!') != std::string::npos) {
        EXPECT_EQ(got.substr(0, c.parts.size()), c.parts)
            << c.name << " in chunks of " << chunk << ": " << got;
      } else {
        // An accepted case must match the record exactly, with no missing or extra bytes.
        EXPECT_EQ(got, c.parts) << c.name << " in chunks of " << chunk;
      }
    }
  }
}

// Part limits are counted over all parts, whatever their names.
TEST(SplitterTest, RefusesMorePartsThanItsLimit) {
  std::string body;
  // Each part's content is its index, and each opens with "--b" and ends in CRLF. The first part
  // has no CRLF before its delimiter, which the splitter takes at the start of the body.
  for (int i = 0; i < 4; ++i) {
    body +=
        "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::to_string(i) + "\r\n";
  }
  upload::Limits three;
  three.max_parts = 3;
  // With max_parts 3, the first three parts are reported in full and the fourth is refused with
  // 413. The 19 characters compared are "[f]0;" three times (15 characters) plus "!413".
  const std::string refused = split("b", body + "--b--", 7, three);
  EXPECT_EQ(refused.substr(0, 19), "[f]0;[f]1;[f]2;!413") << refused;
  upload::Limits four;
  four.max_parts = 4;
  // With max_parts 4 the same body passes, so the limit allows exactly its count.
  EXPECT_EQ(split("b", body + "--b--", 7, four), "[f]0;[f]1;[f]2;[f]3;");
}

// The delimiter is CRLF "--boundary", 12 bytes. Each 14-byte repetition starts like it and then
// diverges, so the splitter keeps holding back and releasing bytes through the whole part.
TEST(SplitterTest, ALargePartStreamsThroughASmallWindow) {
  // 3 MiB of content that is all near misses of the delimiter.
  std::string content;
  while (content.size() < 3 * 1024 * 1024) content += "\r\n--bound\r\n-bo\r";
  const std::string body = "--boundary\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" +
                           content + "\r\n--boundary--\r\n";
  // Default limits are used, so the check is of the held window, not of a part limit.
  upload::Splitter s = upload::splitter_for("boundary");
  std::string got;
  size_t most_held = 0;
  // Only the data callback is given, and begin and end stay empty std::function objects.
  const upload::Events events{{},
                              [&](std::string_view bytes) -> sys::Expected<void> {
                                got.append(bytes);
                                return {};
                              },
                              {}};
  // The body goes in 64 KiB chunks, and the largest held size is recorded after each chunk.
  for (size_t at = 0; at < body.size(); at += 65536) {
    ASSERT_TRUE(upload::feed(s, std::string_view(body).substr(at, 65536), events));
    most_held = std::max(most_held, s.held.size());
  }
  ASSERT_TRUE(upload::finish(s));
  // EXPECT_TRUE is used rather than EXPECT_EQ, so a mismatch prints only a size and not 3 MiB of
  // content.
  EXPECT_TRUE(got == content) << "content of " << got.size() << " bytes differs";
  // The held bytes stay under one delimiter's length: only a possible start of a delimiter is kept
  // back, never the content before it.
  EXPECT_LT(most_held, s.delimiter.size());
}

TEST(SplitterTest, AnEventsFailureStopsTheSplitter) {
  upload::Splitter s = upload::splitter_for("b");
  int begun = 0;
  // begin refuses every part, so the first part's headers stop the splitter.
  const upload::Events events{[&](const upload::PartHead&) -> sys::Expected<void> {
                                ++begun;
                                return sys::Unexpected{"no thanks"};
                              },
                              {},
                              {}};
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nz\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\nz\r\n--b--";
  // Both parts go in one feed. Since the first begin refused, the second part's headers are never
  // reported and begun stays 1.
  auto fed = upload::feed(s, body, events);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "no thanks");
  EXPECT_EQ(begun, 1);
  // A status of 0 tells an event's refusal apart from the splitter's own 400 or 413.
  EXPECT_EQ(s.status, 0);
  // Once failed, the splitter refuses more input and refuses to finish.
  EXPECT_FALSE(upload::feed(s, "more", events));
  EXPECT_FALSE(upload::finish(s));
}

// The cases cover both separators, names that reduce to nothing (".." or a trailing separator),
// control characters dropped, a percent-escaped quote turned back into a quote and the 255-byte
// cap.
TEST(DisplayNameTest, KeepsTheLastPathComponentOnly) {
  const struct {
    std::string sent;
    std::string name;
  } cases[] = {
      {"WhatsApp Chat with Anna.txt", "WhatsApp Chat with Anna.txt"},
      {"../../x.txt", "x.txt"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\anna\\Chat.zip", "Chat.zip"},
      {"a/b\\c", "c"},
      {"..", ""},
      {"dir/..", ""},
      {"dir/", ""},
      {"tab\there\r\n.txt", "tabhere.txt"},
      {"say %22hi%22.txt", "say \"hi\".txt"},
      {std::string(300, 'a'), std::string(255, 'a')},
      // Cut before a character of two bytes that would straddle the limit.
      {std::string(254, 'a') + "\xc3\xa9", std::string(254, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(upload::display_name(c.sent), c.name) << c.sent;
}

// ---- The receiver --------------------------------------------------------------------

const std::string TOKEN = std::string(64, 'c');

// An absent filename makes a text field. A present one, even empty, makes a file part with a
// Content-Type.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

// Each part's content ends in CRLF, which joins with the next "--" boundary to form the delimiter.
// The closing "--boundary--" follows the last part.
std::string multipart(const std::string& boundary, const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // Every file part is labelled text/plain, binary content included. The receiver goes by the
    // filename's presence, not this type.
    if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: text/plain";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// Everything under `dir`, as paths relative to it.
std::set<std::string> entries(const fs::path& dir) {
  // The error_code overloads make a missing or unreadable folder give an empty or partial set
  // rather than throw.
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Paths are relative to `dir`, such as "import-upload-.../part-0", so tests compare them
    // without the temporary folder's name.
    out.insert(it->path().lexically_relative(dir).string());
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // Masking with 07777 keeps only permission bits, so a folder reads 0700 and not its type bits
  // too. A failed stat gives 0, which matches no expected mode.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class UploadTest : public ::testing::Test {
 protected:
  // Feeds `body` in chunks of `chunk` bytes; the first failure, or the inputs.
  sys::Expected<std::vector<importer::Input>> receive(upload::Upload& u, const std::string& body,
                                                      size_t chunk = 7) {
    // The default of 7 bytes splits the boundary, the headers and the token across feeds.
    for (size_t at = 0; at < body.size(); at += chunk) {
      // The first failing feed ends the body. Its message is returned and `u.status` is left for
      // the test to read.
      if (auto fed = upload::feed(u, std::string_view(body).substr(at, chunk)); !fed) {
        return sys::Unexpected{fed.error()};
      }
    }
    return upload::finish(u);
  }

  // Upload's copy constructor is deleted, so it has no implicit move either. Each one lives on the
  // heap, and reset or reassignment runs its destructor, which removes the folder, at a point the
  // test chooses.
  std::unique_ptr<upload::Upload> make(const std::string& token = TOKEN) {
    auto u = std::make_unique<upload::Upload>();
    u->store_dir = tmp.path();
    u->token = token;
    // claim counts its calls and answers with claim_ok, so a test can act as if another import
    // holds the store.
    u->claim = [this] {
      ++claims;
      return claim_ok;
    };
    // The boundary "bnd" matches what the multipart helper is given throughout these tests.
    EXPECT_TRUE(upload::start(*u, "multipart/form-data; boundary=bnd"));
    return u;
  }

  test_support::TempDir tmp;
  int claims = 0;
  bool claim_ok = true;
};

TEST_F(UploadTest, WritesEachFileToAPrivateFolderUnderANameOfOurOwn) {
  // The explicit length keeps all 12 bytes. Built from the literal alone, the string would stop at
  // its first NUL.
  const std::string zip("PK\x03\x04\0\0binary", 12);
  auto u = make();
  // The parts are the token, a file named with a relative path, an empty file input, a field the
  // receiver does not keep and a file named with backslash separators.
  auto files =
      receive(*u, multipart("bnd", {{"token", {}, TOKEN},
                                    {"files", "../../WhatsApp Chat with Anna.txt", "hello\r\n"},
                                    {"files", "", ""},  // an input left empty
                                    {"note", {}, "a field we do not use"},
                                    {"files", "C:\\Users\\ben\\Chat.zip", zip}}));
  ASSERT_TRUE(files) << files.error();
  // The claim is asked exactly once, after the token is accepted.
  EXPECT_EQ(claims, 1);
  // The empty input and the unkept field give no input, which leaves two.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "WhatsApp Chat with Anna.txt");
  EXPECT_EQ((*files)[1].name, "Chat.zip");
  // Both files sit in one folder directly under the store.
  const fs::path folder = (*files)[0].path.parent_path();
  EXPECT_EQ(folder.parent_path(), tmp.path());
  // rfind at position 0 is a starts-with test for the folder prefix.
  EXPECT_EQ(folder.filename().string().rfind(upload::FOLDER_PREFIX, 0), 0u) << folder;
  EXPECT_EQ(mode_of(folder), 0700u);
  // The second kept file is part-1 although an empty input came between the two files.
  EXPECT_EQ((*files)[0].path.filename(), "part-0");
  EXPECT_EQ((*files)[1].path.filename(), "part-1");
  EXPECT_EQ(relay_test::read_file((*files)[0].path), "hello\r\n");
  EXPECT_EQ(relay_test::read_file((*files)[1].path), zip);
  // Each written file is readable and writable by its owner only.
  for (const auto& f : *files) EXPECT_EQ(mode_of(f.path), 0600u) << f.path;
  // Nothing else was written anywhere, and the folder goes with the upload.
  EXPECT_EQ(entries(tmp.path()).size(), 3u);
  // Destroying the upload removes its folder and files.
  u.reset();
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(UploadTest, RefusalsWriteNothingAndSayWhy) {
  const std::string file_part =
      "--bnd\r\nContent-Disposition: form-data; name=\"files\"; "
      "filename=\"a.txt\"\r\n\r\nhello\r\n";
  // Every case fails with one status. Among them, an empty page token must not accept an empty
  // sent token, and a body with no parts never shows a token, so both give 403.
  const struct {
    const char* name;
    std::string token;  // the page's
    std::string body;
    bool claim_ok;
    int status;
  } cases[] = {
      {"wrong token", TOKEN, multipart("bnd", {{"token", {}, std::string(64, 'd')}}) + file_part,
       true, 403},
      {"token one character short", TOKEN, multipart("bnd", {{"token", {}, TOKEN.substr(1)}}), true,
       403},
      {"empty token", TOKEN, multipart("bnd", {{"token", {}, ""}, {"files", "a.txt", "x"}}), true,
       403},
      {"a file before the token", TOKEN,
       multipart("bnd", {{"files", "a.txt", "x"}, {"token", {}, TOKEN}}), true, 403},
      {"another field before the token", TOKEN,
       multipart("bnd", {{"note", {}, ""}, {"token", {}, TOKEN}, {"files", "a.txt", "x"}}), true,
       403},
      {"the token sent as a file", TOKEN, multipart("bnd", {{"token", "t", TOKEN}}), true, 403},
      {"a token field longer than any token", TOKEN,
       multipart("bnd", {{"token", {}, TOKEN + std::string(1000, 'c')}}), true, 403},
      {"a body without parts", TOKEN, "--bnd--\r\n", true, 403},
      {"no page token to compare with", "",
       multipart("bnd", {{"token", {}, ""}, {"files", "a", "x"}}), true, 403},
      {"another import running", TOKEN,
       multipart("bnd", {{"token", {}, TOKEN}, {"files", "a", "x"}}), false, 409},
      {"no file chosen", TOKEN, multipart("bnd", {{"token", {}, TOKEN}, {"files", "", ""}}), true,
       400},
      {"cut short", TOKEN, multipart("bnd", {{"token", {}, TOKEN}}) + file_part, true, 400},
      {"malformed", TOKEN, multipart("bnd", {{"token", {}, TOKEN}}) + "--bnd\r\n\r\nx\r\n--bnd--",
       true, 400},
  };
  // Each case gets a fresh upload with its own page token and claim answer.
  for (const auto& c : cases) {
    claim_ok = c.claim_ok;
    auto u = make(c.token);
    auto files = receive(*u, c.body);
    EXPECT_FALSE(files) << c.name;
    // The status says which refusal it was, and the message must not be empty.
    EXPECT_EQ(u->status, c.status) << c.name << ": " << (files ? "" : files.error());
    if (!files) {
      EXPECT_FALSE(files.error().empty()) << c.name;
    }
    // Nothing may remain under the store, even where the token was accepted and a file was begun,
    // as in "cut short" (finish gives 400).
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{}) << c.name;
    // A refused upload takes nothing more.
    EXPECT_FALSE(upload::feed(*u, file_part)) << c.name;
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{}) << c.name;
  }
}

TEST_F(UploadTest, ARefusalAfterFilesWereWrittenRemovesThem) {
  std::vector<FormPart> parts{{"token", {}, TOKEN}};
  // One more file than the limit follows the token, so the refusal comes only after many files are
  // on disk.
  for (size_t i = 0; i <= importer::MAX_UPLOAD_FILES; ++i) {
    parts.push_back({"files", "chat " + std::to_string(i) + ".txt", "x"});
  }
  auto u = make();
  // Chunks of 100 bytes keep the test quick over many parts.
  auto files = receive(*u, multipart("bnd", parts), 100);
  ASSERT_FALSE(files);
  // Going past the file limit answers 413, and the files already written are removed.
  EXPECT_EQ(u->status, 413) << files.error();
  EXPECT_TRUE(entries(tmp.path()).empty());

  // Exactly the limit is taken.
  parts.pop_back();
  // make runs before the old upload is replaced, and the old one's destructor runs on assignment.
  u = make();
  files = receive(*u, multipart("bnd", parts), 100);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->size(), importer::MAX_UPLOAD_FILES);
}

TEST_F(UploadTest, ADiskThatFillsUpAnswers507AndLeavesNoFiles) {
  const struct {
    int err;
    int status;
  } cases[] = {{ENOSPC, 507}, {EDQUOT, 507}, {EIO, 500}};
  for (const auto& c : cases) {
    auto u = make();
    size_t written = 0;
    // The disk takes the first file and fills up during the second.
    u->write = [&](int, const char*, size_t size) {
      written += size;
      return written > 6 ? c.err : 0;
    };
    auto files = receive(*u,
                         multipart("bnd", {{"token", {}, TOKEN},
                                           {"files", "a.txt", "first"},
                                           {"files", "b.txt", "second"}}),
                         3);
    ASSERT_FALSE(files) << c.err;
    EXPECT_EQ(u->status, c.status) << c.err << ": " << files.error();
    if (c.status == 507) {
      // The 507 answer names disk space so the page can say why.
      EXPECT_NE(files.error().find("disk space"), std::string::npos) << files.error();
    }
    // The first file, written in full, goes with the folder too.
    EXPECT_TRUE(entries(tmp.path()).empty()) << c.err;
  }
}

// Only folders directly under the store whose names start with the prefix are removed. A nested
// folder, a plain file with the prefix and a link with the prefix stay, and so do the contents of
// the link's target.
TEST(StaleUploadTest, OnlyUploadFoldersGo) {
  test_support::TempDir tmp;
  fs::create_directories(tmp.path() / "import-upload-0123" / "sub");
  std::ofstream(tmp.path() / "import-upload-0123" / "part-0") << "x";
  fs::create_directories(tmp.path() / "media" / "import-upload-inside");
  std::ofstream(tmp.path() / "import-upload-file") << "not a folder";
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "import-upload-link");
  std::ofstream(tmp.path() / "elsewhere" / "kept") << "x";
  upload::remove_stale(tmp.path());
  // The stale folder with its subfolder and file is gone, while each other entry is still there.
  EXPECT_EQ(entries(tmp.path()),
            (std::set<std::string>{"media", "media/import-upload-inside", "import-upload-file",
                                   "elsewhere", "elsewhere/kept", "import-upload-link"}));
}

// ---- The route, on the real bridge ---------------------------------------------------

using relay_test::status_of;

const std::string ANNA_NAME = "WhatsApp Chat with Anna.txt";
// Two lines of an export, one per sender, so a good import stores 2 messages.
const std::string ANNA = "12/01/2024, 10:00 - Anna: Hello\n12/01/2024, 10:01 - Ben: Hi\n";

class ImportRouteTest : public relay_test::RelayTest {
 protected:
  std::string page_token() { return relay_test::page_token(relay); }

  // A query that does not give exactly one row counts as 0.
  size_t messages() {
    auto rows = relay_test::query(store, "SELECT count(*) FROM messages");
    return rows.size() == 1 ? std::stoul(rows[0]) : 0;
  }

  // Whatever upload folders are in the store.
  std::vector<std::string> folders() {
    std::vector<std::string> out;
    for (const auto& e : entries(store)) {
      if (e.rfind(upload::FOLDER_PREFIX, 0) == 0 && e.find('/') == std::string::npos) {
        out.push_back(e);
      }
    }
    return out;
  }

  // A request head for `body`; `extra` adds header lines, and replaces the Host, type or
  // length line it names.
  std::string head(size_t length, const std::string& extra = "") {
    // The head defaults to the loopback Host with the bridge's port, the multipart type with "bnd"
    // and the given Content-Length.
    std::string h = "POST /pair/import HTTP/1.1\r\n";
    // `has` is a substring test, so naming a header anywhere in `extra` drops its default line.
    auto has = [&](const char* name) { return extra.find(name) != std::string::npos; };
    if (!has("Host:")) h += "Host: 127.0.0.1:" + std::to_string(relay.port) + "\r\n";
    if (!has("Content-Type:")) h += "Content-Type: multipart/form-data; boundary=bnd\r\n";
    // A Transfer-Encoding line also drops the Content-Length line, so a request can carry either
    // one alone.
    if (!has("Content-Length:") && !has("Transfer-Encoding:")) {
      h += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    // `extra` goes last, before the blank line that ends the head.
    return h + extra + "\r\n";
  }

  // The body is built first so that its exact size goes into Content-Length.
  std::string upload(const std::vector<FormPart>& parts, const std::string& extra = "") {
    const std::string body = multipart("bnd", parts);
    return relay_test::raw_exchange(relay.port, head(body.size(), extra) + body);
  }
};

// The body of an answer: after its blank line, its chunks joined where it came chunked (an
// import's answer, sent as the import goes). Framing that is not whole fails the test.
std::string body_of(const std::string& answer) {
  // The body starts after the first blank line. An answer without one has no body.
  const size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  const std::string body = answer.substr(at + 4);
  // The chunked check looks only in the head and needs the CRLF before the header name.
  if (answer.substr(0, at).find("\r\nTransfer-Encoding: chunked") == std::string::npos) return body;
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) {
      ADD_FAILURE() << "a chunked answer cut short:\n" << answer;
      return out;
    }
    // Each size line is hexadecimal: "1a" gives 26. stoul stops at the first character that is not
    // a digit.
    const size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    // After the zero-size chunk, only its line's CRLF and the closing CRLF may follow, so no
    // trailers are allowed.
    if (size == 0) {
      EXPECT_EQ(body.substr(eol), "\r\n\r\n") << "after the last chunk";
      return out;
    }
    // A chunk needs its full size of data followed by CRLF. Anything shorter or without the CRLF
    // fails the test.
    if (body.size() < eol + 2 + size + 2 || body.substr(eol + 2 + size, 2) != "\r\n") {
      ADD_FAILURE() << "a malformed chunk at " << pos << ":\n" << answer;
      return out;
    }
    out += body.substr(eol + 2, size);
    // The next size line starts after the data and its CRLF.
    pos = eol + 2 + size + 2;
  }
}

TEST_F(ImportRouteTest, ThePageCarriesATokenOfItsOwnNewOnEveryStart) {
  launch(false);
  auto waiting = relay_test::client(relay, false).get("/pair");
  ASSERT_TRUE(waiting);
  const std::string& page = waiting->body;
  const std::string token = page_token();
  // The page's token is 64 characters, and it differs from the API token, which must not appear on
  // the page.
  EXPECT_EQ(token.size(), 64u) << page;
  EXPECT_NE(token, relay.token);
  EXPECT_EQ(page.find(relay.token), std::string::npos) << "the API token is on the page";
  // A form with the token first, so it is the body's first part.
  const size_t form = page.find(
      "<form id=\"import-form\" method=\"post\" action=\"/pair/import\" "
      "enctype=\"multipart/form-data\">");
  const size_t hidden = page.find("<input type=\"hidden\" name=\"token\"");
  const size_t files = page.find(
      "<input id=\"import-files\" type=\"file\" name=\"files\" multiple "
      "accept=\".zip,.txt\">");
  // The form comes before the hidden token input, which comes before the file input. A browser
  // sends fields in that order, so the token is the first part.
  ASSERT_NE(form, std::string::npos) << page;
  EXPECT_LT(form, hidden);
  EXPECT_LT(hidden, files);
  EXPECT_NE(files, std::string::npos) << page;
  EXPECT_NE(page.find("never delivered"), std::string::npos);

  ASSERT_TRUE(relay_test::pair(relay));
  auto linked = relay_test::client(relay, false).get("/pair");
  ASSERT_TRUE(linked);
  EXPECT_NE(linked->body.find("data-state=\"linked\""), std::string::npos);
  // Pairing within one run keeps the page's token.
  EXPECT_EQ(page_token(), token) << "the linked page carries the same token";

  // A new start: a new token, the old one refused, and an upload folder a killed run left
  // behind is gone.
  EXPECT_EQ(relay_test::stop(relay), 0);
  // The folder and file left here stand for a run that was killed mid-upload.
  fs::create_directories(store / "import-upload-0badc0de");
  std::ofstream(store / "import-upload-0badc0de" / "part-0") << ANNA;
  launch(false);
  const std::string renewed = page_token();
  EXPECT_EQ(renewed.size(), 64u);
  EXPECT_NE(renewed, token);
  // The new start removed the left-over folder.
  EXPECT_TRUE(folders().empty());
  // The previous run's token is refused, and nothing is imported.
  EXPECT_EQ(status_of(upload({{"token", {}, token}, {"files", ANNA_NAME, ANNA}})), 403);
  EXPECT_EQ(messages(), 0u);
}

TEST_F(ImportRouteTest, RefusalsLeaveTheStoreAsItWas) {
  launch(false);
  const std::string token = page_token();
  ASSERT_FALSE(token.empty());
  const std::string port = std::to_string(relay.port);
  // `good` is the body the page would send. `file_first` has the same parts with the file before
  // the token.
  const std::string good = multipart("bnd", {{"token", {}, token}, {"files", ANNA_NAME, ANNA}});
  const std::string file_first =
      multipart("bnd", {{"files", ANNA_NAME, ANNA}, {"token", {}, token}});
  // Refused from the first part on: the rest of the body is promised and never sent.
  const std::string wrong_token_start =
      "--bnd\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + std::string(64, '0') +
      "\r\n--bnd\r\nContent-Disposition: form-data; name=\"files\"; "
      "filename=\"" +
      ANNA_NAME + "\"\r\n\r\n" + ANNA;
  // The header-only cases send no body at all, though their Content-Length promises one. The
  // refusal has to come from the head. "a body without its closing boundary" drops the final 9
  // bytes, "--bnd--" (7) plus CRLF (2).
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      // Refused on the headers, before any of the promised body is sent.
      {"foreign Host", head(good.size(), "Host: attacker.example:" + port + "\r\n"), 403},
      {"foreign Origin", head(good.size(), "Origin: http://attacker.example\r\n"), 403},
      {"another port's Origin", head(good.size(), "Origin: http://127.0.0.1:1\r\n"), 403},
      {"opaque Origin", head(good.size(), "Origin: null\r\n"), 403},
      {"a form-encoded body",
       head(good.size(), "Content-Type: application/x-www-form-urlencoded\r\n"), 415},
      {"a text/plain body", head(good.size(), "Content-Type: text/plain\r\n"), 415},
      {"no content type", head(good.size(), "Content-Type:\r\n"), 415},
      {"multipart without a boundary", head(good.size(), "Content-Type: multipart/form-data\r\n"),
       400},
      {"a boundary of 71 characters",
       head(good.size(),
            "Content-Type: multipart/form-data; boundary=" + std::string(71, 'b') + "\r\n"),
       400},
      {"no Content-Length",
       "POST /pair/import HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nContent-Type: multipart/form-data; boundary=bnd\r\n\r\n",
       411},
      {"chunked", head(0, "Transfer-Encoding: chunked\r\n"), 411},
      {"over the limit",
       head(0, "Content-Length: " + std::to_string(importer::MAX_UPLOAD_BYTES + 1) + "\r\n"), 413},
      {"two lengths", head(0, "Content-Length: 5\r\nContent-Length: 5\r\n"), 400},
      // Refused on the first part.
      {"wrong token", head(good.size() + 100000) + wrong_token_start, 403},
      {"the API token for the page's",
       head(good.size()) +
           multipart("bnd", {{"token", {}, relay.token}, {"files", ANNA_NAME, ANNA}}),
       403},
      {"a file first", head(file_first.size()) + file_first, 403},
      // Refused once the body is in.
      {"no file chosen",
       head(multipart("bnd", {{"token", {}, token}, {"files", "", ""}}).size()) +
           multipart("bnd", {{"token", {}, token}, {"files", "", ""}}),
       400},
      {"a body without its closing boundary",
       head(good.size() - 9) + good.substr(0, good.size() - 9), 400},
      {"GET of the upload", "GET /pair/import HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
       405},
  };
  // Whatever the refusal, no message is stored and no upload folder stays.
  for (const auto& c : cases) {
    const std::string answer = relay_test::raw_exchange(relay.port, c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer.substr(0, 400);
    EXPECT_EQ(messages(), 0u) << c.name;
    EXPECT_EQ(folders(), std::vector<std::string>{}) << c.name;
  }
  // The same body, as the page sends it, is imported.
  const std::string answer = relay_test::raw_exchange(
      relay.port, head(good.size(), "Origin: http://127.0.0.1:" + port + "\r\n") + good);
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(messages(), 2u);
  EXPECT_EQ(folders(), std::vector<std::string>{});
}

TEST_F(ImportRouteTest, ImportsEachFileOnceAndNamesItOnTheAnswer) {
  launch(false);
  const std::string token = page_token();
  // The names carry a relative path, and one carries markup, to show both are stripped or escaped
  // on the answer.
  const std::vector<FormPart> parts{{"token", {}, token},
                                    {"files", "../../" + ANNA_NAME, ANNA},
                                    {"files", "../../<i>notes.txt", "not a chat export\n"}};
  const std::string first = upload(parts);
  ASSERT_EQ(status_of(first), 200) << first;
  const std::string page = body_of(first);
  // The answer names the file by its last component and escapes the quotes around the chat's name.
  EXPECT_NE(page.find("<li class=\"imported\">" + ANNA_NAME + ": &quot;Anna&quot;"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("2 new"), std::string::npos) << page;
  // The markup in a file name is escaped, and neither the raw tag nor the "../" of the sent names
  // appears anywhere.
  EXPECT_NE(page.find("<li class=\"refused\">&lt;i&gt;notes.txt: "), std::string::npos) << page;
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("../"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/pair\">"), std::string::npos);
  // Both lines are stored, in time order.
  EXPECT_EQ(relay_test::query(store, "SELECT content FROM messages ORDER BY timestamp"),
            (std::vector<std::string>{"Hello", "Hi"}));

  // Sending the same files again adds nothing: 0 new, still 2 messages, and no folder left.
  const std::string second = upload(parts);
  ASSERT_EQ(status_of(second), 200) << second;
  EXPECT_NE(body_of(second).find("0 new"), std::string::npos) << body_of(second);
  EXPECT_EQ(messages(), 2u);
  EXPECT_EQ(folders(), std::vector<std::string>{});
  // Nothing was written where the sent names point.
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / ANNA_NAME));
  EXPECT_FALSE(fs::exists(store.parent_path() / ANNA_NAME));
}

// A connection that sends an upload in pieces.
class Sender {
 public:
  // SOCK_CLOEXEC keeps the socket out of child processes. A failed socket or connect leaves fd_ at
  // -1, so send fails and answer returns "".
  explicit Sender(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Sender() { close(); }
  bool send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. Success needs
    // the whole string taken in one call.
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // The answer, read until the peer closes or 5 seconds pass without data; with
  // `one_head`, only up to the end of the first head.
  std::string answer(bool one_head = false) {
    std::string out;
    char buf[4096];
    // With one_head, bytes are read one at a time, so nothing past the first head is consumed and
    // a later answer() gets the rest.
    while (!one_head || out.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      // A poll that times out after 5 seconds or fails ends the read with what has arrived.
      if (fd_ < 0 || ::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd_, buf, one_head ? 1 : sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // close is safe to call twice, since it resets fd_ after closing; the destructor calls it again.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST_F(ImportRouteTest, OneImportAtATimeAndAnAbandonedOneLeavesNothing) {
  launch(false);
  const std::string token = page_token();
  const std::string body = multipart("bnd", {{"token", {}, token}, {"files", ANNA_NAME, ANNA}});
  // The cut falls 10 bytes into the export, so the token part and the start of the file are sent.
  const size_t cut = body.find(ANNA) + 10;  // the token and the start of the file

  // An upload that holds the import while it sends (and asks first whether to send)...
  Sender holding(relay.port);
  // With Expect: 100-continue, the bridge must send the interim answer before any body is sent.
  ASSERT_TRUE(holding.send(head(body.size(), "Expect: 100-continue\r\n")));
  // The interim head is read exactly, byte by byte, leaving the final answer unread.
  EXPECT_EQ(holding.answer(true), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(holding.send(body.substr(0, cut)));
  // The folder appears only after the token is accepted and the claim taken, so from here the
  // import is held.
  ASSERT_TRUE(relay_test::eventually([&] { return folders().size() == 1; }, 10));
  // ...makes a second wait its turn.
  const std::string busy = upload({{"token", {}, token}, {"files", ANNA_NAME, ANNA}});
  EXPECT_EQ(status_of(busy), 409) << busy;
  EXPECT_NE(busy.find("already running"), std::string::npos);
  EXPECT_EQ(messages(), 0u);
  // The held upload then finishes: 200, 2 messages, and its folder removed.
  ASSERT_TRUE(holding.send(body.substr(cut)));
  const std::string done = holding.answer();
  EXPECT_EQ(status_of(done), 200) << done;
  EXPECT_EQ(messages(), 2u);
  EXPECT_EQ(folders(), std::vector<std::string>{});

  // An upload whose client goes away mid-body leaves no folder and frees the import.
  Sender leaving(relay.port);
  ASSERT_TRUE(leaving.send(head(body.size()) + body.substr(0, cut)));
  ASSERT_TRUE(relay_test::eventually([&] { return folders().size() == 1; }, 10));
  // Closing mid-body must remove the folder and release the import, as the next upload's 200
  // shows.
  leaving.close();
  EXPECT_TRUE(relay_test::eventually([&] { return folders().empty(); }, 10));
  const std::string again = upload({{"token", {}, token}, {"files", ANNA_NAME, ANNA}});
  EXPECT_EQ(status_of(again), 200) << again;
  // 2 messages: the second upload's two lines were already stored, so nothing new is added.
  EXPECT_EQ(messages(), 2u);
}

// An export of `n` messages, Anna and Ben taking turns.
std::string long_chat(size_t n) {
  std::string text;
  // Even indices go to one sender and odd to the other, so both appear and the second can be named
  // as the user.
  for (size_t i = 0; i < n; ++i) {
    text += "12/01/2024, 10:00 - " + std::string(i % 2 ? "Ben" : "Anna") + ": message " +
            std::to_string(i) + "\n";
  }
  return text;
}

TEST_F(ImportRouteTest, TheAnswerFollowsTheImportFileByFile) {
  launch(false);
  const std::string answer = upload({{"token", {}, page_token()},
                                     {"files", ANNA_NAME, long_chat(10000)},
                                     {"files", "notes.txt", "not a chat export\n"}});
  ASSERT_EQ(status_of(answer), 200) << answer.substr(0, 2000);
  // The answer is chunked, so progress lines reach the page while the import runs.
  EXPECT_NE(answer.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  const std::string page = body_of(answer);
  // Progress while the file is read, counts rising, the last one always sent before the
  // file's own line; then each file's line, and the total once all are done.
  std::vector<size_t> counts;
  for (size_t at = page.find("<li class=\"progress\">"); at != std::string::npos;
       at = page.find("<li class=\"progress\">", at + 1)) {
    const std::string line = page.substr(at, page.find("</li>", at) - at);
    EXPECT_EQ(line.find("<li class=\"progress\">" + ANNA_NAME + ": "), 0u) << line;
    std::string digits;
    // Every digit after ": " is joined, so "8,192" counts as 8192, with the comma dropped.
    for (char c : line.substr(line.find(": "))) {
      if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    }
    counts.push_back(std::stoul(digits));
  }
  ASSERT_FALSE(counts.empty()) << page;
  // The counts never fall, and the last progress line shows 8192 of the 10000 messages. It comes
  // before the file's own line.
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(counts.back(), 8192u);
  const size_t last_progress = page.find(ANNA_NAME + ": 8,192 messages read so far</li>");
  const size_t imported = page.find("<li class=\"imported\">" + ANNA_NAME +
                                    ": &quot;Anna&quot; (individual), 10,000 messages read, "
                                    "10,000 new;");
  const size_t refused = page.find("<li class=\"refused\">notes.txt: not imported: ");
  // Only one of the two files is an export, so the total says 1 of 2.
  const size_t total = page.find("<p id=\"state\" data-state=\"imported\">Imported 1 of 2 files.");
  ASSERT_NE(last_progress, std::string::npos) << page;
  ASSERT_NE(imported, std::string::npos) << page;
  EXPECT_LT(last_progress, imported);
  EXPECT_LT(imported, refused);
  EXPECT_LT(refused, total);
  // The second sender is named as the user, and the zone note comes before the refused file's
  // line.
  EXPECT_NE(page.find("me: &quot;Ben&quot;", imported), std::string::npos);
  EXPECT_LT(page.find("; times read in ", imported), refused);
  // The page ends with its closing tag, so the chunked answer was complete.
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
  EXPECT_EQ(messages(), 10000u);
  EXPECT_EQ(folders(), std::vector<std::string>{});
}

// A page closed while its import runs: the import goes on to its end, and then nothing of
// it is left but what it wrote (no folder, the import free for the next upload).
TEST_F(ImportRouteTest, APageThatGoesAwayLeavesOnlyWhatTheImportWrote) {
  launch(false);
  const std::string token = page_token();
  const std::string body =
      multipart("bnd", {{"token", {}, token}, {"files", ANNA_NAME, long_chat(40000)}});
  Sender leaving(relay.port);
  ASSERT_TRUE(leaving.send(head(body.size()) + body));
  // Only the answer's head is read, and then the connection closes while the import still runs.
  EXPECT_EQ(status_of(leaving.answer(true)), 200);
  leaving.close();
  // The import goes on: all 40000 messages arrive and the folder is removed, within the 60 given
  // to eventually.
  EXPECT_TRUE(relay_test::eventually([&] { return messages() == 40000 && folders().empty(); }, 60));
  // A further upload succeeds, so the closed page did not keep the import claimed.
  const std::string next =
      upload({{"token", {}, token}, {"files", "WhatsApp Chat with Cleo.txt", ANNA}});
  EXPECT_EQ(status_of(next), 200) << next;
}

TEST_F(ImportRouteTest, TheZoneIsTheStoresOwnUnlessTheFormGivesOne) {
  // The store records the zone of its first start; a later start in another zone keeps it.
  launch(false, {.env = {{"TZ", "Asia/Kolkata"}}});
  ASSERT_EQ(relay_test::stop(relay), 0);
  launch(false, {.env = {{"TZ", "America/New_York"}}});
  auto page = relay_test::client(relay, false).get("/pair");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("id=\"import-zone\" name=\"zone\" value=\"Asia/Kolkata\""),
            std::string::npos)
      << page->body;
  EXPECT_NE(page->body.find("The bridge's own zone is Asia/Kolkata."), std::string::npos);

  const std::string token = page_token();
  // Without a zone field, the export's times are read in the store's zone.
  const std::string bare = upload({{"token", {}, token}, {"files", ANNA_NAME, ANNA}});
  ASSERT_EQ(status_of(bare), 200) << bare;
  EXPECT_NE(body_of(bare).find("times read in Asia/Kolkata</li>"), std::string::npos);
  const std::string berlin =
      upload({{"token", {}, token},
              {"zone", {}, "Europe/Berlin"},
              {"files", "WhatsApp Chat with Cleo.txt",
               "12/01/2024, 10:00 - Cleo: Hello\n12/01/2024, 10:01 - Ben: Hi\n"}});
  ASSERT_EQ(status_of(berlin), 200) << berlin;
  // SQLite's substr counts from 1. From character 27 the stored timestamp keeps only its offset:
  // +05:30 for the first import and +01:00 for the one with the zone field.
  EXPECT_EQ(relay_test::query(store,
                              "SELECT DISTINCT substr(timestamp, 27) FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"+05:30", "+01:00"}));
  // Each import says its zone in the list.
  const std::string listed = body_of(berlin);
  EXPECT_NE(listed.find("&quot;Anna&quot;, 2 messages (2 new); zone Asia/Kolkata;"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("&quot;Cleo&quot;, 2 messages (2 new); zone Europe/Berlin;"),
            std::string::npos);

  // A zone name that is not known is refused with 400 and quoted, escaped, on the answer.
  const std::string unknown =
      upload({{"token", {}, token}, {"zone", {}, "Mars/Olympus"}, {"files", ANNA_NAME, ANNA}});
  EXPECT_EQ(status_of(unknown), 400);
  EXPECT_NE(unknown.find("&quot;Mars/Olympus&quot; is not a time zone this computer knows"),
            std::string::npos)
      << unknown;
  // 4 messages, because the refused upload added none.
  EXPECT_EQ(messages(), 4u);
}

// "None of them" is a choice of its own: no sender's name, however it reads, is taken for it,
// nor it for a sender.
TEST_F(ImportRouteTest, WhoYouAreIsChosenAmongTheSendersOrNone) {
  launch(false);
  const std::string token = page_token();
  // The senders include "nobody" and "-", names that could be mistaken for the choice of no one.
  const std::string group =
      "27/10/2024, 02:30 - nobody: one\n27/10/2024, 02:31 - -: two\n"
      "27/10/2024, 02:32 - Eli: three\n";
  // Every upload sends the token, the chat name and the kind first, then the case's fields, then
  // the same file.
  auto send = [&](std::vector<FormPart> fields) {
    std::vector<FormPart> parts{
        {"token", {}, token}, {"chat_name", {}, "Night owls"}, {"kind", {}, "group"}};
    for (auto& f : fields) parts.push_back(std::move(f));
    parts.push_back({"files", "notes.txt", group});
    return upload(parts);
  };
  // With no choice given, the answer lists the senders and stores nothing.
  const std::string asked = send({});
  ASSERT_EQ(status_of(asked), 200) << asked;
  const std::string offer = body_of(asked);
  EXPECT_NE(offer.find("does not show which sender is you (nobody, -, Eli)"), std::string::npos)
      << offer;
  // Each sender is offered with the "sender:" prefix, and the bare "nobody" means none of them, so
  // a sender named nobody stays distinct.
  for (const char* value : {"sender:nobody", "sender:-", "sender:Eli", "nobody"}) {
    EXPECT_NE(offer.find(std::string("name=\"me_choice\" value=\"") + value + "\""),
              std::string::npos)
        << value;
  }
  // What was given is shown again: only the file needs picking again.
  EXPECT_NE(offer.find("name=\"chat_name\" value=\"Night owls\""), std::string::npos);
  EXPECT_NE(offer.find("<option value=\"group\" selected>"), std::string::npos);
  EXPECT_EQ(messages(), 0u);

  const struct {
    const char* name;
    std::vector<FormPart> fields;
    int status;
    const char* from_me;  // the senders stored as the person, or the refusal's words
  } cases[] = {
      {"none of them", {{"me_choice", {}, "nobody"}}, 200, ""},
      {"the sender called nobody", {{"me_choice", {}, "sender:nobody"}}, 200, "one"},
      {"the sender called -", {{"me_choice", {}, "sender:-"}}, 200, "two"},
      {"a name typed in", {{"me", {}, "Eli"}}, 200, "three"},
      {"a choice the page never offers", {{"me_choice", {}, "Eli"}}, 400, "not one the page"},
      {"a name and a choice", {{"me", {}, "Eli"}, {"me_choice", {}, "nobody"}}, 400, "once"},
  };
  // A refused case must quote its words and store nothing. An accepted one stores the group's
  // messages.
  for (const auto& c : cases) {
    const std::string answer = send(c.fields);
    ASSERT_EQ(status_of(answer), c.status) << c.name << "\n" << answer;
    if (c.status != 200) {
      EXPECT_NE(answer.find(c.from_me), std::string::npos) << c.name << "\n" << answer;
      EXPECT_EQ(messages(), 0u) << c.name;
      continue;
    }
    EXPECT_NE(body_of(answer).find("<li class=\"imported\">notes.txt: &quot;Night owls&quot;"),
              std::string::npos)
        << c.name << "\n"
        << body_of(answer);
    // group_concat gives NULL when no message is the user's, and coalesce turns that into "",
    // which is what "none of them" expects.
    const auto mine = relay_test::query(
        store, "SELECT coalesce(group_concat(content), '') FROM messages WHERE is_from_me = 1");
    EXPECT_EQ(mine, std::vector<std::string>{c.from_me}) << c.name;
    // Taken back, so that the next case reads the file anew.
    const auto ids = relay_test::query(store, "SELECT id FROM imports");
    ASSERT_EQ(ids.size(), 1u) << c.name;
    auto removed = relay_test::client(relay, false)
                       .post("/pair/imports/remove", "token=" + token + "&id=" + ids[0],
                             "application/x-www-form-urlencoded");
    ASSERT_TRUE(removed);
    ASSERT_EQ(removed->status, 200) << removed->body;
    EXPECT_EQ(messages(), 0u) << c.name;
  }
}

TEST_F(ImportRouteTest, RemoveIsGuardedAsTheUploadIs) {
  launch(false);
  const std::string token = page_token();
  ASSERT_EQ(status_of(upload({{"token", {}, token}, {"files", ANNA_NAME, ANNA}})), 200);
  ASSERT_EQ(messages(), 2u);
  const std::string port = std::to_string(relay.port);
  // The remove request defaults to the loopback Host and a form-encoded type. `extra` replaces
  // either, and Content-Length always matches the body.
  auto request = [&](const std::string& body, const std::string& extra = "",
                     const std::string& method = "POST") {
    std::string h = method + " /pair/imports/remove HTTP/1.1\r\n";
    if (extra.find("Host:") == std::string::npos) h += "Host: 127.0.0.1:" + port + "\r\n";
    if (extra.find("Content-Type:") == std::string::npos) {
      h += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    return h + "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  };
  const std::string good = "token=" + token + "&id=1";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"foreign Host", request(good, "Host: attacker.example:" + port + "\r\n"), 403},
      {"foreign Origin", request(good, "Origin: http://attacker.example\r\n"), 403},
      {"another port's Origin", request(good, "Origin: http://127.0.0.1:1\r\n"), 403},
      {"opaque Origin", request(good, "Origin: null\r\n"), 403},
      {"no token", request("id=1"), 403},
      {"a wrong token", request("token=" + std::string(64, '0') + "&id=1"), 403},
      {"the API token", request("token=" + relay.token + "&id=1"), 403},
      {"two tokens", request(good + "&token=" + token), 403},
      {"a multipart body", request(good, "Content-Type: multipart/form-data; boundary=b\r\n"), 415},
      {"a text/plain body", request(good, "Content-Type: text/plain\r\n"), 415},
      {"no content type", request(good, "Content-Type:\r\n"), 415},
      {"GET",
       "GET /pair/imports/remove?" + good + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
       405},
      {"two IDs", request(good + "&id=1"), 400},
      {"an ID that is no number", request("token=" + token + "&id=1%20OR%201"), 400},
      {"an unknown ID", request("token=" + token + "&id=99"), 404},
  };
  // Each refusal leaves both messages in place.
  for (const auto& c : cases) {
    const std::string answer = relay_test::raw_exchange(relay.port, c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer.substr(0, 600);
    EXPECT_EQ(messages(), 2u) << c.name;
  }
  // A refused form's answer shows nothing from the store, not even a sender's name.
  EXPECT_EQ(body_of(relay_test::raw_exchange(relay.port, request("id=1"))).find("Anna"),
            std::string::npos)
      << "a refused form is shown nothing of the store";

  // While an upload holds the import, a remove waits its turn.
  const std::string body = multipart("bnd", {{"token", {}, token}, {"files", ANNA_NAME, ANNA}});
  Sender holding(relay.port);
  // The upload is cut 10 bytes into the file, so it holds the import until it is closed.
  ASSERT_TRUE(holding.send(head(body.size()) + body.substr(0, body.find(ANNA) + 10)));
  ASSERT_TRUE(relay_test::eventually([&] { return folders().size() == 1; }, 10));
  // A remove is refused with 409 while the upload holds the import.
  const std::string busy = relay_test::raw_exchange(relay.port, request(good));
  EXPECT_EQ(status_of(busy), 409) << busy;
  EXPECT_EQ(messages(), 2u);
  holding.close();
  // Closing the upload removes its folder and frees the import for the remove below.
  ASSERT_TRUE(relay_test::eventually([&] { return folders().empty(); }, 10));

  // The page's own form, from the page.
  const std::string done = relay_test::raw_exchange(
      relay.port, request(good, "Origin: http://127.0.0.1:" + port + "\r\n"));
  EXPECT_EQ(status_of(done), 200) << done;
  // The answer tells how many messages went with the import and shows an empty list, and the store
  // is back to 0 messages.
  EXPECT_NE(body_of(done).find("Import 1 took 2 messages with it."), std::string::npos);
  EXPECT_NE(body_of(done).find("Nothing yet."), std::string::npos);
  EXPECT_EQ(messages(), 0u);
}

}  // namespace
