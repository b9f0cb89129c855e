// Handlers that throw: the server logs where it caught the exception, closes that
// connection, and goes on serving.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "base/net/http_server.h"
#include "net_test_util.h"

namespace travik::base::http {
namespace {

TEST(ServerHandlerErrors, ThrowingHandlerIsLoggedAndTheServerGoesOn) {
  struct Case {
    const char* name;
    std::function<void(Server&)> route;  // at /bad
    const char* expectStatus;            // of the answer to the throwing request
    const char* expectLog;
  };
  const Case cases[] = {
      {"request handler",
       [](Server& s) {
         s.route("/bad", [](ServerRequest&, ResponseWriter&) { throw std::runtime_error("bug one"); });
       },
       "HTTP/1.1 500 Internal Server Error", "http: a request handler threw: bug one\n"},
      {"request handler after its head",
       [](Server& s) {
         s.route("/bad", [](ServerRequest&, ResponseWriter& w) {
           w.writeHeader(200);
           (void)w.write("partial");
           (void)w.flush();
           throw 7;
         });
       },
       "HTTP/1.1 200 OK", "http: a request handler threw: unknown exception\n"},
      {"stream handler",
       [](Server& s) {
         s.routeStream("/bad", [](ServerRequest&, StreamResponder&) { throw std::runtime_error("bug two"); });
       },
       "HTTP/1.1 500 Internal Server Error", "http: a stream handler threw: bug two\n"},
      {"upgrade handler",
       [](Server& s) {
         s.routeUpgrade("/bad",
                        [](ServerRequest&, UpgradeResponder&) { throw std::runtime_error("bug three"); });
       },
       "HTTP/1.1 500 Internal Server Error", "http: an upgrade handler threw: bug three\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto created = Server::create({});
    ASSERT_TRUE(created.ok()) << created.error().text();
    Server& server = **created;
    tc.route(server);
    server.route("/ok", [](ServerRequest&, ResponseWriter& w) { (void)w.write("fine"); });
    ASSERT_TRUE(server.start().ok());

    testing::internal::CaptureStderr();
    {
      nettest::RawConnection bad(server.port());
      ASSERT_TRUE(bad.ok());
      ASSERT_TRUE(bad.send("GET /bad HTTP/1.1\r\nHost: x\r\n\r\n"));
      const std::string head = bad.readUntil("\r\n\r\n");
      EXPECT_EQ(head.rfind(tc.expectStatus, 0), 0u) << head;
      EXPECT_EQ(bad.readUntil("never sent"), "") << "the connection of a throwing handler ends";
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // Each line starts with its time: "YYYY/MM/DD HH:MM:SS ".
    ASSERT_GT(log.size(), 20u) << log;
    EXPECT_EQ(log.substr(20), tc.expectLog) << log;

    for (int i = 0; i < 2; ++i) {
      nettest::RawConnection ok(server.port());
      ASSERT_TRUE(ok.ok());
      ASSERT_TRUE(ok.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
      const std::string answer = ok.readResponse();
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
      EXPECT_EQ(answer.substr(answer.size() - 4), "fine") << answer;
    }
    EXPECT_TRUE(server.shutdown(std::chrono::seconds(5)).ok());
  }
}

}  // namespace
}  // namespace travik::base::http
