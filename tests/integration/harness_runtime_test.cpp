// The opencode-family adapter driving the stand-in harness as a run drives a real one:
// the server started through the built `travik harness serve`, whole turns from prompt to
// session_complete through Events and Normalize, questions answered natively, aborts,
// kilo's authentication, and a session exported and imported into another project.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "base/channel.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "harnessruntime/final_text.h"
#include "harnessruntime/opencode/adapter_internal.h"
#include "travik_run.h"

namespace travik::harnessruntime::opencode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using travik::testing::freePort;

// Standard error of this process, captured into a file while alive.
class CapturedStderr {
 public:
  // `saved_` is duplicated in the initialiser list, before the body points descriptor 2 at the
  // file. The other way round, the saved copy would be of the file and the real standard error
  // could not be put back.
  explicit CapturedStderr(const std::string& path) : path_(path), saved_(::dup(2)) {
    // The `UniqueFd` closes its own descriptor when the constructor returns, while descriptor 2
    // keeps the file open. The copy made by `dup2` does not inherit `O_CLOEXEC`, so a program
    // started during the capture writes to the file as well.
    base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(file.get(), 2);
  }
  ~CapturedStderr() { restore(); }
  // Puts the real standard error back and returns what the file holds. It may be called more than
  // once: later calls, the destructor's among them, find `saved_` at -1, leave the descriptors
  // alone and just read the file again. An unreadable file gives an empty string.
  std::string restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      // Marks the descriptor as given up, so that a second call cannot close a number the process
      // may have reused by then.
      saved_ = -1;
    }
    return base::readFile(path_).ok() ? *base::readFile(path_) : "";
  }

 private:
  std::string path_;
  int saved_;
};

// What one turn produced: every normalised event, in order.
// The run's one subscription, as the run loop's mailbox takes it: raw events into a
// channel, the error kept, the end closing the channel.
class ChannelSink : public harnessruntime::EventSink {
 public:
  bool deliver(std::vector<RawEvent>&& events) override {
    // Events go into the channel one by one in the order received. The first refused send ends the
    // loop and returns false, and the rest of the batch is dropped.
    for (auto& e : events) {
      if (!raw.send(base::Context::background(), std::move(e))) return false;
    }
    return true;
  }
  void failed(base::Error error) override {
    // `read` copies `errors` under the same mutex, because the sink may be called from a thread
    // other than the test's.
    std::lock_guard lock(mu);
    errors.push_back(error.text());
  }
  void closed() override { raw.close(); }

  // Raw events wait here between the adapter's delivery and the test's `read`. They outlive a
  // single `read`, so what one turn leaves unread is the first thing the next turn sees.
  base::Channel<RawEvent> raw{4096};
  std::mutex mu;
  std::vector<std::string> errors;  // guarded by mu
};

// Filled by `read`. A turn that ran out of time looks like a finished one except that
// `streamClosed` is still false, which is why the tests assert that flag before looking at the
// last event.
struct Turn {
  std::vector<NormalizedEvent> events;
  std::vector<std::string> errors;
  // The turn's own end (session_complete or session_error) was normalised.
  bool streamClosed = false;

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Kind);
    return out;
  }
  // Adds up `tokensConsumed` over the message deltas that carry it; deltas without it count as
  // nothing. The values are summed as doubles and cut to a whole number at the end, so a single
  // delta reporting 7 input and 3 output tokens as 10 gives 10.
  int64_t tokens() const {
    double sum = 0;
    for (const auto& e : events) {
      if (e.Kind == "message_delta" && e.Payload && e.Payload->contains("tokensConsumed")) {
        sum += e.Payload->at("tokensConsumed").to_number<double>();
      }
    }
    return static_cast<int64_t>(sum);
  }
};

class HarnessRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TMPDIR");
    auto dir = base::TempDir::create("travik-harness-runtime-");
    // A fatal failure here skips the test body but still runs `TearDown`, which copes with a
    // missing adapter and a `serverPid_` of -1.
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);
    fs::create_directories(project());
    // Where `harness serve` and the adapter both look first: ~/.local/bin.
    const std::string bin = dir_.path() + "/.local/bin";
    fs::create_directories(bin);
    for (const char* name : {"opencode", "kilo"})
      fs::create_symlink(TRAVIK_STANDIN_HARNESS, bin + "/" + name);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("OPENCODE_BIN");
    ::unsetenv("KILO_BIN");
    ::setenv("TRAVIK_BIN", TRAVIK_BINARY, 1);
    ::setenv("TRAVIK_STANDIN_HARNESS_STATE", (dir_.path() + "/state").c_str(), 1);
    ::setenv("TRAVIK_STANDIN_HARNESS_HEARTBEAT_MS", "100", 1);
    ::unsetenv("TRAVIK_SERVER_URL");
    ::unsetenv("TRAVIK_AUTH_DEBUG");
  }
  void TearDown() override {
    // The client side is taken down first: the subscription's context is cancelled and the adapter
    // destroyed before the server gets its signal, so the server's exit does not reach an adapter
    // still in use.
    streamCtx_.cancel();
    adapter_.reset();
    // The guard matters beyond tidiness: `kill` with a pid of -1, the initial value, would signal
    // every process this user may signal.
    if (serverPid_ > 0) {
      ::kill(serverPid_, SIGTERM);
      // Signal 0 delivers nothing and just tells whether the process exists. With 500 rounds of 10
      // ms the wait is at most about 5 seconds, after which teardown goes on regardless.
      for (int i = 0; i < 500 && ::kill(serverPid_, 0) == 0; i++) std::this_thread::sleep_for(10ms);
    }
  }

  std::string project() const { return dir_.path() + "/project"; }

  // An adapter whose Start runs the built `travik harness serve` on a free port.
  void start(const std::string& harness) {
    port_ = freePort();
    adapter_ = Adapter::forTesting(
        harness, port_,
        harness == "kilo" ? std::make_shared<const BasicAuthTransport>(
                                newClientTransport(false), "KILO_SERVER_USERNAME", "KILO_SERVER_PASSWORD")
                          : newClientTransport(true));
    // The server's pid is learnt from what `Start` prints, so standard error is captured around
    // that call alone. It is restored before the assertions, which then include the captured text
    // in their messages.
    CapturedStderr err(dir_.path() + "/serve.err");
    base::Status started = adapter_->Start(base::Context::background(), project());
    const std::string output = err.restore();
    ASSERT_TRUE(started.ok()) << started.error().text() << "\n" << output;
    std::smatch m;
    // Takes the digits out of the printed text, for example 4321 from "(pid 4321)". Without a
    // match `serverPid_` stays -1 and `TearDown` has nothing to stop, so the wording of that
    // message is something this fixture depends on.
    ASSERT_TRUE(std::regex_search(output, m, std::regex(R"(\(pid (\d+)\))"))) << output;
    serverPid_ = static_cast<pid_t>(std::stol(m[1]));
    EXPECT_EQ(adapter_->ServerURL(), "http://localhost:" + std::to_string(port_));
  }

  base::http::Response control(const std::string& method, const std::string& path,
                               const std::string& body = "") {
    base::http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (!body.empty()) request.body = body;
    auto response = base::http::Client().send(base::Context::background(), request);
    EXPECT_TRUE(response.ok());
    return response.ok() ? *response : base::http::Response{};
  }

  // The run's subscription, opened at the first turn and kept.
  void subscribe(const SessionRef& ref) {
    // A non-null `sink_` means the subscription exists, so calling this before each turn is
    // harmless. A second subscription would deliver the session's events twice.
    if (sink_) return;
    sink_ = std::make_shared<ChannelSink>();
    base::Status s = adapter_->Subscribe(streamCtx_, ref, sink_);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // Normalises raw events until `done` says so or `bound` passes; `onEvent` may act on
  // each normalised event (answer a question, abort).
  void read(Turn& t, std::chrono::milliseconds bound, const std::function<bool()>& done,
            const std::function<void(const NormalizedEvent&)>& onEvent = nullptr) {
    const auto until = std::chrono::steady_clock::now() + bound;
    // `done` is asked before the first receive and again after each event or timeout, so it may
    // also do work, as the abort test does. It is not asked between the events normalised from one
    // raw event: these are all recorded even if the first of them ends the turn.
    while (!done()) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto raw = sink_->raw.receiveFor(std::chrono::duration_cast<std::chrono::milliseconds>(left));
      // Nothing arrived in the time left; the loop goes back to check `done` and the deadline
      // instead of ending here.
      if (!raw) continue;
      auto normalized = adapter_->Normalize(*raw);
      EXPECT_TRUE(normalized.ok()) << raw->Data;
      // An event that cannot be normalised fails the test but does not stop the reading, so the
      // turn's later events still show up in the result.
      if (!normalized.ok()) continue;
      for (auto& e : *normalized) {
        // The callback runs before the event is moved into `t.events`, and on the reading thread,
        // so no further event is normalised until it returns.
        if (onEvent) onEvent(e);
        if (e.Kind == "session_complete" || e.Kind == "session_error") t.streamClosed = true;
        t.events.push_back(std::move(e));
      }
    }
    std::lock_guard lock(sink_->mu);
    // The sink's list is copied, not emptied, so a later turn also reports the errors of earlier
    // ones on the same subscription.
    t.errors = sink_->errors;
  }

  // Sends the prompt and normalises everything until the turn's end.
  Turn turn(const SessionRef& ref, const std::string& text,
            const std::function<void(const NormalizedEvent&)>& onEvent = nullptr) {
    // This function returns a value, and gtest's fatal assertions work only in functions returning
    // void. Failures are therefore recorded with EXPECT, and the caller has to assert on
    // `streamClosed`.
    Turn t;
    // The subscription must be open before the prompt is sent, or the first events of the turn
    // could pass unseen.
    subscribe(ref);
    base::Status sent = adapter_->SendPrompt(base::Context::background(), ref, Prompt{text, "", ""});
    EXPECT_TRUE(sent.ok()) << sent.error().text();
    read(
        t, 30s, [&] { return t.streamClosed; }, onEvent);
    return t;
  }

  // Declared first and so destroyed last: the directory object outlives the sink and the adapter.
  base::TempDir dir_;
  base::Context streamCtx_ = base::Context::withCancel(base::Context::background());
  std::shared_ptr<ChannelSink> sink_;
  std::unique_ptr<Adapter> adapter_;
  int port_ = 0;
  pid_t serverPid_ = -1;
};

// A missing payload, a missing key and a value that is not a string all give the same empty
// string, so a comparison with expected text fails cleanly instead of throwing.
std::string payloadText(const NormalizedEvent& e, const char* key) {
  if (!e.Payload) return "";
  const boost::json::value* v = e.Payload->if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

TEST_F(HarnessRuntimeTest, OpencodeTurnEndsOnIdleAfterBusyWithTokensCountedOnce) {
  start("opencode");
  EXPECT_EQ(adapter_->Version(base::Context::background()), "1.18.1");
  EXPECT_TRUE(adapter_->Capabilities().SupportsSessionExport);
  auto ref = adapter_->CreateSession(base::Context::background(), "Say hello");
  ASSERT_TRUE(ref.ok()) << ref.error().text();

  Turn t = turn(*ref, "hello there");
  ASSERT_TRUE(t.streamClosed) << "the stream did not end after the turn";
  EXPECT_TRUE(t.errors.empty());
  ASSERT_FALSE(t.events.empty());
  EXPECT_EQ(t.events.back().Kind, "session_complete");
  ASSERT_TRUE(t.events.back().Payload && t.events.back().Payload->contains("raw"));
  EXPECT_EQ(t.events.back().Payload->at("raw").at("sessionID").as_string(), ref->ID);
  std::string text;
  int toolCalls = 0, toolResults = 0;
  // `text` is overwritten by each assistant text part, not appended to, so the check below looks
  // at the last one. The two counters add a bool, 1 for a matching kind and 0 otherwise.
  for (const auto& e : t.events) {
    if (e.Kind == "message_delta" && e.Payload && e.Payload->contains("part")) {
      // Parts carry the role their message announced: the echo of the prompt is the
      // user's, the answer the assistant's.
      const auto& part = e.Payload->at("part").as_object();
      const std::string role = payloadText(e, "role");
      EXPECT_TRUE(role == "user" || role == "assistant") << encodeJSON(e);
      if (role == "assistant" && part.at("type").as_string() == "text")
        text = part.at("text").as_string().c_str();
    }
    toolCalls += e.Kind == "tool_call";
    toolResults += e.Kind == "tool_result";
  }
  EXPECT_NE(text.find("hello there"), std::string::npos) << text;
  EXPECT_GE(toolCalls, 2);  // the tool part in its pending, running and completed states
  EXPECT_EQ(toolResults, 1);
  EXPECT_GT(t.tokens(), 0);

  // The request the stand-in received for the prompt.
  auto log = base::json::parseFirst(control("GET", "/_standin/log").body);
  ASSERT_TRUE(log.ok());
  bool seen = false;
  for (const auto& entry : log->as_array()) {
    if (entry.at("path").as_string() == "/session/" + ref->ID + "/prompt_async") {
      // The whole body is compared, so the two empty fields of `Prompt` must leave no keys behind
      // in the request.
      EXPECT_EQ(entry.at("body").as_string(), R"({"parts":[{"type":"text","text":"hello there"}]})");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);

  // A second turn on the same session ends the same way.
  Turn again = turn(*ref, "once more");
  ASSERT_TRUE(again.streamClosed);
  EXPECT_EQ(again.events.back().Kind, "session_complete");
}

TEST_F(HarnessRuntimeTest, KiloAuthenticatesAndNeverPrintsThePassword) {
  ::setenv("KILO_SERVER_USERNAME", "kilo", 1);
  ::setenv("KILO_SERVER_PASSWORD", "correct-horse-battery", 1);
  // The credentials are set before the server starts. The later change of the password leads to a
  // 401, which shows that the client picks it up from the environment while the running server
  // keeps the one it began with.
  start("kilo");
  ::setenv("TRAVIK_AUTH_DEBUG", "1", 1);
  CapturedStderr err(dir_.path() + "/auth.err");
  auto ref = adapter_->CreateSession(base::Context::background(), "t");
  ASSERT_TRUE(ref.ok()) << ref.error().text();
  Turn t = turn(*ref, "hi");
  const std::string printed = err.restore();
  EXPECT_TRUE(t.streamClosed);
  ASSERT_FALSE(t.events.empty());
  EXPECT_EQ(t.events.back().Kind, "session_complete");
  // The debug line gives the password's length but not its text: 7 + 1 + 5 + 1 + 7 characters make
  // the 21 expected here.
  EXPECT_NE(
      printed.find("auth debug: envVars=KILO_SERVER_USERNAME/KILO_SERVER_PASSWORD user=\"kilo\" passLen=21"),
      std::string::npos)
      << printed;
  // Searching for the first part of the password also catches a shortened print of it.
  EXPECT_EQ(printed.find("correct-horse"), std::string::npos);

  // Wrong credentials: the server's 401 in the error, still without the password.
  ::setenv("KILO_SERVER_PASSWORD", "wrong-password", 1);
  ::unsetenv("TRAVIK_AUTH_DEBUG");
  auto refused = adapter_->CreateSession(base::Context::background(), "t");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().text().starts_with("create session returned 401 body="))
      << refused.error().text();
  EXPECT_EQ(refused.error().text().find("wrong-password"), std::string::npos);
}

TEST_F(HarnessRuntimeTest, QuestionAnsweredNativelyThenTheTurnGoesOn) {
  start("opencode");
  ASSERT_EQ(control("POST", "/_standin/scenario", R"({"turns":[{"steps":[
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
    {"question":{"questions":[{"header":"Pick","question":"Which one?","options":[{"label":"A"},{"label":"B","description":"bee"}]}]}},
    {"type":"message.part.updated","properties":{"part":{"id":"p1","sessionID":"$SESSION","messageID":"$MESSAGE","type":"text","text":"thanks"}}},
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}},
    {"type":"session.idle","properties":{"sessionID":"$SESSION"}}]}]})")
                .status,
            204);
  auto ref = adapter_->CreateSession(base::Context::background(), "q");
  ASSERT_TRUE(ref.ok());
  Turn t = turn(*ref, "ask me", [&](const NormalizedEvent& e) {
    if (e.Kind != "agent_question") return;
    EXPECT_EQ(payloadText(e, "requestType"), "question");
    Reply reply;
    // The id comes from the question event itself and ties the reply to that question. Replying
    // from the callback lets the same `read` go on to collect the rest of the turn.
    reply.QuestionID = payloadText(e, "questionId");
    reply.Answers = {{"B"}};
    base::Status s = adapter_->SendReply(base::Context::background(), *ref, reply);
    EXPECT_TRUE(s.ok()) << s.error().text();
  });
  ASSERT_TRUE(t.streamClosed);
  // The prompt's echo (the user's text part), the question, the answer, the close.
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"message_delta", "agent_question", "message_delta",
                                                 "session_complete"}));
  // The comparison of kinds above does not stop the test on failure, so the size is asserted
  // before `events[1]` is used.
  ASSERT_GE(t.events.size(), 2u);
  base::json::Writer w;
  w.value(t.events[1].Payload->at("questions"));
  // The normalised question differs from the scripted one: keys are sorted, `multiple` is filled
  // in as false, and option A, which has no description, gets no such key.
  EXPECT_EQ(
      w.take(),
      R"([{"header":"Pick","multiple":false,"options":[{"label":"A"},{"description":"bee","label":"B"}],)"
      R"("question":"Which one?"}])");
}

TEST_F(HarnessRuntimeTest, AbortEndsTheTurnWithASessionErrorAndTheNextTurnStillCloses) {
  start("opencode");
  // The scripted delay of 20 seconds is longer than the 15 seconds `read` is given, so an end seen
  // in time must come from the abort and not from the scripted idle.
  ASSERT_EQ(control("POST", "/_standin/scenario", R"({"turns":[{"match":"slow","steps":[
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
    {"delayMs":20000},
    {"type":"session.idle","properties":{"sessionID":"$SESSION"}}]}]})")
                .status,
            204);
  auto ref = adapter_->CreateSession(base::Context::background(), "a");
  ASSERT_TRUE(ref.ok());
  subscribe(*ref);
  // The prompt is sent by hand because `turn` waits for a closing event, and an aborted turn gives
  // none.
  ASSERT_TRUE(adapter_->SendPrompt(base::Context::background(), *ref, Prompt{"slow work", "", ""}).ok());
  Turn slow;
  bool abortSent = false;
  // The condition also drives the test: once the adapter reports turn 1 as busy it sends the
  // abort, exactly once thanks to `abortSent`, and from then on it waits for the turn to be ended.
  read(slow, 15s, [&] {
    if (!abortSent && adapter_->TurnView().busy && adapter_->TurnView().current == 1) {
      base::Status s = adapter_->Abort(base::Context::background(), *ref);
      EXPECT_TRUE(s.ok()) << s.error().text();
      abortSent = true;
    }
    return adapter_->TurnView().ended;
  });
  EXPECT_TRUE(abortSent);
  EXPECT_TRUE(adapter_->TurnView().aborted);
  EXPECT_TRUE(adapter_->TurnView().ended) << "the aborted turn's error ends it";
  // What the aborted turn still sends is its tail: its error is no session_error.
  EXPECT_EQ(slow.kinds(), std::vector<std::string>{"message_delta"}) << "only the prompt's echo";

  // The session stays usable, and the next turn closes on its own idle.
  Turn next = turn(*ref, "quick");
  ASSERT_TRUE(next.streamClosed);
  ASSERT_FALSE(next.events.empty());
  EXPECT_EQ(next.events.back().Kind, "session_complete");
}

TEST_F(HarnessRuntimeTest, AnotherSessionsEventsAndAnErrorAfterTheClosingIdle) {
  start("opencode");
  // opencode's failed turn: the closing idle, then the session's error within a
  // millisecond; another session on the same server talks throughout.
  ASSERT_EQ(control("POST", "/_standin/scenario", R"({"turns":[{"steps":[
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
    {"type":"message.updated","properties":{"info":{"id":"$MESSAGE","sessionID":"$SESSION","role":"assistant"}}},
    {"type":"message.updated","properties":{"info":{"id":"msg_other","sessionID":"ses_other","role":"assistant","tokens":{"input":900}}}},
    {"type":"message.part.updated","properties":{"part":{"id":"po","sessionID":"ses_other","messageID":"msg_other","type":"text","text":"not ours"}}},
    {"type":"question.asked","properties":{"id":"que_other","sessionID":"ses_other","questions":[{"question":"?"}]}},
    {"type":"session.error","properties":{"sessionID":"ses_other","error":{"message":"theirs"}}},
    {"type":"session.status","properties":{"sessionID":"ses_other","status":{"type":"busy"}}},
    {"type":"session.idle","properties":{"sessionID":"ses_other"}},
    {"type":"message.part.updated","properties":{"part":{"id":"p1","sessionID":"$SESSION","messageID":"$MESSAGE","type":"text","text":"partial"}}},
    {"type":"message.updated","properties":{"info":{"id":"$MESSAGE","sessionID":"$SESSION","role":"assistant","tokens":{"input":7,"output":3}}}},
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}},
    {"type":"session.idle","properties":{"sessionID":"$SESSION"}},
    {"type":"session.error","properties":{"sessionID":"$SESSION","error":{"name":"APIError","data":{"message":"rate limited"}}}}
  ]}]})")
                .status,
            204);
  auto ref = adapter_->CreateSession(base::Context::background(), "e");
  ASSERT_TRUE(ref.ok());
  Turn t = turn(*ref, "fail please");
  ASSERT_TRUE(t.streamClosed);
  // The three deltas are the prompt's echo, the partial text and the token report. The six events
  // of `ses_other` add nothing, and the error after the idle gives one `session_error` in place of
  // a `session_complete`, not one after it.
  EXPECT_EQ(t.kinds(),
            (std::vector<std::string>{"message_delta", "message_delta", "message_delta", "session_error"}));
  // 7 input plus 3 output tokens; counting the other session's 900 would give 910.
  EXPECT_EQ(t.tokens(), 10);
  ASSERT_FALSE(t.events.empty());
  EXPECT_EQ(payloadText(t.events.back(), "message"), "rate limited");
}

// kilo reports idle as opencode does, but its turn ends with the turn close after it.
TEST_F(HarnessRuntimeTest, KilosSpinnerPartIsNotTheTurnsAnswer) {
  start("kilo");
  // Part `p0` is synthetic text that is removed again before the real answer arrives as `p1`.
  // Keeping it, or joining the two, would put the snapshot notice into the turn's answer.
  ASSERT_EQ(control("POST", "/_standin/scenario", R"({"turns":[{"steps":[
    {"type":"message.updated","properties":{"info":{"id":"$MESSAGE","sessionID":"$SESSION","role":"assistant"}}},
    {"type":"message.part.updated","properties":{"part":{"id":"p0","sessionID":"$SESSION","messageID":"$MESSAGE","type":"text","text":"Initializing snapshot…","synthetic":true}}},
    {"type":"message.part.removed","properties":{"sessionID":"$SESSION","messageID":"$MESSAGE","partID":"p0"}},
    {"type":"message.part.updated","properties":{"part":{"id":"p1","sessionID":"$SESSION","messageID":"$MESSAGE","type":"text","text":"The answer."}}},
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}},
    {"type":"session.idle","properties":{"sessionID":"$SESSION"}},
    {"type":"session.turn.close","properties":{"sessionID":"$SESSION"}}
  ]}]})")
                .status,
            204);
  auto ref = adapter_->CreateSession(base::Context::background(), "k");
  ASSERT_TRUE(ref.ok());
  Turn t = turn(*ref, "answer");
  ASSERT_TRUE(t.streamClosed);
  ASSERT_FALSE(t.events.empty());
  EXPECT_EQ(t.events.back().Kind, "session_complete");
  EXPECT_EQ(payloadText(t.events.back(), "text"), "The answer.");
  // The same answer must come out by both routes: the text on the closing event and the one worked
  // out from the list of events.
  EXPECT_EQ(latestAssistantText(t.events), "The answer.");
}

TEST_F(HarnessRuntimeTest, AnAbortedTurnsLateIdleDoesNotCloseTheNextTurn) {
  start("opencode");
  // The aborted turn's idle comes 1.5 s after its error, after the next prompt has been
  // sent; the next turn takes 300 ms before its answer, so an idle taken for its own
  // would close it empty.
  ASSERT_EQ(control("POST", "/_standin/scenario", R"({"turns":[
    {"match":"slow","abortIdleDelayMs":1500,"steps":[
      {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
      {"delayMs":20000}]},
    {"steps":[
      {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
      {"type":"message.updated","properties":{"info":{"id":"$MESSAGE","sessionID":"$SESSION","role":"assistant"}}},
      {"delayMs":300},
      {"type":"message.part.updated","properties":{"part":{"id":"p1","sessionID":"$SESSION","messageID":"$MESSAGE","type":"text","text":"second answer"}}},
      {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}},
      {"type":"session.idle","properties":{"sessionID":"$SESSION"}}]}]})")
                .status,
            204);
  auto ref = adapter_->CreateSession(base::Context::background(), "a");
  ASSERT_TRUE(ref.ok());
  subscribe(*ref);
  ASSERT_TRUE(adapter_->SendPrompt(base::Context::background(), *ref, Prompt{"slow work", "", ""}).ok());
  Turn slow;
  // Reading stops as soon as turn 1 is busy. Whatever the abort brings stays in the channel and is
  // first read by the next `turn`, which must tell it from its own events.
  read(slow, 10s, [&] { return adapter_->TurnView().busy && adapter_->TurnView().current == 1; });
  ASSERT_TRUE(adapter_->Abort(base::Context::background(), *ref).ok());
  // Only the abort's answer is waited for, not the idle: the next prompt goes out while
  // the aborted turn's idle is still to come.
  Turn next = turn(*ref, "quick");
  ASSERT_TRUE(next.streamClosed);
  ASSERT_FALSE(next.events.empty());
  EXPECT_EQ(next.events.back().Kind, "session_complete");
  // The kind alone would not be enough, since an idle taken from the aborted turn would also give
  // a `session_complete`, but without this text.
  EXPECT_EQ(payloadText(next.events.back(), "text"), "second answer");
}

TEST_F(HarnessRuntimeTest, ExportedSessionImportsIntoAnotherProject) {
  start("opencode");
  auto ref = adapter_->CreateSession(base::Context::background(), "carry me");
  ASSERT_TRUE(ref.ok());
  ASSERT_TRUE(turn(*ref, "remember this").streamClosed);
  auto artifact = adapter_->ExportSession(base::Context::background(), *ref);
  ASSERT_TRUE(artifact.ok()) << artifact.error().text();
  EXPECT_NE(artifact->Content.find("remember this"), std::string::npos);
  EXPECT_EQ(artifact->HarnessVersion, "1.18.1");

  // A later run in another project on the same server: the import names that project.
  const std::string other = dir_.path() + "/other-project/";
  fs::create_directories(other);
  ::setenv("TRAVIK_SERVER_URL", adapter_->ServerURL().c_str(), 1);
  // This adapter is given its server through `TRAVIK_SERVER_URL`, set just above, so it joins the
  // one already running. `serverPid_` therefore still names the one process to stop.
  auto second = NewAdapter();
  ASSERT_TRUE(second->Start(base::Context::background(), other).ok());
  SessionArtifact incoming = *artifact;
  incoming.ContentHash = "";
  auto imported = second->ImportSession(base::Context::background(), incoming);
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  EXPECT_EQ(imported->ID, ref->ID);
  base::http::Request get;
  get.url = adapter_->ServerURL() + "/session/" + ref->ID;
  auto session = base::http::Client().send(base::Context::background(), get);
  ASSERT_TRUE(session.ok());
  // The session keeps its id but must now belong to the second project, spelled with the trailing
  // slash exactly as it was passed to `Start`.
  EXPECT_NE(session->body.find("\"directory\":\"" + dir_.path() + "/other-project/\""), std::string::npos)
      << session->body;
  // Nothing of the import stays behind in the temporary directory.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    // `rfind` with position 0 can match only at the start of the name, so this is a test for the
    // prefix.
    EXPECT_EQ(entry.path().filename().string().rfind("travik-opencode-import-", 0), std::string::npos)
        << entry.path();
  }
}

}  // namespace
}  // namespace travik::harnessruntime::opencode
