// The opencode-family adapter's server, version and session requests against an
// in-process stand-in server, and its pure helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/fd.h"
#include "base/files.h"
#include "base/net/http_server.h"
#include "base/net/url.h"
#include "fake_harness_server.h"
#include "harnessruntime/opencode/adapter_internal.h"

namespace travik::harnessruntime::opencode {
namespace {

using testing::Canned;
using testing::FakeHarnessServer;

const base::Context kBackground = base::Context::background();

// The temporary stream is closed at the end of its statement, so the script is fully written
// before chmod and any run. Opening truncates, which lets a test replace a script in place. A
// failed assertion here returns from this helper, not from the calling test.
void writeExecutable(const std::string& path, const std::string& script) {
  std::ofstream(path) << script;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty dir_
    // or with the real HOME.
    auto dir = base::TempDir::create("travik-adapter-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);
    // Nothing of the machine's own harness installs may leak into a test.
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::unsetenv("OPENCODE_BIN");
    ::unsetenv("KILO_BIN");
    ::unsetenv("TRAVIK_AUTH_DEBUG");
  }

  // An adapter bound to the fake server through TRAVIK_SERVER_URL.
  std::unique_ptr<Adapter> started(std::unique_ptr<Adapter> adapter,
                                   const std::string& project = "/project") {
    ::setenv("TRAVIK_SERVER_URL", (server_.url() + "//").c_str(), 1);
    // The URL must be in the environment before Start. The two slashes added to it check that
    // Start trims them. EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(adapter->Start(kBackground, project).ok());
    return adapter;
  }

  base::TempDir dir_;
  // Answers are registered under "METHOD /path" with the path unescaped, while recorded requests
  // keep the target as sent. A path with no answer gets 404 and the body "no answer". gtest builds
  // a new fixture for each test, so the recorded requests start empty.
  FakeHarnessServer server_;
};

// Input, output and reasoning are added and cache is left out: 100 + 20 + 5 = 125. Each count is
// truncated before the sum, so 12.9 and 0.5 give 12 + 0 = 12, where truncating the sum would give
// 13. Negative and non-number values add nothing, and "total" is not used as a fallback.
TEST(TokenTotalTest, CountsPositiveInputOutputAndReasoningTruncated) {
  struct Case {
    const char* tokens;
    int64_t want;
  } cases[] = {
      {R"({"input":100,"output":20,"reasoning":5,"cache":{"read":1000}})", 125},
      {R"({"input":12.9,"output":0.5})", 12},
      {R"({"input":-5,"output":0,"reasoning":"7"})", 0},
      {R"({"input":null,"output":true,"total":900})", 0},
      {R"({})", 0},
      // counts beyond int64 saturate instead of wrapping
      {R"({"input":18446744073709551615,"output":5})", INT64_MAX},
      {R"({"input":9223372036854775807,"output":9223372036854775807,"reasoning":1e30})", INT64_MAX},
  };
  for (const Case& c : cases) {
    auto v = base::json::parseStrict(c.tokens);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(TokenTotal(&v->get_object()), c.want) << c.tokens;
  }
  // A missing token object is passed as null and counts as zero.
  EXPECT_EQ(TokenTotal(nullptr), 0);
}

// The check goes by the identity of the shared cause and not by its words, so wrapping the error
// keeps it recognisable.
TEST(UnsupportedOperationErrorTest, TextTypeAndSharedCause) {
  base::Error e = makeUnsupportedOperationError("kilo", "session export");
  EXPECT_EQ(e.text(), "kilo session export: harness operation unsupported");
  ASSERT_NE(e.self<UnsupportedOperationError>(), nullptr);
  EXPECT_EQ(e.self<UnsupportedOperationError>()->Operation, "session export");
  EXPECT_TRUE(isOperationUnsupported(e));
  EXPECT_TRUE(isOperationUnsupported(base::Error::wrap("run", e)));
  // Another error with the same words is not the shared value.
  EXPECT_FALSE(isOperationUnsupported(base::Error("harness operation unsupported")));
}

TEST(NormalizedEventTest, JSONFormRoundTrips) {
  NormalizedEvent event;
  event.Seq = 7;
  event.Kind = "message_delta";
  event.Payload = boost::json::object{{"z", 1}, {"a", "<b>"}, {"n", 12.5}};
  event.CreatedAt = base::Timestamp{1700000000, 120000000, 0};
  // The encoding is deterministic: payload keys come out sorted whatever their insertion order,
  // angle brackets are escaped, and trailing zeros of the fraction are dropped, so 120000000 ns
  // becomes ".12".
  const std::string text = encodeJSON(event);
  EXPECT_EQ(text, R"({"seq":7,"kind":"message_delta","payload":{"a":"\u003cb\u003e","n":12.5,"z":1},)"
                  R"("createdAt":"2023-11-14T22:13:20.12Z"})");
  auto back = decodeNormalizedEvent(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Seq, 7);
  EXPECT_EQ(back->CreatedAt, event.CreatedAt);
  EXPECT_EQ(encodeJSON(*back), text);

  // A default event still writes all four fields, with a null payload and the year 1 as its time.
  NormalizedEvent empty;
  EXPECT_EQ(encodeJSON(empty), R"({"seq":0,"kind":"","payload":null,"createdAt":"0001-01-01T00:00:00Z"})");
}

// Parts compare as numbers, so 1.18.10 is above 1.18.9 although it sorts lower as text. Outer
// whitespace and a lowercase "v" are accepted, on the minimum too. Two-part versions, a capital
// "V", a pre-release of the minimum itself, and text that is no version on either side all give
// false.
TEST(SemanticVersionTest, Table) {
  struct Case {
    const char* version;
    const char* minimum;
    bool want;
  } cases[] = {
      {"1.18.1", "1.18.1", true},  {"v1.18.1", "1.18.1", true},      {" 1.18.1\n", "1.18.1", true},
      {"1.18.0", "1.18.1", false}, {"1.18.1-beta", "1.18.1", false}, {"unknown", "1.18.1", false},
      {"1.20.0", "1.19.9", true},  {"1.19.9", "1.20.0", false},      {"2.0.0", "1.99.99", true},
      {"1.18.10", "1.18.9", true}, {"1.18", "1.18.0", false},        {"1.18.1", "v1.18.1", true},
      {"1.18.1", "x", false},      {"V1.18.1", "1.18.1", false},     {"7.3.21", "7.3.21", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(semanticVersionAtLeast(c.version, c.minimum), c.want) << c.version << " >= " << c.minimum;
  }
}

// The limit is inclusive: 512 bytes pass unchanged, while 600 are cut to 512 with "..." added, 515
// in all. basicAuth builds a value even from two empty strings, so leaving the header out is up to
// its caller.
TEST(HelpersTest, TruncateBytesAndBasicAuth) {
  const std::string body(600, 'x');
  EXPECT_EQ(truncateBytes(body, 512), std::string(512, 'x') + "...");
  EXPECT_EQ(truncateBytes(std::string(512, 'y'), 512), std::string(512, 'y'));
  EXPECT_EQ(basicAuth("kilo", "s3cret"), "Basic a2lsbzpzM2NyZXQ=");
  EXPECT_EQ(basicAuth("", ""), "Basic Og==");
}

// In a JSON object "id" is tried first, then "sessionID", then "sessionId", and a value that is
// not a string is passed over. Failing those, the text is scanned for the first "ses_" followed by
// at least one id character, so a bare "ses_ " is skipped and ses_2 is found. An empty result
// means no id.
TEST(HelpersTest, SessionIDFromOutput) {
  struct Case {
    const char* output;
    const char* want;
  } cases[] = {
      {R"({"id":"ses_a","sessionID":"ses_b"})", "ses_a"},
      {R"({"sessionID":"ses_b","sessionId":"ses_c"})", "ses_b"},
      {R"({"id":7,"sessionId":"ses_c"})", "ses_c"},
      {R"({"id":""})", ""},
      {"Imported session: ses_Ab9_-x\nand ses_second", "ses_Ab9_-x"},
      {R"({"other":"ses_inside"})", "ses_inside"},
      {"ses_ alone, then ses_2", "ses_2"},
      {"nothing here", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sessionIDFromOutput(c.output), c.want) << c.output;
}

// The sources are added from weakest to strongest, each while the earlier ones are still in place,
// so every new answer proves precedence: PATH, then .local/bin under HOME, then the variable. An
// empty string means not found.
TEST_F(AdapterTest, LookupBinaryOrder) {
  EXPECT_EQ(lookupBinary("opencode"), "");
  const std::string pathDir = dir_.path() + "/path";
  ASSERT_TRUE(base::ensureDir(pathDir).ok());
  writeExecutable(pathDir + "/opencode", "#!/bin/sh\n");
  ::setenv("PATH", (pathDir + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(lookupBinary("opencode"), pathDir + "/opencode");
  ASSERT_TRUE(base::ensureDir(dir_.path() + "/.local/bin").ok());
  // No execute bit is set on this file, yet it wins over the executable on PATH: in this directory
  // existence is enough.
  std::ofstream(dir_.path() + "/.local/bin/opencode") << "not even executable";
  EXPECT_EQ(lookupBinary("opencode"), dir_.path() + "/.local/bin/opencode");
  ::setenv("OPENCODE_BIN", "/nowhere/opencode", 1);
  // The variable's path is returned as given, though nothing exists there. It applies to opencode
  // alone, so the kilo lookup below still finds nothing.
  EXPECT_EQ(lookupBinary("opencode"), "/nowhere/opencode");
  EXPECT_EQ(lookupBinary("kilo"), "");
}

TEST_F(AdapterTest, VersionCapabilitiesAndLateInstall) {
  auto adapter = NewAdapter();
  EXPECT_EQ(adapter->ID(), "opencode");
  // "unknown" is not kept, which is why the same adapter can find a later install. Capabilities
  // follow the version: the session operations stay off until a new enough one is known.
  EXPECT_EQ(adapter->Version(kBackground), "unknown");
  Capabilities before = adapter->Capabilities();
  EXPECT_TRUE(before.SupportsServerEvents);
  EXPECT_TRUE(before.SupportsLiveReply);
  EXPECT_FALSE(before.SupportsNativeContinue);
  EXPECT_FALSE(before.SupportsSessionExport || before.SupportsSessionImport || before.SupportsColdRestore);

  // Installed afterwards: the next call finds it, and the answer is then kept.
  ASSERT_TRUE(base::ensureDir(dir_.path() + "/.local/bin").ok());
  const std::string bin = dir_.path() + "/.local/bin/opencode";
  writeExecutable(bin, "#!/bin/sh\necho '  v1.18.1 '\n");
  EXPECT_EQ(adapter->Version(kBackground), "v1.18.1");
  Capabilities after = adapter->Capabilities();
  EXPECT_TRUE(after.SupportsSessionExport && after.SupportsSessionImport && after.SupportsColdRestore);
  // The file now reports 9.9.9, but the adapter keeps the first version it read. That answer was
  // trimmed of whitespace, with its "v" left on.
  writeExecutable(bin, "#!/bin/sh\necho 9.9.9\n");
  EXPECT_EQ(adapter->Version(kBackground), "v1.18.1");

  // A failing or old harness.
  auto kilo = NewKiloAdapter();
  ::setenv("KILO_BIN", bin.c_str(), 1);
  writeExecutable(bin, "#!/bin/sh\necho 7.3.20\n");
  EXPECT_EQ(kilo->Version(kBackground), "7.3.20");
  EXPECT_FALSE(kilo->Capabilities().SupportsSessionExport);
  // A new adapter is needed because the one above already holds 7.3.20. The script prints a
  // version and then exits with 3, and the exit status makes that output count for nothing.
  auto failing = NewKiloAdapter();
  writeExecutable(bin, "#!/bin/sh\necho 7.4.0; exit 3\n");
  EXPECT_EQ(failing->Version(kBackground), "unknown");
}

TEST_F(AdapterTest, StartWithServerURLAndThroughHarnessServe) {
  auto adapter = NewAdapter();
  EXPECT_EQ(adapter->ServerURL(), "");
  ::setenv("TRAVIK_SERVER_URL", "http://127.0.0.1:9///", 1);
  ::setenv("TRAVIK_BIN", "/nonexistent/travik", 1);
  // TRAVIK_BIN names a missing program, so Start could not succeed here by running it: a given URL
  // is taken as it is, less its trailing slashes.
  ASSERT_TRUE(adapter->Start(kBackground, dir_.path()).ok());
  EXPECT_EQ(adapter->ServerURL(), "http://127.0.0.1:9");

  // Without it, `travik harness serve` is run in the project directory and waited for.
  ::unsetenv("TRAVIK_SERVER_URL");
  const std::string fake = dir_.path() + "/travik";
  const std::string record = dir_.path() + "/args";
  // The script records its working directory and arguments, so the test can check both where it
  // ran and how. FAKE_EXIT lets the same script succeed by default and fail later.
  writeExecutable(fake,
                  "#!/bin/sh\necho \"$PWD $*\" > " + record + "\necho serving >&2\nexit ${FAKE_EXIT:-0}\n");
  ::setenv("TRAVIK_BIN", fake.c_str(), 1);
  const std::string project = dir_.path() + "/project";
  ASSERT_TRUE(base::ensureDir(project).ok());
  auto kilo = NewKiloAdapter();
  ASSERT_TRUE(kilo->Start(kBackground, project).ok());
  // The URL is built from the port handed to the command, 4097 for kilo and 4096 for opencode, not
  // read from the command's output.
  EXPECT_EQ(kilo->ServerURL(), "http://localhost:4097");
  EXPECT_EQ(*base::readFile(record), project + " harness serve kilo --port 4097 --timeout 60\n");

  ::setenv("FAKE_EXIT", "3", 1);
  auto failing = NewAdapter();
  base::Status s = failing->Start(kBackground, project);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "harness serve opencode: exit status 3");
  // A failed start leaves no URL behind, although the record below shows that the command did run.
  EXPECT_EQ(failing->ServerURL(), "");
  EXPECT_EQ(*base::readFile(record), project + " harness serve opencode --port 4096 --timeout 60\n");
}

// Both 200 and 201 are accepted, but an id that is empty or absent fails even then. For "not json"
// the decoder takes the "n" as the start of null and stops at the "o". An error body of 600 bytes
// is quoted as its first 512 and "...".
TEST_F(AdapterTest, CreateSession) {
  struct Case {
    Canned answer;
    std::string want;  // the id, or the error text
    bool ok;
  } cases[] = {
      {{201, R"({"id":"ses_1","title":"t"})"}, "ses_1", true},
      {{200, R"({"id":""})"}, "session response missing id", false},
      {{200, R"({"title":"no id"})"}, "session response missing id", false},
      {{200, "not json"},
       "decode session response: invalid character 'o' in literal null (expecting 'u')",
       false},
      {{500, std::string(600, 'e')},
       "create session returned 500 body=" + std::string(512, 'e') + "...",
       false},
  };
  for (const Case& c : cases) {
    // A server per case keeps the request count below at exactly one, and the adapter is made anew
    // because it takes its URL in Start.
    FakeHarnessServer server;
    server.answer("POST /session", c.answer);
    ::setenv("TRAVIK_SERVER_URL", server.url().c_str(), 1);
    auto adapter = NewAdapter();
    ASSERT_TRUE(adapter->Start(kBackground, "/p").ok());
    auto ref = adapter->CreateSession(kBackground, "Fix the <bug>");
    if (c.ok) {
      ASSERT_TRUE(ref.ok()) << ref.error().text();
      EXPECT_EQ(ref->ID, c.want);
      EXPECT_TRUE(ref->Extra.empty());
    } else {
      ASSERT_FALSE(ref.ok());
      EXPECT_EQ(ref.error().text(), c.want);
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"title":"Fix the \u003cbug\u003e"})");
    EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
  }
}

// A harness server that sends a whole answer and then holds the connection open: the
// adapter reads what it needs and does not wait for the rest.
TEST_F(AdapterTest, AnswersAreReadOnlyAsFarAsNeeded) {
  auto server = base::http::Server::create({});
  ASSERT_TRUE(server.ok());
  // The handlers run after this lambda has returned, so status and body are captured by value. The
  // flush sends the body out before the 60 second hold, which is longer than the 10 second
  // deadline of the calls.
  auto stalling = [](int status, std::string body) {
    return [status, body](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      w.writeHeader(status);
      (void)w.write(body);
      (void)w.flush();
      r.context.sleepFor(std::chrono::seconds(60));  // until the client goes away
    };
  };
  (*server)->route("/session", stalling(200, R"({"id":"ses_S"} {"more":)"));
  (*server)->route("/session/ses_S", stalling(200, R"({"id":"ses_S","directory":"/p"})"));
  (*server)->route("/session/ses_S/abort", stalling(200, "true"));
  (*server)->route("/session/ses_S/prompt_async", stalling(500, std::string(600, 'e')));
  ASSERT_TRUE((*server)->start().ok());
  ::setenv("TRAVIK_SERVER_URL", ("http://127.0.0.1:" + std::to_string((*server)->port())).c_str(), 1);
  auto adapter = NewAdapter();
  ASSERT_TRUE(adapter->Start(kBackground, "/p").ok());

  // Were the whole bodies awaited, every call would fail at this deadline.
  const base::Context ctx = base::Context::withTimeout(kBackground, std::chrono::seconds(10));
  // The body holds one whole object and the start of a second. Decoding stops after the first
  // value, so the unfinished rest neither delays nor fails the call.
  auto created = adapter->CreateSession(ctx, "t");
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_EQ(created->ID, "ses_S");
  auto attached = adapter->AttachSession(ctx, "ses_S");
  ASSERT_TRUE(attached.ok()) << attached.error().text();
  auto aborted = adapter->Abort(ctx, SessionRef{"ses_S", {}});
  EXPECT_TRUE(aborted.ok()) << aborted.error().text();
  Prompt prompt;
  prompt.Text = "hi";
  // The server sends 600 bytes of the error body and then stalls. The message quotes 512 of them,
  // so it can be made without waiting for the body to end.
  auto refused = adapter->SendPrompt(ctx, SessionRef{"ses_S", {}}, prompt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "prompt_async returned 500 body=" + std::string(512, 'e') + "...");
  (void)(*server)->shutdown(std::chrono::seconds(1));
}

TEST_F(AdapterTest, CreateSessionUnreachableWrapsTheTransportError) {
  ::setenv("TRAVIK_SERVER_URL", "http://127.0.0.1:1", 1);
  auto adapter = NewAdapter();
  ASSERT_TRUE(adapter->Start(kBackground, "/p").ok());
  auto ref = adapter->CreateSession(kBackground, "t");
  ASSERT_FALSE(ref.ok());
  // Just the start of the message is compared, since what follows "dial tcp" depends on how the
  // platform words the refused connection.
  EXPECT_TRUE(ref.error().text().starts_with("create session: Post \"http://127.0.0.1:1/session\": dial tcp"))
      << ref.error().text();
}

TEST_F(AdapterTest, AttachSession) {
  auto adapter = started(NewAdapter());
  auto blank = adapter->AttachSession(kBackground, " \t");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().text(), "attach session: exact session id is required");
  // A blank id is refused before any request is sent.
  EXPECT_TRUE(server_.requests().empty());

  server_.answer("GET /session/ses_A", {200, R"({"id":"ses_A","directory":"/project"})"});
  auto ref = adapter->AttachSession(kBackground, "ses_A");
  ASSERT_TRUE(ref.ok()) << ref.error().text();
  EXPECT_EQ(ref->ID, "ses_A");

  // The id in the answer must equal the requested one byte for byte, so a difference in case alone
  // is a mismatch.
  server_.answer("GET /session/ses_B", {200, R"({"id":"SES_B","directory":"/project"})"});
  auto other = adapter->AttachSession(kBackground, "ses_B");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), "attach session identity mismatch: requested \"ses_B\", got \"SES_B\"");

  // Attaching accepts 200 but not 201, unlike creating a session, even when the body carries the
  // right id.
  server_.answer("GET /session/ses_C", {201, R"({"id":"ses_C"})"});
  auto created = adapter->AttachSession(kBackground, "ses_C");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text(), "attach exact session \"ses_C\" returned 201 body={\"id\":\"ses_C\"}");

  // An id is one path segment, whatever it holds.
  auto odd = adapter->AttachSession(kBackground, "a/b?c d,e;f");
  ASSERT_FALSE(odd.ok());
  // Left unescaped, the slash would split the id into two segments and the question mark would
  // begin a query. The error text below quotes the id unescaped.
  EXPECT_EQ(server_.requests().back().target, "/session/a%2Fb%3Fc%20d%2Ce%3Bf");
  EXPECT_EQ(odd.error().text(), "attach exact session \"a/b?c d,e;f\" returned 404 body=no answer");
}

TEST_F(AdapterTest, PromptBodiesAndTheStickyModel) {
  auto adapter = started(NewAdapter());
  server_.answer("POST /session/ses_1/prompt_async", {204, ""});
  const SessionRef ref{"ses_1", {}};
  // The steps share one adapter and depend on their order, because the model choice carries over.
  // A provider without any model sends no model field. "kilo_gateway" is sent as "kilo". Empty
  // fields repeat the last choice, and a new provider alone keeps the earlier model, giving openai
  // with m-1.
  struct Step {
    Prompt prompt;
    std::string body;
  } steps[] = {
      {{"only a provider", "anthropic", ""}, R"({"parts":[{"type":"text","text":"only a provider"}]})"},
      {{"gateway", "kilo_gateway", "m-1"},
       R"({"parts":[{"type":"text","text":"gateway"}],"model":{"providerID":"kilo","modelID":"m-1"}})"},
      {{"again", "", ""},
       R"({"parts":[{"type":"text","text":"again"}],"model":{"providerID":"kilo","modelID":"m-1"}})"},
      {{"switch", "openai", ""},
       R"({"parts":[{"type":"text","text":"switch"}],"model":{"providerID":"openai","modelID":"m-1"}})"},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(adapter->SendPrompt(kBackground, ref, s.prompt).ok()) << s.prompt.Text;
    EXPECT_EQ(server_.requests().back().body, s.body);
    EXPECT_EQ(server_.requests().back().target, "/session/ses_1/prompt_async");
  }

  // A reply without a question id is a prompt made of the text and the choice.
  ASSERT_TRUE(adapter->SendReply(kBackground, ref, Reply{"r1", "", "b", 0, "", {}}).ok());
  // The reply's text is empty, so the choice suffix keeps its leading space. The remembered model
  // goes with replies sent this way too.
  EXPECT_EQ(
      server_.requests().back().body,
      R"({"parts":[{"type":"text","text":" [choice: b]"}],"model":{"providerID":"openai","modelID":"m-1"}})");

  server_.answer("POST /session/ses_1/prompt_async", {400, "bad prompt"});
  base::Status failed = adapter->SendPrompt(kBackground, ref, {"x", "", ""});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "prompt_async returned 400 body=bad prompt");
}

TEST_F(AdapterTest, QuestionRepliesAndAbort) {
  auto adapter = started(NewAdapter());
  const SessionRef ref{"ses_1", {}};
  // A question id of spaces is an error, while an entirely empty one turns the reply into a
  // prompt. An id without answers is refused as well, and neither case reaches the server.
  struct Case {
    Reply reply;
    std::string error;  // empty: success
  } refused[] = {
      {Reply{"r", "text", "", 0, "  ", {{"a"}}}, "question reply: empty question id"},
      {Reply{"r", "text", "", 0, "que_1", {}}, "question reply: answers matrix is empty"},
  };
  for (const Case& c : refused) {
    base::Status s = adapter->SendReply(kBackground, ref, c.reply);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
  }
  EXPECT_TRUE(server_.requests().empty());

  server_.answer("POST /question/que 1/reply", {200, "true"});
  ASSERT_TRUE(
      adapter->SendReply(kBackground, ref, Reply{"r", "ignored", "k", 3, "que 1", {{"Yes", "No"}, {}}}).ok());
  // With a question id the reply's text and choice are dropped and just the answers matrix is
  // sent. An empty row stays as [], so the rows keep their positions.
  EXPECT_EQ(server_.requests().back().target, "/question/que%201/reply");
  EXPECT_EQ(server_.requests().back().body, R"({"answers":[["Yes","No"],[]]})");

  // Statuses from 300 up are failures here, and the message names the question.
  server_.answer("POST /question/que_2/reply", {300, "moved"});
  base::Status s = adapter->SendReply(kBackground, ref, Reply{"r", "", "", 0, "que_2", {{"a"}}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "question reply que_2 returned 300 body=moved");

  server_.answer("POST /session/ses_1/abort", {200, "true"});
  ASSERT_TRUE(adapter->Abort(kBackground, ref).ok());
  EXPECT_EQ(server_.requests().back().method, "POST");
  // Abort posts no body, and so no Content-Type either.
  EXPECT_EQ(server_.requests().back().body, "");
  EXPECT_FALSE(server_.requests().back().headers.has("Content-Type"));
  server_.answer("POST /session/ses_1/abort", {500, "busy"});
  base::Status aborted = adapter->Abort(kBackground, ref);
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().text(), "abort session returned 500 body=busy");
}

TEST_F(AdapterTest, KiloSendsBasicAuthenticationAndNeverThePassword) {
  ::setenv("KILO_SERVER_USERNAME", "kilo", 1);
  ::setenv("KILO_SERVER_PASSWORD", "hunter2-secret", 1);
  ::setenv("TRAVIK_AUTH_DEBUG", "1", 1);
  auto adapter = started(NewKiloAdapter());
  server_.answer("POST /session/ses_1/abort", {200, "true"});

  // Standard error goes to a file for the length of the request.
  const std::string errPath = dir_.path() + "/stderr";
  // Descriptor 2 is duplicated first so it can be put back. The file's own descriptor closes with
  // the block, while descriptor 2 keeps the file open.
  const int saved = ::dup(2);
  {
    base::UniqueFd file(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ::dup2(file.get(), 2);
  }
  // The result is checked after standard error is restored: an assertion that returned before that
  // would leave the output of later tests going to the file.
  base::Status s = adapter->Abort(kBackground, SessionRef{"ses_1", {}});
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(server_.requests().back().headers.get("Authorization"), basicAuth("kilo", "hunter2-secret"));
  const std::string err = *base::readFile(errPath);
  // The whole debug line is compared: it names the variables, the user and the URL, and gives the
  // password as its length, 14, alone.
  EXPECT_EQ(err,
            "auth debug: envVars=KILO_SERVER_USERNAME/KILO_SERVER_PASSWORD user=\"kilo\" passLen=14 url=" +
                server_.url() + "/session/ses_1/abort\n");
  EXPECT_EQ(err.find("hunter2"), std::string::npos);

  // No credentials: no header. A request that has one keeps it.
  ::unsetenv("KILO_SERVER_USERNAME");
  ::unsetenv("KILO_SERVER_PASSWORD");
  ::unsetenv("TRAVIK_AUTH_DEBUG");
  // The same started adapter now sends no header, so the credentials are looked up for each
  // request and not fixed at construction or Start.
  ASSERT_TRUE(adapter->Abort(kBackground, SessionRef{"ses_1", {}}).ok());
  EXPECT_FALSE(server_.requests().back().headers.has("Authorization"));
  ::setenv("KILO_SERVER_PASSWORD", "pw", 1);
  BasicAuthTransport transport(nullptr, "KILO_SERVER_USERNAME", "KILO_SERVER_PASSWORD");
  base::http::Request own;
  own.headers.set("Authorization", "Bearer x");
  EXPECT_EQ(transport.RoundTrip(own).headers.get("Authorization"), "Bearer x");
  base::http::Request plain;
  // A password without a user name still produces a header, with an empty user part. The caller's
  // request is left unchanged, as the check on plain shows.
  EXPECT_EQ(transport.RoundTrip(plain).headers.get("Authorization"), basicAuth("", "pw"));
  EXPECT_FALSE(plain.headers.has("Authorization"));
}

TEST_F(AdapterTest, RequestsThatCannotBeBuiltFailUnwrappedBeforeAnyAttempt) {
  auto adapter = NewAdapter();  // never started: no server URL
  // With no server URL the request URL is the bare path, which does not parse. The expected text
  // is taken from parseUrl itself, so the test does not depend on its wording. Session creation
  // and prompts pass that error on without the "create session: " prefix that a transport error
  // gets.
  const std::string parseError = base::http::parseUrl("/session").error().text();
  auto created = adapter->CreateSession(kBackground, "t");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text(), parseError);
  base::Status prompt = adapter->SendPrompt(kBackground, SessionRef{"s", {}}, Prompt{"x", "", ""});
  ASSERT_FALSE(prompt.ok());
  EXPECT_EQ(prompt.error().text(), base::http::parseUrl("/session/s/prompt_async").error().text());
  // Question replies differ: the same kind of parse error gets a prefix naming the step.
  base::Status reply =
      adapter->SendReply(kBackground, SessionRef{"s", {}}, Reply{"r", "", "", 0, "q", {{"a"}}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text(),
            "question reply: build request: " + base::http::parseUrl("/question/q/reply").error().text());
}

TEST_F(AdapterTest, EventDataMustBeOneJSONObject) {
  auto adapter = NewAdapter();
  // Two objects joined by a newline are an error, although the first would be valid alone. Such
  // data is also not terminal, even though its first object has the type session.error that ends a
  // stream when it stands alone.
  const std::string joined = "{\"type\":\"session.error\",\"properties\":{}}\n{\"more\":1}";
  auto normalized = adapter->Normalize(RawEvent{"", joined});
  ASSERT_FALSE(normalized.ok());
  EXPECT_TRUE(
      normalized.error().text().starts_with("unmarshal event: invalid character '{' after top-level value"))
      << normalized.error().text();
  EXPECT_FALSE(isTerminalEvent("", joined));
  EXPECT_TRUE(isTerminalEvent("", "{\"type\":\"session.error\"}"));
}

// Stop returns the shared unsupported error and changes nothing: the adapter keeps its URL, here
// the server's own without the slashes that started() added.
TEST_F(AdapterTest, StopIsRefusedAndLeavesTheServerRunning) {
  auto adapter = started(NewAdapter());
  base::Status s = adapter->Stop(kBackground);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(isOperationUnsupported(s.error()));
  EXPECT_EQ(adapter->ServerURL(), server_.url());
}

}  // namespace
}  // namespace travik::harnessruntime::opencode
