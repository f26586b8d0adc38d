#include "bridge/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/fake_bridge.h"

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
  fake::StoreDir store;
  fake::Bridge bridge({.status = 200, .body = "{}"});
  for (const auto& c : cases) {
    store.publish(bridge.port(), c.token);
    HttpOutcome get = request(sys::real(), Method::Get, "status", std::nullopt, QUICK);
    HttpOutcome post = request(sys::real(), Method::Post, "send", json{{"recipient", "1"}}, QUICK);
    ASSERT_TRUE(get.reply) << get.error;
    ASSERT_TRUE(post.reply) << post.error;
  }
  auto seen = bridge.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].authorization, "Bearer s3cret");
  EXPECT_EQ(seen[1].authorization, "Bearer s3cret");
  EXPECT_EQ(seen[2].authorization, "");
  EXPECT_EQ(seen[3].authorization, "");
}

TEST(Request, ShapesGetAndPost) {
  fake::StoreDir store;
  fake::Bridge bridge({.status = 201, .body = "made", .content_type = "text/plain"});
  store.publish(bridge.port());
  HttpOutcome get = request(sys::real(), Method::Get, "status", std::nullopt, QUICK);
  HttpOutcome post = request(sys::real(), Method::Post, "/send",
                             json{{"recipient", "1"}, {"message", "hé"}}, QUICK);
  HttpOutcome empty_post = request(sys::real(), Method::Post, "logout", std::nullopt, QUICK);
  for (const HttpOutcome* o : {&get, &post, &empty_post}) {
    ASSERT_TRUE(o->reply) << o->error;
    EXPECT_EQ(o->reply->status, 201);
    EXPECT_EQ(o->reply->body, "made");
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
  fake::StoreDir store;
  fake::Bridge first({.body = "first"});
  fake::Bridge second({.body = "second"});
  store.publish(first.port());
  EXPECT_EQ(request(sys::real(), Method::Get, "status", std::nullopt, QUICK).reply->body, "first");
  store.publish(second.port());
  EXPECT_EQ(request(sys::real(), Method::Get, "status", std::nullopt, QUICK).reply->body, "second");
}

TEST(Request, BridgeDownIsAnErrorValue) {
  fake::StoreDir store;
  int port = closed_port();
  store.publish(port);
  HttpOutcome o = request(sys::real(), Method::Post, "send", json::object(), QUICK);
  EXPECT_FALSE(o.reply);
  EXPECT_EQ(o.error, "could not connect to the bridge at http://127.0.0.1:" + std::to_string(port) +
                         "/api/send");
}

TEST(Request, PortOutsideTheTcpRangeIsAnErrorValue) {
  fake::StoreDir store;
  for (int port : {70000, -5}) {
    store.publish(port);
    HttpOutcome o = request(sys::real(), Method::Get, "status", std::nullopt, QUICK);
    EXPECT_FALSE(o.reply);
    EXPECT_EQ(o.error, "the bridge published an invalid port " + std::to_string(port));
  }
}

// A per-wait limit alone would let both of these run on: the silent peer for the whole
// 30-second wait, the trickling one until its 100 bytes are out after about 5 seconds.
TEST(Request, OverallLimitCutsOffSlowPeers) {
  fake::StoreDir store;
  fake::SilentPeer silent;
  fake::Bridge trickling({.status = 200, .body = std::string(100, 'x'), .trickle_interval = 0.05});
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
    HttpOutcome o = request(sys::real(), Method::Post, "send", json::object(), c.limits);
    EXPECT_FALSE(o.reply) << c.name << " answered " << (o.reply ? o.reply->body : "");
    EXPECT_EQ(o.error, "no complete answer from the bridge at http://127.0.0.1:" +
                           std::to_string(c.port) + "/api/send within 0.5 seconds")
        << c.name;
  }
}

TEST(Request, TricklingAnswerWithinTheLimitArrivesWhole) {
  fake::StoreDir store;
  fake::Bridge trickling({.status = 200, .body = "slow", .trickle_interval = 0.05});
  store.publish(trickling.port());
  HttpOutcome o = request(sys::real(), Method::Get, "status", std::nullopt,
                          {.connect_seconds = 2, .wait_seconds = 2, .total_seconds = 10});
  ASSERT_TRUE(o.reply) << o.error;
  EXPECT_EQ(o.reply->body, "slow");
}

}  // namespace
}  // namespace bridge
