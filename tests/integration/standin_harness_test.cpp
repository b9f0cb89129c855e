// The stand-in harness (tools/standin_harness) run as travik runs it: `serve` through a
// link named opencode or kilo, its HTTP endpoints and event stream, and the `export` /
// `import` commands sharing its session directory.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/process.h"
#include "travik_run.h"

namespace travik::testing {
namespace {

namespace fs = std::filesystem;
using boost::json::object;

std::string text(const boost::json::value* v) {
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string("<none>");
}

// One server-sent event: its lines, and type and properties read from its data line
// (inside the payload envelope when there is one).
struct Event {
  std::vector<std::string> lines;
  std::string type;
  object properties;
  object envelope;  // the whole data object
};

// A GET /global/event client.
class EventStream {
 public:
  // Opens the stream and leaves its body unread for next(). The 30-second deadline is set once
  // here and is not renewed per event, so it has to cover all that a test reads. If opening fails,
  // the failure is recorded and body_ and lines_ stay null, which makes status() 0 and next()
  // return nullopt.
  EventStream(const std::string& url, const std::string& authorization)
      : ctx_(base::Context::withTimeout(base::Context::background(), std::chrono::seconds(30))) {
    base::http::Request request;
    request.url = url + "/global/event";
    request.headers.set("Accept", "text/event-stream");
    if (!authorization.empty()) request.headers.set("Authorization", authorization);
    auto opened = base::http::Client().open(ctx_, request);
    if (!opened.ok()) {
      ADD_FAILURE() << opened.error().text();
      return;
    }
    body_ = std::move(*opened);
    lines_ = std::make_unique<base::http::LineReader>(*body_, 8 << 20);
  }
  ~EventStream() { close(); }

  int status() const { return body_ ? body_->status() : 0; }
  std::string contentType() const { return body_ ? body_->headers().get("Content-Type").value_or("") : ""; }
  // Drops the connection.
  void close() {
    // The line reader was built on *body_, so it has to go before the body it reads from. Calling
    // close() twice is harmless, which lets a test close early and the destructor close again.
    lines_.reset();
    body_.reset();
  }

  // The next event (heartbeats skipped unless asked for); nullopt at the end or on error.
  std::optional<Event> next(bool heartbeats = false) {
    for (;;) {
      // A fresh event for each pass, so nothing of a skipped heartbeat leaks into the event that
      // is returned.
      Event event;
      for (;;) {
        if (!lines_) return std::nullopt;
        auto line = lines_->next();
        // An error and the end of the stream are treated alike; lines gathered for an event whose
        // closing blank line has not arrived are dropped.
        if (!line.ok() || !*line) return std::nullopt;
        if ((*line)->empty()) break;
        event.lines.push_back(std::move(**line));
      }
      // A blank line with nothing before it ends no event, so reading goes on.
      if (event.lines.empty()) continue;
      for (const std::string& line : event.lines) {
        if (line.rfind("data: ", 0) != 0) continue;
        auto data = base::json::parseFirst(line.substr(6));
        // Data that is not a JSON object is not an error: the event is returned with its lines and
        // an empty type. The raw step with "data: a" and "data: b" in the framing test relies on
        // this.
        if (!data.ok() || !data->is_object()) break;
        event.envelope = data->get_object();
        const object* inner = &event.envelope;
        // With an envelope such as {"payload":{"type":...},"directory":...} the type and
        // properties are read from the payload; without one they are read from the data object
        // itself. The envelope field keeps the whole object in both cases.
        if (auto* payload = event.envelope.if_contains("payload"); payload && payload->is_object()) {
          inner = &payload->get_object();
        }
        event.type = text(inner->if_contains("type"));
        if (auto* p = inner->if_contains("properties"); p && p->is_object())
          event.properties = p->get_object();
      }
      if (event.type == "server.heartbeat" && !heartbeats) continue;
      return event;
    }
  }

  // Events up to and including the first of `type`.
  std::vector<Event> until(const std::string& type) {
    std::vector<Event> out;
    // Heartbeats are let through just when they are what the caller waits for. Otherwise one
    // arriving in the middle of a turn would upset the tests that compare the whole list of types.
    while (auto event = next(type == "server.heartbeat")) {
      out.push_back(std::move(*event));
      if (out.back().type == type) return out;
    }
    // Reached when next() gave up, by error, deadline or end of stream. The events read so far are
    // still returned, so callers check the size or the types before they index.
    ADD_FAILURE() << "the stream ended before a " << type << " event";
    return out;
  }

 private:
  base::Context ctx_;
  std::unique_ptr<base::http::BodyReader> body_;
  std::unique_ptr<base::http::LineReader> lines_;
};

class StandinHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("travik-standin-harness");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    tmp_ = std::make_unique<base::TempDir>(std::move(*dir));
    fs::create_directories(project());
    fs::create_directories(tmp_->path() + "/bin");
    // The same program is linked under both names, and its behaviour depends on the name: a turn
    // ends with session.idle as opencode and with session.turn.close as kilo.
    for (const char* name : {"opencode", "kilo"}) {
      fs::create_symlink(TRAVIK_STANDIN_HARNESS, tmp_->path() + "/bin/" + name);
    }
  }
  // Runs before the fixture's members are destroyed, so the server is stopped while tmp_, which
  // holds its project and state directories, still exists.
  void TearDown() override { stop(); }

  std::string project() const { return tmp_->path() + "/project"; }
  std::string state() const { return tmp_->path() + "/state"; }
  std::string program(const std::string& name) const { return tmp_->path() + "/bin/" + name; }

  // Used for both the server and cli(), so that the two find the same state directory; export and
  // import depend on it. The 200 ms heartbeat keeps the wait for one short.
  Env env() const {
    Env e;
    e.set("HOME", tmp_->path()).set("TRAVIK_STANDIN_HARNESS_STATE", state());
    e.set("TRAVIK_STANDIN_HARNESS_HEARTBEAT_MS", "200");
    return e;
  }

  // Starts `serve` in the project directory and waits for its URL line.
  void start(const std::string& name, Env e) {
    base::SpawnOptions options;
    // Port 0 lets the system pick a free port, so the real address is known only from the line the
    // server prints.
    options.argv = {program(name), "serve", "--hostname", "127.0.0.1", "--port", "0"};
    options.env = e.entries();
    options.cwd = project();
    options.stdoutSpec = base::StdioSpec::pipe();
    options.stderrSpec = base::StdioSpec::devNull();
    auto child = base::Child::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().text();
    child_ = std::make_unique<base::Child>(std::move(*child));
    std::string line;
    // Reads one byte at a time up to the first newline. The 20-second limit applies to each byte,
    // not to the whole line, and an interrupted poll is tried again. A timeout or a closed pipe
    // ends the loop with a partial line, which the marker check below then reports.
    for (;;) {
      pollfd pfd{child_->stdoutPipe().get(), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 20000);
      if (ready < 0 && errno == EINTR) continue;
      char c;
      if (ready <= 0 || ::read(pfd.fd, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    const std::string marker = "listening on ";
    ASSERT_NE(line.find(marker), std::string::npos) << line;
    // Keeps what follows the marker, scheme and port included; call() and EventStream append their
    // paths to it directly.
    url_ = line.substr(line.find(marker) + marker.size());
  }
  void start(const std::string& name) { start(name, env()); }

  // Does nothing when no server is running, so a test may call it before its first start() and
  // TearDown may call it after a test has already stopped the server.
  void stop() {
    if (!child_) return;
    (void)child_->signal(SIGTERM);
    auto status =
        child_->wait(base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10)));
    EXPECT_TRUE(status.ok()) << "the stand-in ignored SIGTERM";
    // An empty child_ is what marks the server as stopped for the next stop().
    child_.reset();
  }

  // Without a body neither a body nor a Content-Type is sent; an empty string would still set the
  // header. Any HTTP status is returned for the caller to check. A transport failure is recorded
  // as a test failure and gives a default Response, so a test that expects a dropped connection
  // has to use the client itself.
  base::http::Response call(const std::string& method, const std::string& path,
                            std::optional<std::string> body = {}, const std::string& authorization = "") {
    base::http::Request request;
    request.method = method;
    request.url = url_ + path;
    if (body) {
      request.body = *body;
      request.headers.set("Content-Type", "application/json");
    }
    if (!authorization.empty()) request.headers.set("Authorization", authorization);
    auto response = base::http::Client().send(
        base::Context::withTimeout(base::Context::background(), std::chrono::seconds(20)), request);
    if (!response.ok()) {
      ADD_FAILURE() << method << " " << path << ": " << response.error().text();
      return {};
    }
    return std::move(*response);
  }

  object json(const base::http::Response& response) {
    auto v = base::json::parseFirst(response.body);
    if (!v.ok() || !v->is_object()) {
      ADD_FAILURE() << "not a JSON object: " << response.body;
      return {};
    }
    return v->get_object();
  }

  std::string createSession(const std::string& authorization = "") {
    auto response = call("POST", "/session", R"({"title":"t"})", authorization);
    EXPECT_EQ(response.status, 200) << response.body;
    return text(json(response).if_contains("id"));
  }

  // The words go through quote() so that quotes or backslashes in a prompt cannot break the body.
  // The 204 does not wait for the turn, even one that lasts minutes: its outcome is seen on the
  // event stream.
  void prompt(const std::string& session, const std::string& words, const std::string& authorization = "") {
    auto body = R"({"parts":[{"type":"text","text":)" + base::json::quote(words) + "}]}";
    auto response = call("POST", "/session/" + session + "/prompt_async", body, authorization);
    EXPECT_EQ(response.status, 204) << response.body;
    EXPECT_EQ(response.body, "");
  }

  // The user message the server records for a prompt before its turn plays, and its text.
  void echoed(EventStream& events, const std::string& words, const std::string& session) {
    auto user = events.next();
    // The optional has to be checked before it is used. A fatal assertion here leaves this helper
    // but not the test that called it.
    ASSERT_TRUE(user);
    ASSERT_EQ(user->type, "message.updated");
    const object& info = user->properties.at("info").as_object();
    EXPECT_EQ(text(info.if_contains("role")), "user");
    EXPECT_EQ(text(info.if_contains("sessionID")), session);
    auto part = events.next();
    ASSERT_TRUE(part);
    ASSERT_EQ(part->type, "message.part.updated");
    EXPECT_EQ(text(part->properties.at("part").as_object().if_contains("text")), words);
    // Ties the part to the message just announced, so a part of some other message with the same
    // words would not pass.
    EXPECT_EQ(text(part->properties.at("part").as_object().if_contains("messageID")),
              text(info.if_contains("id")));
  }

  void scenario(const std::string& document) {
    auto response = call("POST", "/_standin/scenario", document);
    ASSERT_EQ(response.status, 204) << response.body;
  }

  CommandResult cli(const std::vector<std::string>& args) {
    return runProgram(program("opencode"), args, env(), project());
  }

  std::unique_ptr<base::TempDir> tmp_;
  // Null while no server is running; stop() relies on that.
  std::unique_ptr<base::Child> child_;
  std::string url_;
};

// Reduces events to their types, so that one comparison covers order, number and kind, and a
// mismatch prints both lists.
std::vector<std::string> types(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.type);
  return out;
}

TEST_F(StandinHarnessTest, SessionEndpoints) {
  start("opencode");
  auto created = call("POST", "/session", R"({"title":"Fix the build"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.headers.get("Content-Type").value_or(""), "application/json");
  object info = json(created);
  const std::string id = text(info.if_contains("id"));
  // rfind with position 0 can match at the start alone, so a result of 0 means "starts with".
  EXPECT_EQ(id.rfind("ses_", 0), 0u) << id;
  EXPECT_GT(id.size(), 4u);
  EXPECT_EQ(text(info.if_contains("title")), "Fix the build");
  EXPECT_EQ(text(info.if_contains("directory")), project());
  EXPECT_EQ(text(info.if_contains("version")), "1.18.1");
  EXPECT_TRUE(info.contains("time"));
  EXPECT_NE(createSession(), id);

  auto got = call("GET", "/session/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(text(json(got).if_contains("id")), id);
  EXPECT_EQ(text(json(got).if_contains("directory")), project());

  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    int status;
    std::string errorName;  // of the JSON error body, when not empty
  };
  // The table fixes which check wins. A malformed reply to an unknown question gives 400 while a
  // well-formed one gives 404, so the body is judged before the id is looked up. A model with just
  // a modelID is refused as well. For a wrong method or an unknown path errorName is empty and the
  // body is not examined.
  const Case cases[] = {
      {"GET", "/session/ses_unknown", {}, 404, "NotFoundError"},
      {"POST", "/session", "[1]", 400, "BadRequest"},
      {"POST", "/session", R"({"title":7})", 400, "BadRequest"},
      {"POST", "/session/" + id + "/prompt_async", "{}", 400, "BadRequest"},
      {"POST", "/session/" + id + "/prompt_async", R"({"parts":"hi"})", 400, "BadRequest"},
      {"POST", "/session/" + id + "/prompt_async", R"({"parts":[{"type":"text"}]})", 400, "BadRequest"},
      {"POST", "/session/" + id + "/prompt_async",
       R"({"parts":[{"type":"text","text":"x"}],"model":{"modelID":"m"}})", 400, "BadRequest"},
      {"POST", "/session/ses_unknown/prompt_async", R"({"parts":[{"type":"text","text":"x"}]})", 404,
       "NotFoundError"},
      {"POST", "/question/que_unknown/reply", R"({"answers":[["a"]]})", 404, "NotFoundError"},
      {"POST", "/question/que_unknown/reply", R"({"answers":"a"})", 400, "BadRequest"},
      {"DELETE", "/session/" + id, {}, 405, ""},
      {"GET", "/session/" + id + "/abort", {}, 405, ""},
      {"GET", "/nowhere", {}, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or(""));
    auto response = call(c.method, c.path, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (!c.errorName.empty()) {
      EXPECT_EQ(text(json(response).if_contains("name")), c.errorName);
    }
  }
}

TEST_F(StandinHarnessTest, DefaultTurnOnTheEventStream) {
  // Each pass starts and stops its own server, since the name of the link decides how the turn
  // ends.
  for (const std::string harness : {"opencode", "kilo"}) {
    SCOPED_TRACE(harness);
    start(harness);
    const std::string session = createSession();
    EventStream events(url_, "");
    ASSERT_EQ(events.status(), 200);
    EXPECT_EQ(events.contentType(), "text/event-stream");
    auto connected = events.next();
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->type, "server.connected");

    // A prompt holding a placeholder shows that substitution is one pass.
    prompt(session, "hello $SESSION");
    const std::string end = harness == "kilo" ? "session.turn.close" : "session.idle";
    std::vector<Event> turn = events.until(end);
    // Sixteen types, at indexes 0 to 15: the user message and its part, busy, the assistant
    // message, eight part updates, the finished message, a session.updated, idle and the closing
    // event. The assertion below has to be fatal, because the checks after it pick events by
    // index.
    const std::vector<std::string> want = {
        "message.updated",      "message.part.updated", "session.status",       "message.updated",
        "message.part.updated", "message.part.updated", "message.part.updated", "message.part.updated",
        "message.part.updated", "message.part.updated", "message.part.updated", "message.part.updated",
        "message.updated",      "session.updated",      "session.status",       end};
    ASSERT_EQ(types(turn), want);

    for (const Event& e : turn) {
      // In the default framing an event is a single data line without an "event:" line.
      ASSERT_EQ(e.lines.size(), 1u);
      EXPECT_EQ(e.lines[0].rfind("data: {\"payload\":", 0), 0u) << e.lines[0];
      EXPECT_EQ(text(e.envelope.if_contains("directory")), project());
      EXPECT_TRUE(e.envelope.contains("project"));
    }
    EXPECT_EQ(text(turn[2].properties.at("status").as_object().if_contains("type")), "busy");
    EXPECT_EQ(text(turn[2].properties.if_contains("sessionID")), session);
    const object& user = turn[0].properties.at("info").as_object();
    // The prompt's own $SESSION has to stay as typed, here and in the reply at index 7; a second
    // substitution pass would put the session id in its place.
    EXPECT_EQ(text(turn[1].properties.at("part").as_object().if_contains("text")), "hello $SESSION");
    const object& assistant = turn[3].properties.at("info").as_object();
    EXPECT_EQ(text(user.if_contains("role")), "user");
    EXPECT_EQ(text(assistant.if_contains("role")), "assistant");
    const std::string messageID = text(assistant.if_contains("id"));
    EXPECT_EQ(messageID.rfind("msg_", 0), 0u);
    EXPECT_NE(messageID, text(user.if_contains("id")));
    // Token counts are lacking when the assistant message is first announced and appear when it is
    // updated at index 12.
    EXPECT_FALSE(assistant.contains("tokens"));

    const object& reply = turn[7].properties.at("part").as_object();
    EXPECT_EQ(text(reply.if_contains("text")), "Stand-in reply: hello $SESSION");
    EXPECT_EQ(text(reply.if_contains("messageID")), messageID);
    EXPECT_EQ(text(reply.if_contains("sessionID")), session);
    EXPECT_EQ(text(turn[7].properties.if_contains("delta")), "hello $SESSION");
    std::vector<std::string> toolStates;
    for (int i : {8, 9, 10}) {
      const object& part = turn[i].properties.at("part").as_object();
      EXPECT_EQ(text(part.if_contains("tool")), "bash");
      toolStates.push_back(text(part.at("state").as_object().if_contains("status")));
    }
    EXPECT_EQ(toolStates, (std::vector<std::string>{"pending", "running", "completed"}));
    EXPECT_EQ(text(turn[11].properties.at("part").as_object().if_contains("type")), "step-finish");
    const object& finished = turn[12].properties.at("info").as_object();
    // Read as a double so that the check does not depend on whether the parser stored 16 as a
    // signed, unsigned or floating number.
    EXPECT_EQ(finished.at("tokens").as_object().at("output").to_number<double>(), 16);
    // The turn includes an event about a different session, ses_other, so a client cannot assume
    // that what it reads between its prompt and the idle is all about its own session.
    EXPECT_EQ(text(turn[13].properties.at("info").as_object().if_contains("id")), "ses_other");
    EXPECT_EQ(text(turn[14].properties.at("status").as_object().if_contains("type")), "idle");
    EXPECT_EQ(text(turn[15].properties.if_contains("sessionID")), session);
    // In kilo the closing event also carries the final part with its text and tokens, under the
    // same message id as the reply.
    if (harness == "kilo") {
      const object& part = turn[15].properties.at("part").as_object();
      EXPECT_EQ(text(part.if_contains("messageID")), messageID);
      EXPECT_EQ(text(part.if_contains("text")), "Stand-in reply: hello $SESSION");
      EXPECT_TRUE(part.contains("tokens"));
    }
    // An idle stream carries heartbeats.
    EXPECT_FALSE(events.until("server.heartbeat").empty());
    events.close();
    stop();
  }
}

TEST_F(StandinHarnessTest, ScenarioFramingsStepsAndPrecedence) {
  const std::string file = tmp_->path() + "/scenario.json";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server starts. Its scenario applies until one is posted.
  std::ofstream(file) << R"({"turns":[{"steps":[{"type":"from.file","properties":{"n":1}}]}]})";
  start("opencode", env().set("TRAVIK_STANDIN_HARNESS_SCENARIO", file));
  const std::string session = createSession();
  EventStream events(url_, "");
  ASSERT_TRUE(events.next());

  prompt(session, "first");
  echoed(events, "first", session);
  // Compares the raw line, which pins the key order of the default envelope: payload, directory,
  // project.
  EXPECT_EQ(events.next()->lines,
            (std::vector<std::string>{
                R"(data: {"payload":{"type":"from.file","properties":{"n":1}},"directory":")" + project() +
                R"(","project":"global"})"}));

  // The posted scenario takes precedence over the file. Its first three turns are picked by their
  // match word, as "plain" is for "plain please"; the last turn has no match and takes a prompt
  // such as "other" that fits none of them.
  scenario(R"({"turns":[
    {"match":"plain","framing":"plain","steps":[{"type":"x.plain","properties":{"s":"$SESSION","p":"$PROMPT"}}]},
    {"match":"lines","framing":"event-lines","steps":[{"type":"x.lines","properties":{}},
       {"raw":": note\nid: 7\nretry: 10\ndata: a\ndata: b\n\n"}]},
    {"match":"long","steps":[{"longLine":100000}]},
    {"steps":[{"type":"x.fallback"}]}]})");
  struct Case {
    std::string prompt;
    std::vector<std::vector<std::string>> events;  // lines of the events the turn sends
  };
  // The scenario names s before p, yet the expected line has p first, so the output does not
  // follow the key order of the document. The event-lines framing puts an "event:" line before the
  // data, and a raw step is passed on line by line as written.
  const Case cases[] = {
      {"plain please",
       {{R"(data: {"type":"x.plain","properties":{"p":"plain please","s":")" + session + "\"}}"}}},
      {"lines",
       {{"event: x.lines", R"(data: {"type":"x.lines","properties":{}})"},
        {": note", "id: 7", "retry: 10", "data: a", "data: b"}}},
      {"other",
       {{R"(data: {"payload":{"type":"x.fallback","properties":{}},"directory":")" + project() +
         R"(","project":"global"})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    prompt(session, c.prompt);
    echoed(events, c.prompt, session);
    for (const auto& lines : c.events) {
      auto event = events.next();
      ASSERT_TRUE(event);
      EXPECT_EQ(event->lines, lines);
    }
  }
  // Kept out of the table because the line's length matters and not its text; the result may be up
  // to 16 bytes off the 100000 asked for.
  prompt(session, "long");
  echoed(events, "long", session);
  auto longLine = events.next();
  ASSERT_TRUE(longLine);
  EXPECT_EQ(longLine->type, "message.part.updated");
  ASSERT_EQ(longLine->lines.size(), 1u);
  EXPECT_NEAR(static_cast<double>(longLine->lines[0].size()), 100000.0, 16.0);

  // Reset forgets the posted scenario; the file is read again at the next prompt.
  std::ofstream(file) << R"({"turns":[{"steps":[{"type":"from.file","properties":{"n":2}}]}]})";
  ASSERT_EQ(call("POST", "/_standin/reset").status, 204);
  // "plain again" would have picked the posted "plain" turn, so getting from.file shows that the
  // posted scenario is gone. The value 2 rather than 1 shows that the file was read anew.
  prompt(session, "plain again");
  echoed(events, "plain again", session);
  auto fromFile = events.next();
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(fromFile->type, "from.file");
  EXPECT_EQ(fromFile->properties.at("n").to_number<double>(), 2);

  // Each document has one flaw: turns or lateSteps that is not an array, an unknown framing or
  // step, a negative count, a value of the wrong type, or text that is not JSON. The entries with
  // lateSteps show that those steps are checked when the scenario is posted and not when they
  // play.
  for (const std::string bad :
       {R"({"turns":{}})", R"({"turns":[{"framing":"x","steps":[]}]})",
        R"({"turns":[{"steps":[{"bogus":1}]}]})", R"({"turns":[{"steps":[{"deltas":-1}]}]})",
        R"({"turns":[{"steps":[{"deltas":2,"text":7}]}]})", R"({"turns":[{"breaksInstance":1,"steps":[]}]})",
        R"({"turns":[{"lateSteps":{},"steps":[]}]})", R"({"turns":[{"lateSteps":[{"bogus":1}],"steps":[]}]})",
        "not json"}) {
    EXPECT_EQ(call("POST", "/_standin/scenario", bad).status, 400) << bad;
  }
}

// A fast step outruns any reader: every delta must still arrive, once and in order.
TEST_F(StandinHarnessTest, DeltasStepStreamsEveryDeltaInOrder) {
  start("opencode");
  const std::string session = createSession();
  EventStream events(url_, "");
  ASSERT_TRUE(events.next());
  // The step after the deltas gives until() a definite end, so the test need not guess when the
  // last delta has arrived.
  scenario(R"({"turns":[{"steps":[{"deltas":10000,"text":"t "},{"type":"after.deltas"}]}]})");
  prompt(session, "fast");
  echoed(events, "fast", session);
  auto got = events.until("after.deltas");
  // 10000 deltas plus the closing after.deltas; the size is checked first because the loop indexes
  // up to 9999.
  ASSERT_EQ(got.size(), 10001u);
  std::string partID;
  for (std::size_t i = 0; i < 10000; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].type, "message.part.updated");
    EXPECT_EQ(text(got[i].properties.if_contains("delta")), "t ");
    const object& part = got[i].properties.at("part").as_object();
    // The text carries a running number, "t 1" at i = 0 and "t 10000" at i = 9999, so a lost,
    // repeated or swapped event shifts it. The check is fatal so that one loss does not produce
    // thousands of failures.
    ASSERT_EQ(text(part.if_contains("text")), "t " + std::to_string(i + 1));
    EXPECT_EQ(text(part.if_contains("sessionID")), session);
    // The id of the first event is the reference: all the deltas must belong to one part.
    if (i == 0) partID = text(part.if_contains("id"));
    EXPECT_EQ(text(part.if_contains("id")), partID);
  }
}

TEST_F(StandinHarnessTest, QuestionStepWaitsForItsReply) {
  start("opencode");
  const std::string session = createSession();
  EventStream events(url_, "");
  ASSERT_TRUE(events.next());
  scenario(R"({"turns":[{"steps":[
    {"question":{"questions":[{"question":"Which?","options":[{"label":"A"},{"label":"B"}]}],"tool":{"callID":"c1"}}},
    {"type":"after.reply"}]}]})");
  prompt(session, "ask me");
  echoed(events, "ask me", session);
  auto asked = events.next();
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->type, "question.asked");
  // The server makes up the id, so the replies below have to take it from the event.
  const std::string question = text(asked->properties.if_contains("id"));
  EXPECT_EQ(question.rfind("que_", 0), 0u);
  EXPECT_EQ(text(asked->properties.if_contains("sessionID")), session);
  EXPECT_TRUE(asked->properties.contains("questions"));
  EXPECT_TRUE(asked->properties.contains("tool"));

  // Until the reply, the turn stays put: an event emitted now comes next.
  ASSERT_EQ(call("POST", "/_standin/emit", "data: {\"type\":\"marker\"}\n\n").body, "1");
  // Had the turn gone on without a reply, after.reply could have come before the marker.
  EXPECT_EQ(events.next()->type, "marker");
  // A malformed answer is refused and leaves the question open; the well-formed reply right after
  // it is still accepted.
  EXPECT_EQ(call("POST", "/question/" + question + "/reply", R"({"answers":"B"})").status, 400);

  auto replied = call("POST", "/question/" + question + "/reply", R"({"answers":[["B"]]})");
  EXPECT_EQ(replied.status, 200);
  EXPECT_EQ(replied.body, "true");
  auto after = events.until("after.reply");
  // The reply is announced before the turn moves on to its next step.
  ASSERT_EQ(types(after), (std::vector<std::string>{"question.replied", "after.reply"}));
  EXPECT_EQ(text(after[0].properties.if_contains("requestID")), question);
  EXPECT_EQ(after[0].properties.at("answers").as_array().at(0).as_array().at(0).as_string(), "B");
  // An answered question is no longer known, so a second reply gets 404 and not 400.
  EXPECT_EQ(call("POST", "/question/" + question + "/reply", R"({"answers":[["B"]]})").status, 404);
}

TEST_F(StandinHarnessTest, AbortEndsTheTurnAndDropsQueuedPrompts) {
  start("opencode");
  const std::string session = createSession();
  EventStream events(url_, "");
  ASSERT_TRUE(events.next());
  // The delay of 600000 ms is ten minutes, far beyond the stream's 30-second deadline, so the test
  // can finish only if the abort cuts the delay short.
  scenario(R"({"turns":[{"steps":[{"type":"turn.started","properties":{"p":"$PROMPT"}},{"delayMs":600000},
                                   {"type":"turn.finished"}]}]})");
  prompt(session, "one");
  prompt(session, "two");  // queued behind the first
  // Only "one" is announced at this point. The user message of a queued prompt would appear when
  // its own turn begins.
  echoed(events, "one", session);
  auto started = events.next();
  ASSERT_TRUE(started);
  EXPECT_EQ(text(started->properties.if_contains("p")), "one");

  auto aborted = call("POST", "/session/" + session + "/abort");
  EXPECT_EQ(aborted.status, 200);
  EXPECT_EQ(aborted.body, "true");
  auto end = events.until("session.idle");
  // The exact list shows that turn.finished was not played and that nothing of "two" followed the
  // abort.
  ASSERT_EQ(types(end), (std::vector<std::string>{"session.error", "session.status", "session.idle"}));
  const object& error = end[0].properties.at("error").as_object();
  EXPECT_EQ(text(error.if_contains("name")), "MessageAbortedError");
  EXPECT_EQ(text(error.at("data").as_object().if_contains("message")), "The operation was aborted.");
  EXPECT_EQ(text(end[2].properties.if_contains("sessionID")), session);

  // The queued prompt was dropped; the session takes new ones.
  scenario(R"({"turns":[{"steps":[{"type":"turn.again","properties":{"p":"$PROMPT"}}]}]})");
  // The next message on the stream must be "three"; had "two" stayed in the queue, its echo would
  // come first and echoed() would fail.
  prompt(session, "three");
  echoed(events, "three", session);
  auto again = events.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type, "turn.again");
  EXPECT_EQ(text(again->properties.if_contains("p")), "three");

  // A client that goes away is noticed.
  EXPECT_EQ(call("GET", "/_standin/subscribers").body, "1");
  events.close();
  std::string subscribers;
  // The server notices a closed connection with some delay, so the count is polled: at most 500
  // waits of 20 ms, ten seconds plus the time of the calls. The string starts empty, so at least
  // one query is made.
  for (int i = 0; i < 500 && subscribers != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    subscribers = call("GET", "/_standin/subscribers").body;
  }
  EXPECT_EQ(subscribers, "0");
}

// The steps of an aborted turn: abortSteps before its session.error, lateSteps after it
// and before its idle reports; a question among them is asked and not waited for.
TEST_F(StandinHarnessTest, AnAbortedTurnsTailAndLateSteps) {
  start("opencode");
  const std::string session = createSession();
  EventStream events(url_, "");
  ASSERT_TRUE(events.next());
  // Both lists hold a step that would normally hold up the turn, a question and a permission.
  // Neither is answered here, so the turn reaches session.idle only if it does not wait for them.
  scenario(R"({"turns":[{"match":"slow","steps":[{"type":"turn.started"},{"delayMs":600000}],
    "abortSteps":[{"question":{"questions":[{"question":"Still?","options":[{"label":"yes"}]}]}},{"type":"tail.done"}],
    "lateSteps":[{"permission":{"permission":"bash"}},{"type":"late.done"}]}]})");
  prompt(session, "slow one");
  echoed(events, "slow one", session);
  ASSERT_EQ(events.next()->type, "turn.started");
  ASSERT_EQ(call("POST", "/session/" + session + "/abort").status, 200);
  auto end = events.until("session.idle");
  // The position of session.error separates the two lists: the question and tail.done come before
  // it, the permission and late.done after it, and the idle reports close the turn.
  ASSERT_EQ(types(end),
            (std::vector<std::string>{"question.asked", "tail.done", "session.error", "permission.asked",
                                      "late.done", "session.status", "session.idle"}));
  EXPECT_EQ(text(end[3].properties.if_contains("permission")), "bash");
  EXPECT_EQ(text(end[3].properties.if_contains("sessionID")), session);
  EXPECT_EQ(text(end[3].properties.if_contains("id")).rfind("per_", 0), 0u);
  // The aborted turn's question is gone with it.
  const std::string question = text(end[0].properties.if_contains("id"));
  EXPECT_EQ(call("POST", "/question/" + question + "/reply", R"({"answers":[["yes"]]})").status, 404);
  // "next" does not match "slow", so the scenario has no turn for it and the stream shows a
  // default turn, which begins with its busy status.
  prompt(session, "next");
  echoed(events, "next", session);
  EXPECT_EQ(events.next()->type, "session.status");
}

// An abort that reaches a breaksInstance turn before its busy breaks the instance: every
// prompt is then answered with the broken-instance signature of the harness, until
// POST /instance/dispose. An abort after the busy breaks nothing.
TEST_F(StandinHarnessTest, AnEarlyAbortBreaksTheInstanceUntilItIsDisposed) {
  struct Case {
    std::string harness;
    bool busyFirst;                 // the turn reports busy before the abort
    std::vector<std::string> next;  // the next prompt's events after its user message
  };
  // How an ordinary turn goes on after the user message: the busy status, then the assistant
  // message. The case that aborts after the busy expects this, since its instance stays intact.
  const std::vector<std::string> answered = {"session.status", "message.updated"};
  // The signature differs by harness: opencode reports busy, idle, session.idle and then
  // session.error, while kilo reports busy, idle and session.turn.close.
  const Case cases[] = {
      {"opencode", false, {"session.status", "session.status", "session.idle", "session.error"}},
      {"kilo", false, {"session.status", "session.status", "session.turn.close"}},
      {"opencode", true, answered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.harness + (c.busyFirst ? " busy first" : " early abort"));
    // Ends the server of the previous case, so that its broken state, scenario and log do not
    // carry over; in the first pass there is nothing to stop.
    stop();
    start(c.harness);
    const std::string session = createSession();
    EventStream events(url_, "");
    ASSERT_TRUE(events.next());
    const std::string busy =
        R"({"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}})";
    // The busy step after the ten-minute delay is there in each case but is not reached before the
    // abort; busyFirst adds another at the start. The turn matches "slow" alone, so "quick one"
    // would get a default turn from an intact instance.
    scenario(R"({"turns":[{"match":"slow","breaksInstance":true,"steps":[)" +
             (c.busyFirst ? busy + "," : "") + R"({"type":"turn.started"},{"delayMs":600000},)" + busy +
             "]}]}");
    prompt(session, "slow one");
    echoed(events, "slow one", session);
    if (c.busyFirst) {
      ASSERT_EQ(events.next()->type, "session.status");
    }
    // Waiting for turn.started makes sure that the turn is under way, and past its busy when there
    // is one, before the abort is sent.
    ASSERT_EQ(events.next()->type, "turn.started");
    ASSERT_EQ(call("POST", "/session/" + session + "/abort").status, 200);
    const std::string aborted = c.harness == "kilo" ? "session.turn.close" : "session.idle";
    ASSERT_EQ(types(events.until(aborted)),
              (std::vector<std::string>{"session.error", "session.status", aborted}));

    // Until the dispose, every prompt gets the signature (twice here).
    for (int i = 0; i < (c.busyFirst ? 1 : 2); ++i) {
      prompt(session, "quick one");
      echoed(events, "quick one", session);
      std::vector<Event> got;
      // Reads a fixed number of events rather than up to a given type, because opencode's
      // signature goes on with session.error after session.idle.
      for (std::size_t n = 0; n < c.next.size(); ++n) {
        auto event = events.next();
        ASSERT_TRUE(event);
        got.push_back(std::move(*event));
      }
      ASSERT_EQ(types(got), c.next);
      if (c.busyFirst) {
        EXPECT_EQ(text(got[1].properties.at("info").as_object().if_contains("role")), "assistant");
        // Reads the rest of the ordinary turn, of which two events were taken above.
        events.until("session.idle");
        continue;
      }
      EXPECT_EQ(text(got[0].properties.at("status").as_object().if_contains("type")), "busy");
      EXPECT_EQ(text(got[1].properties.at("status").as_object().if_contains("type")), "idle");
      // The last event tells that the turn was cut off: kilo as a reason on the turn's close,
      // opencode as an error message.
      const object& last = got.back().properties;
      EXPECT_EQ(text(last.if_contains("sessionID")), session);
      if (c.harness == "kilo") {
        EXPECT_EQ(text(last.if_contains("reason")), "interrupted");
      } else {
        EXPECT_EQ(text(last.at("error").as_object().at("data").as_object().if_contains("message")),
                  "Error: All fibers interrupted without error");
      }
    }
    // Nothing was broken in this case, so there is nothing to dispose of.
    if (c.busyFirst) continue;
    auto disposed = call("POST", "/instance/dispose");
    EXPECT_EQ(disposed.status, 200);
    EXPECT_EQ(disposed.body, "true");
    prompt(session, "quick one");
    echoed(events, "quick one", session);
    auto turn = events.until(c.harness == "kilo" ? "session.turn.close" : "session.idle");
    ASSERT_GE(turn.size(), 2u);
    // After the dispose the second event is the assistant message. In the broken signature that
    // place holds an idle status, which has no info.
    EXPECT_EQ(text(turn[1].properties.at("info").as_object().if_contains("role")), "assistant");
    auto log = base::json::parseFirst(call("GET", "/_standin/log").body);
    ASSERT_TRUE(log.ok() && log->is_array());
    int disposals = 0;
    // Each comparison adds 0 or 1. The server was started for this case, so the log holds its
    // single dispose request; unlike the /_standin control calls it is logged.
    for (const auto& entry : log->as_array())
      disposals += text(entry.as_object().if_contains("path")) == "/instance/dispose";
    EXPECT_EQ(disposals, 1);
  }
}

TEST_F(StandinHarnessTest, ExportThenImportThroughTheCommandLine) {
  start("opencode");
  const std::string session = createSession();
  {
    // The inner scope closes the stream before the commands run. Waiting for session.idle matters,
    // as the export below expects the finished turn.
    EventStream events(url_, "");
    ASSERT_TRUE(events.next());
    prompt(session, "remember me");
    events.until("session.idle");
  }
  // The stand-in stores the turn before its session.idle, as the servers do: an export
  // on the idle has it.
  CommandResult exported = cli({"export", session});
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  auto doc = base::json::parseFirst(exported.out);
  ASSERT_TRUE(doc.ok() && doc->is_object()) << exported.out;
  // A reference into doc, not a copy: the new id and directory set further down become part of the
  // document that is encoded for the import.
  object& info = doc->as_object().at("info").as_object();
  EXPECT_EQ(text(info.if_contains("id")), session);
  EXPECT_EQ(text(info.if_contains("version")), "1.18.1");
  EXPECT_EQ(text(info.if_contains("directory")), project());
  const auto& messages = doc->as_object().at("messages").as_array();
  // One user message and one assistant message, in the order they were made.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(text(messages[0].at("parts").at(0).as_object().if_contains("text")), "remember me");
  EXPECT_EQ(text(messages[1].at("parts").at(0).as_object().if_contains("text")),
            "Stand-in reply: remember me");

  // A new id makes the import create a second session beside the original, and the foreign
  // directory shows whether the import keeps the value it was given.
  info["id"] = "ses_imported";
  info["directory"] = "/somewhere/else";
  const std::string file = tmp_->path() + "/export.json";
  std::ofstream(file) << *base::json::encode(*doc);
  CommandResult imported = cli({"import", file});
  EXPECT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_EQ(imported.out, "Imported session: ses_imported\n");
  // The server was already running when the separate import process wrote the session, so it must
  // find it in the shared state directory without a restart.
  auto visible = call("GET", "/session/ses_imported");
  EXPECT_EQ(visible.status, 200);
  EXPECT_EQ(text(json(visible).if_contains("directory")), "/somewhere/else");

  std::ofstream(tmp_->path() + "/bad.json") << "{not json";
  std::ofstream(tmp_->path() + "/noid.json") << R"({"info":{"title":"x"},"messages":[]})";
  struct Case {
    std::vector<std::string> args;
    std::string errPart;
  };
  // Each failure must give exit 1 and name its cause on stderr: the session that was not found, a
  // file that is not JSON, or a document without info.id. Just a part of the message is compared.
  const Case failures[] = {
      {{"export", "ses_missing"}, "Session not found: ses_missing"},
      {{"import", tmp_->path() + "/bad.json"}, "invalid"},
      {{"import", tmp_->path() + "/noid.json"}, "info.id"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    CommandResult r = cli(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
  }
}

TEST_F(StandinHarnessTest, ScriptedResponsesAndTheRequestLog) {
  start("opencode");
  // The first rule covers three requests: 500 twice through "times":2, then 201 once. The second
  // rule closes the connection without an answer.
  ASSERT_EQ(call("POST", "/_standin/script", R"({"rules":[{"method":"POST","path":"/session","responses":[
      {"status":500,"body":"boom","times":2},{"status":201,"json":{"id":"ses_fake"}}]},
      {"method":"GET","path":"/session/ses_x","responses":[{"drop":true}]}]})")
                .status,
            204);
  std::vector<std::pair<int, std::string>> got;
  for (int i = 0; i < 3; ++i) {
    auto response = call("POST", "/session", R"({"title":"s"})");
    got.emplace_back(response.status, response.body);
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {500, "boom"}, {500, "boom"}, {201, R"({"id":"ses_fake"})"}}));
  // The fourth request goes to the server's own handler, which answers 200 instead of the scripted
  // 201.
  EXPECT_EQ(call("POST", "/session", R"({"title":"s"})").status, 200);  // the rule is used up

  // Sent through the client directly, because call() would count the dropped connection as a test
  // failure.
  base::http::Request dropped;
  dropped.url = url_ + "/session/ses_x";
  EXPECT_FALSE(base::http::Client().send(base::Context::background(), dropped).ok());

  auto log = base::json::parseFirst(call("GET", "/_standin/log").body);
  ASSERT_TRUE(log.ok() && log->is_array());
  // Four POST requests and the dropped GET make five. The dropped one is logged at index 4
  // although it got no answer, and the count also shows that the client did not send it again.
  ASSERT_EQ(log->as_array().size(), 5u);  // control requests are not logged
  const object& first = log->as_array()[0].as_object();
  EXPECT_EQ(text(first.if_contains("method")), "POST");
  EXPECT_EQ(text(first.if_contains("path")), "/session");
  EXPECT_EQ(text(first.if_contains("body")), R"({"title":"s"})");
  EXPECT_EQ(text(first.at("headers").as_object().if_contains("content-type")), "application/json");
  EXPECT_TRUE(first.contains("time"));
  EXPECT_EQ(text(log->as_array()[4].as_object().if_contains("path")), "/session/ses_x");

  // A rule without a path and responses is refused.
  EXPECT_EQ(call("POST", "/_standin/script", R"({"rules":[{"method":"GET"}]})").status, 400);
  // Reset also empties the log, and reading the log back adds nothing to it.
  ASSERT_EQ(call("POST", "/_standin/reset").status, 204);
  EXPECT_EQ(call("GET", "/_standin/log").body, "[]");
}

TEST_F(StandinHarnessTest, KiloCredentialsGuardEveryEndpoint) {
  // With these variables set the server asks for credentials, so even the session used below has
  // to be created with them.
  start("kilo", env().set("KILO_SERVER_USERNAME", "kilo").set("KILO_SERVER_PASSWORD", "pw"));
  const std::string good = "Basic a2lsbzpwdw==";  // kilo:pw
  const std::string session = createSession(good);
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  // The question id is unknown to the server, yet the answer must be 401 and not 404: credentials
  // are checked before the request is looked at further.
  const Case cases[] = {
      {"POST", "/session", R"({"title":"t"})"},
      {"GET", "/session/" + session, {}},
      {"GET", "/global/event", {}},
      {"POST", "/session/" + session + "/prompt_async", R"({"parts":[{"type":"text","text":"x"}]})"},
      {"POST", "/question/que_x/reply", R"({"answers":[]})"},
      {"POST", "/session/" + session + "/abort", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Lacking and wrong credentials must get the same status.
    EXPECT_EQ(call(c.method, c.path, c.body).status, 401);
    EXPECT_EQ(call(c.method, c.path, c.body, "Basic a2lsbzp3cm9uZw==").status, 401);  // kilo:wrong
  }
  // Shows that the refusals above came from the credentials: the same path answers 200 once they
  // are right.
  EXPECT_EQ(call("GET", "/session/" + session, {}, good).status, 200);
  EventStream events(url_, good);
  EXPECT_EQ(events.status(), 200);
  EXPECT_EQ(call("GET", "/_standin/subscribers").status, 200);  // control needs no credentials
}

}  // namespace
}  // namespace travik::testing
