#include "bridge/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/fake_bridge.h"
#include "testing/recorder.h"

namespace bridge {
namespace {

// A loopback port that nothing listens on: bound once to learn a free number, then closed.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

constexpr Limits QUICK{.connect_seconds = 2, .wait_seconds = 2, .total_seconds = 5};

TEST(Request, SendsTheTokenOnlyWhenPublished) {
  struct Case {
    const char* token;
    const char* authorization;
  } cases[] = {{"s3cret", "Bearer s3cret"}, {"", ""}};
  test_support::StoreDir store;
  test_support::Bridge bridge({.status = 200, .body = "{}"});
  for (const auto& c : cases) {
    store.publish(bridge.port(), c.token);
    HttpOutcome get = request(sys::real(), Method::get, "status", std::nullopt, QUICK);
    HttpOutcome post = request(sys::real(), Method::post, "send", json{{"recipient", "1"}}, QUICK);
    ASSERT_TRUE(get) << get.error();
    ASSERT_TRUE(post) << post.error();
  }
  auto seen = bridge.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].authorization, "Bearer s3cret");
  EXPECT_EQ(seen[1].authorization, "Bearer s3cret");
  EXPECT_EQ(seen[2].authorization, "");
  EXPECT_EQ(seen[3].authorization, "");
}

TEST(Request, ShapesGetAndPost) {
  test_support::StoreDir store;
  test_support::Bridge bridge({.status = 201, .body = "made", .content_type = "text/plain"});
  store.publish(bridge.port());
  HttpOutcome get = request(sys::real(), Method::get, "status", std::nullopt, QUICK);
  HttpOutcome post = request(sys::real(), Method::post, "/send",
                             json{{"recipient", "1"}, {"message", "hé"}}, QUICK);
  HttpOutcome empty_post = request(sys::real(), Method::post, "logout", std::nullopt, QUICK);
  for (const HttpOutcome* o : {&get, &post, &empty_post}) {
    ASSERT_TRUE(*o) << o->error();
    EXPECT_EQ(o->value().status, 201);
    EXPECT_EQ(o->value().body, "made");
  }
  auto seen = bridge.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/status");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/api/send");
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[1].body, R"({"recipient":"1","message":"hé"})");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].path, "/api/logout");
  EXPECT_EQ(seen[2].body, "");
}

TEST(Request, FollowsABridgeThatMovedToAnotherPort) {
  test_support::StoreDir store;
  test_support::Bridge first({.body = "first"});
  test_support::Bridge second({.body = "second"});
  store.publish(first.port());
  EXPECT_EQ(request(sys::real(), Method::get, "status", std::nullopt, QUICK)->body, "first");
  store.publish(second.port());
  EXPECT_EQ(request(sys::real(), Method::get, "status", std::nullopt, QUICK)->body, "second");
}

TEST(Request, BridgeDownIsAnErrorValue) {
  test_support::StoreDir store;
  int port = closed_port();
  store.publish(port);
  HttpOutcome o = request(sys::real(), Method::post, "send", json::object(), QUICK);
  EXPECT_FALSE(o);
  EXPECT_EQ(o.error(), "could not connect to the bridge at http://127.0.0.1:" +
                           std::to_string(port) + "/api/send");
}

TEST(Request, PortOutsideTheTcpRangeIsAnErrorValue) {
  test_support::StoreDir store;
  for (int port : {70000, -5}) {
    store.publish(port);
    HttpOutcome o = request(sys::real(), Method::get, "status", std::nullopt, QUICK);
    EXPECT_FALSE(o);
    EXPECT_EQ(o.error(), "the bridge published an invalid port " + std::to_string(port));
  }
}

// A per-wait limit alone would let both of these run on: the silent peer for the whole
// 30-second wait, the trickling one until its 100 bytes are out after about 5 seconds.
TEST(Request, OverallLimitCutsOffSlowPeers) {
  test_support::StoreDir store;
  test_support::SilentPeer silent;
  test_support::Bridge trickling(
      {.status = 200, .body = std::string(100, 'x'), .trickle_interval = 0.05});
  struct Case {
    const char* name;
    int port;
    Limits limits;
  } cases[] = {
      {"silent", silent.port(), {.connect_seconds = 2, .wait_seconds = 30, .total_seconds = 0.5}},
      {"trickling",
       trickling.port(),
       {.connect_seconds = 2, .wait_seconds = 0.3, .total_seconds = 0.5}},
  };
  for (const auto& c : cases) {
    store.publish(c.port);
    HttpOutcome o = request(sys::real(), Method::post, "send", json::object(), c.limits);
    EXPECT_FALSE(o) << c.name << " answered " << (o ? o->body : "");
    EXPECT_EQ(o.error(), "no complete answer from the bridge at http://127.0.0.1:" +
                             std::to_string(c.port) + "/api/send within 0.5 seconds")
        << c.name;
  }
}

TEST(Request, TricklingAnswerWithinTheLimitArrivesWhole) {
  test_support::StoreDir store;
  test_support::Bridge trickling({.status = 200, .body = "slow", .trickle_interval = 0.05});
  store.publish(trickling.port());
  HttpOutcome o = request(sys::real(), Method::get, "status", std::nullopt,
                          {.connect_seconds = 2, .wait_seconds = 2, .total_seconds = 10});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->body, "slow");
}

// Answers no bridge gives: each must end as an error value with memory bounded by the
// limits, not by what the peer is willing to send.
TEST(Request, OversizedAnswersAreErrorValues) {
  test_support::StoreDir store;
  const std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  const std::string block(64 * 1024, 'x');
  const std::string chunk = "10000\r\n" + block + "\r\n";  // 64 KiB in chunked framing
  const std::string headers_over = "headers over 16384 bytes";
  const std::string body_over = "a body over 1048576 bytes";
  const struct {
    const char* name;
    std::string head;
    std::string chunk;
    std::string says;
  } cases[] = {
      {"endless headers", "HTTP/1.1 200 OK\r\n", filler, headers_over},
      {"one endless header line", "HTTP/1.1 200 OK\r\nX-Long: ", block, headers_over},
      {"a declared 1 GB body",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1073741824\r\n\r\n", block,
       body_over},
      {"a body until the connection closes",
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n", block, body_over},
      {"endless chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, body_over},
  };
  for (const auto& c : cases) {
    test_support::RawPeer peer(c.head, c.chunk);
    store.publish(peer.port());
    HttpOutcome o = request(sys::real(), Method::post, "send", json::object(),
                            {.connect_seconds = 2, .wait_seconds = 5, .total_seconds = 20});
    EXPECT_FALSE(o) << c.name;
    EXPECT_EQ(o.error(), "the answer of the bridge at http://127.0.0.1:" +
                             std::to_string(peer.port()) + "/api/send has " + c.says)
        << c.name;
  }
}

TEST(Request, AnswerAtTheLimitsArrivesWhole) {
  test_support::StoreDir store;
  const std::string body(MAX_RESPONSE_BODY_BYTES, 'b');
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Headers of exactly the limit, the blank line included.
  std::string pad = "X-Pad: ";
  head +=
      pad + std::string(MAX_RESPONSE_HEADER_BYTES - head.size() - pad.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(head.size(), MAX_RESPONSE_HEADER_BYTES);
  test_support::RawPeer peer(head + body, "", head.size() + body.size());
  store.publish(peer.port());
  HttpOutcome o = request(sys::real(), Method::get, "status", std::nullopt, QUICK);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->status, 200);
  EXPECT_EQ(o->body, body);
}

TEST(QuotedBody, CutsLongBodiesAtACharacterBoundary) {
  const std::string e_acute = "\xc3\xa9";
  std::string two_byte_chars;
  for (int i = 0; i < 300; ++i) two_byte_chars += e_acute;
  const struct {
    const char* name;
    std::string body;
    std::string quoted;
  } cases[] = {
      {"empty", "", ""},
      {"short", "Sending failed", "Sending failed"},
      {"exactly the limit", std::string(500, 'x'), std::string(500, 'x')},
      {"one byte over", std::string(501, 'x'), std::string(500, 'x') + "... (501 bytes in all)"},
      {"a huge body", std::string(1000000, 'x'),
       std::string(500, 'x') + "... (1000000 bytes in all)"},
      // Byte 500 is the second byte of a character: the quote stops before that character.
      {"limit inside a character", "a" + two_byte_chars,
       "a" + two_byte_chars.substr(0, 498) + "... (601 bytes in all)"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_body(c.body), c.quoted) << c.name;
}

// With nothing published, 8080 is tried only when its listener is this user's; for any
// other user the request ends as for a bridge that is down, whoever listens there.
TEST(Request, FallbackPortOfAnotherUserIsNotUsed) {
  test_support::StoreDir store;
  test_support::Recorder rec;
  sys::Sys s = rec.sys();
  const unsigned me = sys::real().user_id();
  s.user_id = [me] { return me + 1; };
  HttpOutcome o = request(s, Method::post, "send", json{{"message", "secret"}}, QUICK, 0);
  EXPECT_FALSE(o);
  EXPECT_EQ(o.error(), "could not connect to the bridge at http://127.0.0.1:8080/api/send");
  EXPECT_EQ(rec.logs, (std::vector<std::string>{
                          "not sending to 127.0.0.1:8080: no runtime.json, and what listens "
                          "there is not this user's"}));
}

}  // namespace
}  // namespace bridge
