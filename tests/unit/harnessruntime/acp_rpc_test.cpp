// The JSON-RPC line transport of the ACP adapter, against a scripted peer on a pair of
// pipes: requests matched to their answers by id, the peer's notifications and requests
// handed to the handler, and every fault ending the connection once, with the reason,
// failing what waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "harnessruntime/acp/rpc.h"

namespace travik::harnessruntime::acp {
namespace {

using namespace std::chrono_literals;

// The agent's end of the pipes: reads what the client wrote, writes lines back.
struct Peer {
  base::UniqueFd in;   // what the client writes
  base::UniqueFd out;  // what the client reads
  // Bytes already read from the pipe but not yet handed out. One read may bring several lines or
  // part of one, so the remainder has to outlive the call.
  std::string pending;

  // A pipe may take only part of the bytes, so the loop drops what was taken and writes the rest.
  // An empty string writes nothing, which the end-of-output case relies on.
  void write(const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(out.get(), rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The next line the client wrote, parsed.
  boost::json::object readMessage() {
    // Buffered lines go out before the pipe is read again, since a read with a whole line already
    // pending could block forever. End of file, a read error or a line that is not a JSON object
    // gives an empty object, on which a test's at() then throws.
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        // The newline goes with its line: with {"a":1} and a newline pending, nl is 7 and 8 bytes
        // are erased, leaving the start of the next message in place.
        pending.erase(0, nl + 1);
        auto v = base::json::parseStrict(line);
        EXPECT_TRUE(v.ok() && v->is_object()) << line;
        return v.ok() && v->is_object() ? v->as_object() : boost::json::object{};
      }
      char buf[4096];
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n <= 0) return {};
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// Turns the handler's calls into strings the test can compare. They may arrive on another thread
// than the test's, so seen and closed change only under mu, and each change wakes cv.
class Recorder : public RpcConnection::Handler {
 public:
  void onNotification(std::string_view method, const boost::json::value&, const std::string&) override {
    std::lock_guard lock(mu);
    seen.push_back("notification " + std::string(method));
    cv.notify_all();
  }
  // The id is recorded in its JSON form, so a string id keeps its quotes and cannot be mistaken
  // for a number.
  void onRequest(const boost::json::value& id, std::string_view method, const boost::json::value&,
                 const std::string&) override {
    {
      // The lock covers only the recording and is released before the answer is sent, so a write
      // that blocks or calls back into the handler does not hold mu. Recording first also means
      // that a peer which has read the answer can count on the entry being in seen.
      std::lock_guard lock(mu);
      seen.push_back("request " + std::string(method) + " " + base::json::encode(id).value());
      cv.notify_all();
    }
    (void)connection->respondError(id, kMethodNotFound, "Method not found");
  }
  // Appends instead of overwriting, so a second close would show up as a second entry.
  void onClosed(const base::Error& why) override {
    std::lock_guard lock(mu);
    closed.push_back(why.text());
    cv.notify_all();
  }
  // The condition is tested before sleeping, so a close that came earlier is not missed. Returns
  // false if none comes within ten seconds.
  bool waitClosed() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return !closed.empty(); });
  }

  // Not owned. open() sets it before start(), because a request may arrive as soon as the
  // connection runs.
  RpcConnection* connection = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::vector<std::string> closed;
};

class AcpRpcTest : public ::testing::Test {
 protected:
  // Makes one pipe for each direction; index 0 is the read end and index 1 the write end. The
  // client gets the write end of toAgent and the read end of fromAgent, the peer the other two. A
  // test may call it again for a new connection.
  void open(RpcConnection::Options options = {}) {
    int toAgent[2], fromAgent[2];
    ASSERT_EQ(::pipe2(toAgent, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromAgent, O_CLOEXEC), 0);
    peer_.in.reset(toAgent[0]);
    peer_.out.reset(fromAgent[1]);
    connection_ = std::make_unique<RpcConnection>(base::UniqueFd(toAgent[1]), base::UniqueFd(fromAgent[0]),
                                                  handler_, options);
    handler_.connection = connection_.get();
    ASSERT_TRUE(connection_->start().ok());
  }

  // Members are destroyed in reverse order, so the connection goes first, while the handler it
  // refers to and the peer's pipe ends still exist.
  Peer peer_;
  Recorder handler_;
  std::unique_ptr<RpcConnection> connection_;
};

TEST_F(AcpRpcTest, AnswersFindTheirRequestsInAnyOrder) {
  open();
  // Each is written by one thread and read only after that thread is joined, so they need no lock.
  std::optional<base::Result<boost::json::value>> first, second;
  std::thread a(
      [&] { first = connection_->request(base::Context::background(), "one", boost::json::object{}); });
  // Reading the first message before the second thread starts fixes the order: m1 is surely "one"
  // and m2 "two".
  const auto m1 = peer_.readMessage();
  std::thread b([&] { second = connection_->request(base::Context::background(), "two", nullptr); });
  const auto m2 = peer_.readMessage();
  EXPECT_EQ(m1.at("jsonrpc").as_string(), "2.0");
  EXPECT_EQ(m1.at("method").as_string(), "one");
  EXPECT_FALSE(m2.contains("params")) << "null params are left out";
  // The second is answered first, the first with an error.
  peer_.write(R"({"jsonrpc":"2.0","id":)" + base::json::encode(m2.at("id")).value() +
              R"(,"result":{"n":2}})"
              "\n");
  peer_.write(R"({"jsonrpc":"2.0","id":)" + base::json::encode(m1.at("id")).value() +
              R"(,"error":{"code":-32000,"message":"nope"}})"
              "\n");
  a.join();
  b.join();
  ASSERT_TRUE(second->ok());
  EXPECT_EQ((*second)->at("n").to_number<int>(), 2);
  ASSERT_FALSE(first->ok());
  EXPECT_EQ(first->error().text(), "one: nope (code -32000)");
  ASSERT_NE(first->error().as<RpcError>(), nullptr);
  EXPECT_EQ(first->error().as<RpcError>()->code(), -32000);
}

TEST_F(AcpRpcTest, NotificationsAndThePeersRequests) {
  open();
  // The leading newline is an empty line. It has to be skipped: it is neither recorded nor counted
  // as a fault.
  peer_.write(
      "\n"
      R"({"jsonrpc":"2.0","method":"session/update","params":{}})"
      "\n");
  peer_.write(R"({"jsonrpc":"2.0","id":"r1","method":"fs/read_text_file","params":{}})"
              "\n");
  // The handler answers the request: the peer reads "method not found".
  const auto answer = peer_.readMessage();
  EXPECT_EQ(answer.at("id").as_string(), "r1");
  EXPECT_EQ(answer.at("error").at("code").to_number<int>(), -32601);
  EXPECT_EQ(answer.at("error").at("message").as_string(), "Method not found");
  std::lock_guard lock(handler_.mu);
  EXPECT_EQ(handler_.seen,
            (std::vector<std::string>{"notification session/update", R"(request fs/read_text_file "r1")"}));
  EXPECT_TRUE(handler_.closed.empty());
}

TEST_F(AcpRpcTest, FaultsEndTheConnectionOnceAndFailWhatWaits) {
  struct Case {
    const char* name;
    std::string bytes;  // what the peer writes (then closes, for the end of output)
    bool close;
    // The full reason, expected in three places: the close report, the waiting request's error and
    // the error of a later send, the last two with their method name in front.
    std::string reason;
  } cases[] = {
      {"line over the limit", std::string(300, 'x') + "\n", false,
       "read agent output: line longer than the limit of 256 bytes"},
      {"not JSON", "hello\n", false,
       R"(agent wrote a line that is not JSON (invalid character 'h' looking for beginning of value): "hello")"},
      {"JSON, not JSON-RPC", "[1,2]\n", false, R"(agent wrote a line that is not JSON-RPC 2.0: "[1,2]")"},
      {"wrong version",
       R"({"jsonrpc":"1.0","id":1,"result":{}})"
       "\n",
       false,
       R"(agent wrote a line that is not JSON-RPC 2.0: "{\"jsonrpc\":\"1.0\",\"id\":1,\"result\":{}}")"},
      {"neither request nor response",
       R"({"jsonrpc":"2.0","id":{}})"
       "\n",
       false,
       R"(agent wrote a JSON-RPC message that is neither a request nor a response to one: "{\"jsonrpc\":\"2.0\",\"id\":{}}")"},
      {"end of output", "", true, "agent closed its output"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    handler_.closed.clear();
    RpcConnection::Options options;
    // The 300-byte line goes over this limit, while the other rows' lines stay under it.
    options.maxLineBytes = 256;
    open(options);
    std::optional<base::Result<boost::json::value>> waiting;
    std::thread t(
        [&] { waiting = connection_->request(base::Context::background(), "initialize", nullptr); });
    (void)peer_.readMessage();
    // The request has been read by now, so it is already waiting for its answer when the fault
    // arrives.
    peer_.write(k.bytes);
    // Closes the pipe's only write end, which gives the client end of file.
    if (k.close) peer_.out.reset();
    ASSERT_TRUE(handler_.waitClosed());
    t.join();
    // Comparing the whole list also proves that the close was reported just once.
    EXPECT_EQ(handler_.closed, std::vector<std::string>{k.reason});
    ASSERT_FALSE(waiting->ok());
    EXPECT_EQ(waiting->error().text(), "initialize: " + k.reason);
    // Later sends fail at once with the same reason.
    auto later = connection_->notify("session/cancel", nullptr);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().text(), "session/cancel: " + k.reason);
    // The old connection must be gone before the next round clears and reuses the shared recorder.
    connection_.reset();
  }
}

TEST_F(AcpRpcTest, ARequestEndsWithItsContext) {
  open();
  // The peer reads nothing until the deadline has passed, so the request can end only through its
  // context.
  auto ctx = base::Context::withTimeout(base::Context::background(), 50ms);
  auto answer = connection_->request(ctx, "initialize", nullptr);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), "initialize: context deadline exceeded");
  // Its late answer is dropped; the connection goes on.
  const auto m = peer_.readMessage();
  peer_.write(R"({"jsonrpc":"2.0","id":)" + base::json::encode(m.at("id")).value() +
              R"(,"result":null})"
              "\n");
  // Lines are taken in order, so seeing this notification proves that the late answer before it
  // was read and did no harm.
  peer_.write(R"({"jsonrpc":"2.0","method":"x"})"
              "\n");
  std::unique_lock lock(handler_.mu);
  EXPECT_TRUE(handler_.cv.wait_for(lock, 10s, [&] { return !handler_.seen.empty(); }));
  EXPECT_TRUE(handler_.closed.empty());
}

TEST_F(AcpRpcTest, AWriteToAPeerThatDoesNotReadIsBounded) {
  RpcConnection::Options options;
  options.writeBound = 100ms;
  open(options);
  // Fill the pipe: nothing reads the client's writes.
  const std::string big(1 << 20, 'x');
  // The 1 MiB message is far larger than a pipe's usual buffer, so the write stalls partway
  // through the line and runs into the 100ms bound.
  auto sent = connection_->notify("session/update", boost::json::object{{"blob", big}});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "write agent input: the agent has not read its input for 100ms");
  auto next = connection_->notify("session/cancel", nullptr);
  ASSERT_FALSE(next.ok()) << "a cut line ends the connection";
  // Part of the first line is already in the pipe, so another message would be glued onto it.
  // Later sends therefore fail with the first error's text behind their own method name.
  EXPECT_EQ(next.error().text(),
            "session/cancel: write agent input: the agent has not read its input for 100ms");
}

}  // namespace
}  // namespace travik::harnessruntime::acp
