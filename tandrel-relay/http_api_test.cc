// The HTTP API of the real tandrel-link, over loopback: the guard's refusals, status,
// sending and download.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tandrel-relay/account.h"
#include "tandrel-relay/media_files.h"
#include "tandrel-relay/testing/relay_process.h"

namespace relay_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string fill(std::string s, const Relay& r) {
  auto replace = [&s](const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  };
  std::string wrong = r.token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  replace("{port}", std::to_string(r.port));
  replace("{token}", r.token);
  replace("{wrong}", wrong);
  return s;
}

class GuardTest : public RelayTest {};

TEST_F(GuardTest, RefusesBeforeReadingTheBodyAndAdmitsWellFormedRequests) {
  launch(false);
  const std::string host = "Host: 127.0.0.1:{port}\r\n";
  const std::string auth = "Authorization: Bearer {token}\r\n";
  // Refused POSTs promise a body they never send: an answer proves the refusal came
  // before the body was read (the relay would otherwise wait for it).
  const std::string json_body_promised = "Content-Type: application/json\r\nContent-Length: 40\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"no Host", "GET /api/status HTTP/1.1\r\n" + auth + "\r\n", 403},
      {"two Host headers", "GET /api/status HTTP/1.1\r\n" + host + host + auth + "\r\n", 403},
      {"foreign Host (DNS rebinding)",
       "GET /api/status HTTP/1.1\r\nHost: attacker.example:{port}\r\n" + auth + "\r\n", 403},
      {"Host without our port", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n",
       403},
      {"Host with another port",
       "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + auth + "\r\n", 403},
      {"foreign Host on the pairing page",
       "GET /pair HTTP/1.1\r\nHost: attacker.example:{port}\r\n\r\n", 403},
      {"no token", "GET /api/status HTTP/1.1\r\n" + host + "\r\n", 401},
      {"wrong token",
       "GET /api/status HTTP/1.1\r\n" + host + "Authorization: Bearer {wrong}\r\n\r\n", 401},
      {"token without a scheme",
       "GET /api/status HTTP/1.1\r\n" + host + "Authorization: {token}\r\n\r\n", 401},
      {"token under the Basic scheme",
       "GET /api/status HTTP/1.1\r\n" + host + "Authorization: Basic {token}\r\n\r\n", 401},
      {"two Authorization headers", "GET /api/status HTTP/1.1\r\n" + host + auth + auth + "\r\n",
       401},
      {"no token for an unknown /api path", "GET /api/secrets HTTP/1.1\r\n" + host + "\r\n", 401},
      {"no token on a POST with a body",
       "POST /api/send HTTP/1.1\r\n" + host + json_body_promised + "\r\n", 401},
      {"foreign Origin",
       "POST /api/send HTTP/1.1\r\n" + host + auth + "Origin: http://attacker.example\r\n" +
           json_body_promised + "\r\n",
       403},
      {"opaque Origin", "GET /api/status HTTP/1.1\r\n" + host + auth + "Origin: null\r\n\r\n", 403},
      {"Origin of another host name",
       "GET /api/status HTTP/1.1\r\n" + host + auth + "Origin: http://localhost:{port}\r\n\r\n",
       403},
      {"text/plain body (a cross-site simple request)",
       "POST /api/send HTTP/1.1\r\n" + host + auth +
           "Content-Type: text/plain\r\nContent-Length: 40\r\n\r\n",
       415},
      {"form-encoded body",
       "POST /api/send HTTP/1.1\r\n" + host + auth +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 40\r\n\r\n",
       415},
      {"multipart body",
       "POST /api/download HTTP/1.1\r\n" + host + auth +
           "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 40\r\n\r\n",
       415},
      {"body without a content type",
       "POST /api/send HTTP/1.1\r\n" + host + auth + "Content-Length: 40\r\n\r\n", 415},
      {"chunked body",
       "POST /api/send HTTP/1.1\r\n" + host + auth +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       411},
      {"body over the limit",
       "POST /api/send HTTP/1.1\r\n" + host + auth +
           "Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n",
       413},
      {"two Content-Length headers",
       "POST /api/send HTTP/1.1\r\n" + host + auth + json_body_promised +
           "Content-Length: 40\r\n\r\n",
       400},
      {"two content types",
       "POST /api/send HTTP/1.1\r\n" + host + auth + json_body_promised +
           "Content-Type: text/plain\r\n\r\n",
       400},
      {"GET of a POST endpoint", "GET /api/send HTTP/1.1\r\n" + host + auth + "\r\n", 405},
      {"unknown path", "GET /index.html HTTP/1.1\r\n" + host + "\r\n", 404},
      {"headers over the limit",
       "GET /api/status HTTP/1.1\r\n" + host + auth + "X-Pad: " + std::string(9000, 'p') +
           "\r\n\r\n",
       431},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"link action from another site",
       "POST /pair?code=x HTTP/1.1\r\n" + host +
           "Origin: http://attacker.example\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 0\r\n\r\n",
       403},
      {"link action with a JSON body",
       "POST /pair?code=x HTTP/1.1\r\n" + host + json_body_promised + "\r\n", 415},
      {"link action with a wrong code",
       "POST /pair?code=00000000000000000000000000000000 HTTP/1.1\r\n" + host +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n",
       403},
      {"link action without a code",
       "POST /pair HTTP/1.1\r\n" + host +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n",
       403},
      // Admitted:
      {"localhost as host name",
       "GET /api/status HTTP/1.1\r\nHost: localhost:{port}\r\n" + auth + "\r\n", 200},
      {"scheme in lower case",
       "GET /api/status HTTP/1.1\r\n" + host + "authorization: bearer {token}\r\n\r\n", 200},
      {"same-origin Origin",
       "GET /api/status HTTP/1.1\r\n" + host + auth + "Origin: http://127.0.0.1:{port}\r\n\r\n",
       200},
      {"JSON with a charset",
       "POST /api/send HTTP/1.1\r\n" + host + auth +
           "Content-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}",
       200},
      {"pairing page", "GET /pair HTTP/1.1\r\n" + host + "\r\n", 200},
      {"body-less logout without a content type",
       "POST /api/logout HTTP/1.1\r\n" + host + auth + "Content-Length: 0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    std::string answer = raw_exchange(relay.port, fill(c.request, relay));
    EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer.substr(0, 300);
    std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    EXPECT_EQ(head.find("access-control-"), std::string::npos) << c.name << ": CORS header sent";
    EXPECT_NE(head.find("cache-control: no-store"), std::string::npos) << c.name;
  }
}

TEST_F(GuardTest, RefusedBodyIsNeverTakenForTheNextRequest) {
  launch(false);
  // The refused request's body ends in a well-formed, authorised request. Were the
  // connection kept open, what the server had not read of the body would be parsed as the
  // next request: place it right after the headers, and at 4096 bytes, where the server's
  // first read of the connection ends.
  const std::string inner = fill(
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n\r\n",
      relay);
  auto head = [&](size_t length) {
    return fill(
        "POST /api/send HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(length) + "\r\n\r\n",
        relay);
  };
  for (size_t offset : {size_t{0}, size_t{4096}}) {
    size_t filler = 0;
    if (offset > 0) filler = offset - head(offset - 100 + inner.size()).size();
    std::string request = head(filler + inner.size()) + std::string(filler, ' ') + inner;
    ASSERT_EQ(request.size() - inner.size(), offset == 0 ? head(inner.size()).size() : offset);
    std::string answer = raw_exchange(relay.port, request);
    EXPECT_EQ(status_of(answer), 401) << offset;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << offset << ": " << answer;
  }
  EXPECT_EQ(read_file(relay.log).find("GET /api/status"), std::string::npos)
      << read_file(relay.log);
}

// A TCP connection to the relay that sends nothing yet; -1 when it cannot connect.
int open_connection(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the relay has closed its side of `fd` (or reset it). The clients here never
// get an answer, so readable means closed.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

struct Connections {
  std::vector<int> fds;
  ~Connections() {
    for (int fd : fds) close(fd);
  }
};

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class ServiceTest : public RelayTest {};

// Clients that send their request a byte every few seconds, or nothing at all, hold no
// worker: a real request is answered while they are all still connected.
TEST_F(ServiceTest, TricklingAndSilentClientsDoNotDelayARealRequest) {
  launch(false);
  Connections trickling, silent;
  for (int i = 0; i < 64; ++i) trickling.fds.push_back(open_connection(relay.port));
  for (int i = 0; i < 16; ++i) silent.fds.push_back(open_connection(relay.port));
  for (int fd : trickling.fds) ASSERT_GE(fd, 0);
  for (int fd : silent.fds) ASSERT_GE(fd, 0);
  const std::string request = fill(
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n\r\n",
      relay);
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    for (size_t at = 0; !done && at < request.size(); ++at) {
      for (int fd : trickling.fds) send(fd, &request[at], 1, MSG_NOSIGNAL);
      for (int i = 0; i < 150 && !done; ++i) {  // a byte every 3 seconds
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first bytes are in
  const double start = seconds_now();
  auto res = client(relay).get("/api/status");
  const double took = seconds_now() - start;
  size_t still_connected = 0;
  for (int fd : trickling.fds) still_connected += closed_by_peer(fd) ? 0 : 1;
  done = true;
  trickler.join();
  ASSERT_TRUE(res) << "no answer while 64 clients trickle and 16 are silent";
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(still_connected, 64u);
}

// A client gets a few seconds for its whole request line and headers, however often it
// sends a byte: trickling does not keep a connection open for ever.
TEST_F(ServiceTest, AClientTricklingItsHeadersLosesTheConnection) {
  launch(false);
  Connections c;
  c.fds.push_back(open_connection(relay.port));
  ASSERT_GE(c.fds[0], 0);
  const std::string request = "GET /api/status HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
  size_t at = 0;
  const bool dropped = eventually(
      [&] {
        if (at < request.size()) send(c.fds[0], &request[at++], 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return closed_by_peer(c.fds[0]);
      },
      20);
  EXPECT_TRUE(dropped) << "still open after 20 seconds of trickling";
}

// More connections than the relay keeps open: the ones that have waited longest without
// sending a request make room, and a real request is answered.
TEST_F(ServiceTest, ConnectionsBeyondTheCapMakeRoomForARealRequest) {
  launch(false);
  Connections silent;
  for (int i = 0; i < 200; ++i) {
    int fd = open_connection(relay.port);
    ASSERT_GE(fd, 0) << i;
    silent.fds.push_back(fd);
  }
  auto res = client(relay).get("/api/status");
  ASSERT_TRUE(res) << "no answer with 200 silent connections open";
  EXPECT_EQ(res->status, 200);
  // The oldest were dropped, the newest kept.
  EXPECT_TRUE(eventually([&] { return closed_by_peer(silent.fds.front()); }, 5));
  EXPECT_FALSE(closed_by_peer(silent.fds.back()));
}

class ApiTest : public RelayTest {
 protected:
  json post(const std::string& path, const json& body, int expected_status = 200) {
    auto res = client(relay).post(path, body.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << "no answer from " << path;
      return json();
    }
    EXPECT_EQ(res->status, expected_status) << path << " " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  fs::path make_file(const std::string& name, const std::string& content) {
    fs::path p = tmp.path() / "outbox" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

TEST_F(ApiTest, StatusFollowsTheLink) {
  launch(false);
  auto res = client(relay).get("/api/status");
  ASSERT_TRUE(res);
  const std::string page = "http://127.0.0.1:" + std::to_string(relay.port) + "/pair";
  EXPECT_EQ(
      json::parse(res->body),
      (json{{"connected", false}, {"logged_in", false}, {"simulated", true}, {"pair_url", page}}));
  ASSERT_TRUE(pair(relay));
  res = client(relay).get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(
      json::parse(res->body),
      (json{{"connected", true}, {"logged_in", true}, {"simulated", true}, {"pair_url", page}}));
}

TEST_F(ApiTest, SendingTextStoresItAsTheUsersOwnAndMovesTheChatForward) {
  launch(true);
  // An existing group with an old last message keeps its name and moves forward.
  query(store, "SELECT 1");  // the relay has created the tables by now
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store / "messages.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO chats VALUES ('120363000000000001@g.us', 'Family', "
                         "'2020-01-01 10:00:00+00:00')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  json a = post("/api/send", {{"recipient", "4915112345678"}, {"message", "Hello there"}});
  ASSERT_EQ(a["success"], true) << a;
  // The answer's members as the server reads them, and a text that claims no delivery.
  EXPECT_EQ(a, (json{{"success", true},
                     {"message",
                      "Simulated account: the message to 4915112345678 was stored on "
                      "this computer only and not delivered (message ID " +
                          a.value("message_id", "") + ")"},
                     {"message_id", a.value("message_id", "")},
                     {"chat_jid", "4915112345678@s.whatsapp.net"}}));
  json b = post("/api/send", {{"recipient", "120363000000000001@g.us"}, {"message", "Hi all"}});
  ASSERT_EQ(b["success"], true) << b;

  auto rows = query(store,
                    "SELECT m.chat_jid, m.sender, m.content, m.is_from_me, "
                    "coalesce(m.media_type, 'NULL'), coalesce(c.name, 'NULL'), "
                    "c.last_message_time = m.timestamp FROM messages m JOIN chats c ON "
                    "c.jid = m.chat_jid ORDER BY m.timestamp");
  const std::string me = account::OWN_NUMBER;
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "4915112345678@s.whatsapp.net|" + me + "|Hello there|1|NULL|NULL|1",
                      "120363000000000001@g.us|" + me + "|Hi all|1|NULL|Family|1"}));
  EXPECT_EQ(query(store, "SELECT id FROM messages WHERE content = 'Hi all'"),
            std::vector<std::string>{b["message_id"].get<std::string>()});
}

TEST_F(ApiTest, SendingAFileStoresItsKindAndKeepsACopy) {
  launch(true);
  static const struct {
    const char* name;
    const char* media_type;
  } cases[] = {
      {"holiday.JPG", "image"}, {"clip.mp4", "video"},      {"voice.ogg", "audio"},
      {"song.mp3", "audio"},    {"report.pdf", "document"}, {"notes", "document"},
  };
  for (const auto& c : cases) {
    std::string content = std::string("bytes of ") + c.name + std::string(1, '\0') + "end";
    fs::path file = make_file(c.name, content);
    json r = post("/api/send",
                  {{"recipient", "4915112345678@s.whatsapp.net"}, {"media_path", file.string()}});
    ASSERT_EQ(r["success"], true) << c.name << ": " << r;
    std::string id = r["message_id"];
    EXPECT_EQ(query(store, "SELECT media_type, filename, is_from_me FROM messages WHERE id = '" +
                               id + "'"),
              std::vector<std::string>{std::string(c.media_type) + "|" + c.name + "|1"})
        << c.name;
    // The file stays where it was, and the relay holds its own copy.
    EXPECT_EQ(read_file(file), content) << c.name;
    EXPECT_EQ(read_file(media_files::upload_path(store, "4915112345678@s.whatsapp.net", id)),
              content)
        << c.name;
  }
}

TEST_F(ApiTest, SendRefusalsStoreNothing) {
  launch(true);
  fs::path file = make_file("a.jpg", "x");
  const struct {
    const char* name;
    json body;
    const char* says;
  } cases[] = {
      {"no recipient", {{"message", "hi"}}, "Recipient must be provided"},
      {"recipient with a plus",
       {{"recipient", "+4915112345678"}, {"message", "hi"}},
       "Invalid recipient"},
      {"recipient with letters", {{"recipient", "bob"}, {"message", "hi"}}, "Invalid recipient"},
      {"foreign JID server",
       {{"recipient", "4915112345678@evil.example"}, {"message", "hi"}},
       "Invalid recipient"},
      {"an identity made up by the importer",
       {{"recipient", "anna.3f9a0c12be44@imported.invalid"}, {"message", "hi"}},
       "this chat was imported from a chat export"},
      {"neither text nor file", {{"recipient", "4915112345678"}}, "Nothing to send"},
      {"empty text", {{"recipient", "4915112345678"}, {"message", ""}}, "Nothing to send"},
      {"missing file",
       {{"recipient", "4915112345678"}, {"media_path", (tmp.path() / "nope.jpg").string()}},
       "Media file not found"},
      {"directory",
       {{"recipient", "4915112345678"}, {"media_path", tmp.path().string()}},
       "Media file not found"},
      {"relative path",
       {{"recipient", "4915112345678"}, {"media_path", "a.jpg"}},
       "Media path must be absolute"},
  };
  for (const auto& c : cases) {
    json r = post("/api/send", c.body);
    EXPECT_EQ(r["success"], false) << c.name;
    EXPECT_NE(r.value("message", "").find(c.says), std::string::npos) << c.name << ": " << r;
  }
  EXPECT_TRUE(query(store, "SELECT id FROM messages").empty());
  EXPECT_TRUE(query(store, "SELECT jid FROM chats").empty());
}

TEST_F(ApiTest, MalformedBodiesAreBadRequests) {
  launch(true);
  for (const char* body : {"{not json", "[1,2]", R"({"recipient": 4915112345678})",
                           R"({"recipient": "4915112345678", "message": ["hi"]})"}) {
    auto res = client(relay).post("/api/send", body, "application/json");
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(json::parse(res->body, nullptr, false).value("success", true), false) << body;
  }
}

TEST_F(ApiTest, NothingIsSentOrDownloadedWhileNotLinked) {
  launch(false);
  json r = post("/api/send", {{"recipient", "4915112345678"}, {"message", "hi"}});
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(r.value("message", "").find("Not logged in"), std::string::npos) << r;
  r = post("/api/download", {{"message_id", "X"}, {"chat_jid", "4915112345678@s.whatsapp.net"}});
  EXPECT_EQ(r["success"], false);
  EXPECT_TRUE(query(store, "SELECT id FROM messages").empty());
}

TEST_F(ApiTest, DownloadGivesTheSentBytesInsideTheMediaFolder) {
  launch(true);
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  fs::path file = make_file("beach photo.png", content);
  json sent = post(
      "/api/send",
      {{"recipient", "4915112345678"}, {"media_path", file.string()}, {"message", "the beach"}});
  ASSERT_EQ(sent["success"], true) << sent;

  for (int round = 0; round < 2; ++round) {  // a second download replaces the first
    json r =
        post("/api/download", {{"message_id", sent["message_id"]}, {"chat_jid", sent["chat_jid"]}});
    ASSERT_EQ(r["success"], true) << r;
    fs::path saved = r["path"].get<std::string>();
    EXPECT_TRUE(saved.is_absolute());
    EXPECT_EQ(saved.parent_path().parent_path(), store / "media");
    EXPECT_EQ(read_file(saved), content);
    struct stat st {};
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(ApiTest, DownloadRefusals) {
  launch(true);
  json text = post("/api/send", {{"recipient", "4915112345678"}, {"message", "just text"}});
  ASSERT_EQ(text["success"], true);
  const struct {
    const char* name;
    json body;
    const char* says;
  } cases[] = {
      {"unknown message",
       {{"message_id", "NOPE"}, {"chat_jid", "4915112345678@s.whatsapp.net"}},
       "No message"},
      {"right ID, wrong chat",
       {{"message_id", text["message_id"]}, {"chat_jid", "1234567@g.us"}},
       "No message"},
      {"message without media",
       {{"message_id", text["message_id"]}, {"chat_jid", text["chat_jid"]}},
       "has no media"},
      {"no message ID", {{"chat_jid", "4915112345678@s.whatsapp.net"}}, "must be provided"},
  };
  for (const auto& c : cases) {
    json r = post("/api/download", c.body);
    EXPECT_EQ(r["success"], false) << c.name;
    EXPECT_NE(r.value("message", "").find(c.says), std::string::npos) << c.name << ": " << r;
  }
}

TEST_F(ApiTest, HostileIdsCannotWriteOutsideTheMediaFolder) {
  launch(true);
  // Message IDs and chat JIDs come from other people's devices; store hostile ones with
  // media, as a synced history could hold them.
  static const struct {
    const char* id;
    const char* chat;
    const char* filename;
  } cases[] = {
      {"../../../escaped", "4915112345678@s.whatsapp.net", "a.jpg"},
      {"/tmp/absolute", "../..", "../../b.jpg"},
      {"..", "..", ".."},
      {"dir/../../x", "group/../../..@g.us", "/etc/passwd"},
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store / "messages.db").c_str(), &db), SQLITE_OK);
  for (const auto& c : cases) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO messages (id, chat_jid, sender, content, timestamp, "
                                 "is_from_me, media_type, filename) VALUES (?, ?, '1', '', "
                                 "'2024-01-01 00:00:00+00:00', 0, 'image', ?)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, c.id, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, c.chat, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, c.filename, -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    fs::path blob = media_files::upload_path(store, c.chat, c.id);
    fs::create_directories(blob.parent_path());
    std::ofstream(blob, std::ios::binary) << "media of " << c.id;
  }
  sqlite3_close(db);

  auto before = [&] {
    std::set<fs::path> all;
    for (auto& e : fs::recursive_directory_iterator(tmp.path())) all.insert(e.path());
    return all;
  }();
  for (const auto& c : cases) {
    json r = post("/api/download", {{"message_id", c.id}, {"chat_jid", c.chat}});
    ASSERT_EQ(r["success"], true) << c.id << ": " << r;
    fs::path saved = r["path"].get<std::string>();
    EXPECT_EQ(saved.lexically_normal().parent_path().parent_path(), store / "media") << saved;
    EXPECT_EQ(read_file(saved), std::string("media of ") + c.id);
  }
  // A hostile ID that matches nothing is refused without touching the disk.
  json r = post("/api/download", {{"message_id", "../../../../tmp/x"}, {"chat_jid", "../../.."}});
  EXPECT_EQ(r["success"], false);
  const std::string inside = (store / "media").string() + "/";
  for (auto& e : fs::recursive_directory_iterator(tmp.path())) {
    if (before.count(e.path()) || e.path() == store / "media") continue;
    EXPECT_EQ(e.path().string().rfind(inside, 0), 0u)
        << "new file outside the media folder: " << e.path();
  }
}

}  // namespace
}  // namespace relay_test
