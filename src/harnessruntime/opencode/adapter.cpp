// Construction, the server, version and capabilities, and the session requests of the
// opencode-family adapter. Events and Normalize live in events.cpp and normalize.cpp,
// the artifacts in artifacts.cpp.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "base/lookpath.h"
#include "base/net/json_body.h"
#include "base/net/url.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "harnessruntime/opencode/adapter_internal.h"

namespace travik::harnessruntime::opencode {
namespace {

using base::getenvString;
using base::trimSpace;

// True for whatever stands at the path, directories included. stat follows links, so a link whose
// target is gone counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Ids go into request paths through here, so that a character with a meaning in URLs, such as a
// slash, stays part of the id instead of changing the path.
std::string pathSegment(std::string_view id) { return base::http::escapePathSegment(id); }

// The three numbers of "[v]X.Y.Z" (after trimming), or false.
bool parseSemanticVersion(std::string_view text, uint64_t (&parts)[3]) {
  // Each pass takes one run of digits and, after the first two, the dot behind it. " v1.18.1"
  // gives 1, 18 and 1; "1.18" fails for want of a second dot. On failure parts may already be
  // partly filled, so it counts only when the result is true.
  text = trimSpace(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  for (int i = 0; i < 3; i++) {
    std::size_t n = 0;
    uint64_t value = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
      // Saturate instead of wrapping; such numbers only need to compare as large.
      value =
          value > UINT64_MAX / 10 - 10 ? UINT64_MAX / 2 : value * 10 + static_cast<uint64_t>(text[n] - '0');
      n++;
    }
    // No digits where a number is due, as in "1..2" or "unknown", is a failure, not a zero.
    if (n == 0) return false;
    parts[i] = value;
    text.remove_prefix(n);
    if (i < 2) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
  }
  // Text left after the third number fails the parse, so "1.18.1-beta" is no version here.
  return text.empty();
}

const std::string kJSON = "application/json";

// Answers the adapter decodes are small JSON documents; this only bounds a runaway.
constexpr std::size_t kMaxAnswerBytes = 64 << 20;

}  // namespace

// The policies are function-level statics, so the returned pointer stays valid and callers need
// not own it. Null means that the harness has no native artifacts. The two entries differ only in
// the lowest version accepted.
const NativeArtifactPolicy* nativeArtifactPolicyFor(const std::string& harnessName) {
  static const NativeArtifactPolicy kOpencode{"1.18.1", "opencode_session_json", "opencode-export-json-v1",
                                              importDirectoriesRebind};
  static const NativeArtifactPolicy kKilo{"7.3.21", "opencode_session_json", "opencode-export-json-v1",
                                          importDirectoriesRebind};
  if (harnessName == "opencode") return &kOpencode;
  if (harnessName == "kilo") return &kKilo;
  return nullptr;
}

// The variable name is built from the harness name: "kilo" gives KILO_BIN. The variable wins over
// the fixed directories, and those win over PATH. An empty result means not found.
std::string lookupBinary(const std::string& name) {
  std::string variable;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char c : name) variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  variable += "_BIN";
  // The value is returned as given, without a check that the file exists, so a wrong setting shows
  // up only when the program is run.
  if (std::string fromEnv = getenvString(variable.c_str()); !fromEnv.empty()) return fromEnv;
  const std::string home = getenvString("HOME");
  for (const std::string& path :
       {home + "/.local/bin/" + name, "/usr/local/bin/" + name, "/usr/bin/" + name}) {
    if (exists(path)) return path;
  }
  if (auto onPath = base::lookPath(name); onPath.ok()) return *onPath;
  return "";
}

bool semanticVersionAtLeast(const std::string& version, const std::string& minimum) {
  uint64_t have[3], need[3];
  if (!parseSemanticVersion(version, have) || !parseSemanticVersion(minimum, need)) return false;
  for (int i = 0; i < 3; i++) {
    if (have[i] != need[i]) return have[i] > need[i];
  }
  return true;
}

// The limit counts bytes, not characters, and the three dots come on top: with a limit of 4,
// "abcdef" becomes "abcd...".
std::string truncateBytes(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return std::string(bytes);
  std::string out(bytes.substr(0, limit));
  out += "...";
  return out;
}

// An HTTP error status is still an ok Result here, so callers must check the status themselves;
// only transport and read failures come back as errors. On success with decodeJson false the body
// isn't read and Answer's body stays as constructed.
base::Result<Answer> exchange(const Transport& transport, const base::Context& ctx,
                              const base::http::Request& request, bool decodeJson) {
  TRAVIK_TRY_ASSIGN(std::unique_ptr<base::http::BodyReader> body, transport.request(ctx, request));
  Answer answer;
  answer.status = body->status();
  const bool success = answer.status >= 200 && answer.status < 300;
  if (success && decodeJson) {
    TRAVIK_TRY_ASSIGN(answer.body, base::http::readFirstJsonValue(*body, kMaxAnswerBytes));
  } else if (!success) {
    // One byte more than the messages show is read, so that truncateBytes can tell a body that
    // fits exactly from a longer one and mark only the latter with dots.
    TRAVIK_TRY_ASSIGN(answer.body, base::http::readPrefix(*body, kErrorBodyBytes + 1));
  }
  return answer;
}

Adapter::Adapter(std::string harnessName, int port, std::shared_ptr<const Transport> transport)
    : harnessName(std::move(harnessName)), port(port), httpClient(std::move(transport)) {}

std::unique_ptr<Adapter> NewAdapter() {
  // The constructor is private and this function a friend, so make_unique couldn't call it.
  return std::unique_ptr<Adapter>(new Adapter("opencode", 4096, newClientTransport(true)));
}

std::unique_ptr<Adapter> NewKiloAdapter() {
  // kilo's server is always local: a transport of its own that never goes through a proxy.
  auto transport = std::make_shared<const BasicAuthTransport>(newClientTransport(false),
                                                              "KILO_SERVER_USERNAME", "KILO_SERVER_PASSWORD");
  std::unique_ptr<Adapter> adapter(new Adapter("kilo", 4097, std::move(transport)));
  // These are the same names the transport was given above; a change to one pair must be made to
  // the other.
  adapter->authUserEnvVar = "KILO_SERVER_USERNAME";
  adapter->authPassEnvVar = "KILO_SERVER_PASSWORD";
  return adapter;
}

// The credential variable names stay empty in an adapter made here, even when the name is "kilo".
std::unique_ptr<Adapter> Adapter::forTesting(std::string harnessName, int port,
                                             std::shared_ptr<const Transport> transport) {
  return std::unique_ptr<Adapter>(new Adapter(std::move(harnessName), port, std::move(transport)));
}

std::string Adapter::ID() const { return harnessName; }

// Empty until Start has succeeded, since the request methods build their URLs on it.
std::string Adapter::ServerURL() const { return serverURL; }

bool Adapter::nativeArtifactSupported(const std::string& v) const {
  const NativeArtifactPolicy* policy = nativeArtifactPolicyFor(harnessName);
  return policy != nullptr && semanticVersionAtLeast(v, policy->minimumHarnessVersion);
}

// Works from the cached version and runs nothing, so while that is empty export, import and cold
// restore are reported as unsupported, whatever is installed.
harnessruntime::Capabilities Adapter::Capabilities() const {
  const bool native = nativeArtifactSupported(version);
  harnessruntime::Capabilities c;
  c.SupportsServerEvents = true;
  c.SupportsNativeContinue = false;
  c.SupportsSessionExport = native;
  c.SupportsSessionImport = native;
  c.SupportsColdRestore = native;
  c.SupportsLiveReply = true;
  return c;
}

// Only a non-empty answer from a successful run is cached. Every failure yields "unknown", which
// doesn't parse as a version and so turns native artifacts off, and leaves the next call free to
// try again.
std::string Adapter::Version(const base::Context& ctx) {
  if (!version.empty()) return version;
  const std::string executable = lookupBinary(harnessName);
  if (executable.empty()) return "unknown";
  base::SpawnOptions options;
  options.argv = {executable, "--version"};
  // With no input to read, the child can't sit waiting on the caller's terminal.
  options.stdinSpec = base::StdioSpec::devNull();
  auto result = base::run(ctx, options);
  if (!result.ok() || !result->success()) return "unknown";
  const std::string_view trimmed = trimSpace(result->out);
  // An empty answer is as good as none: it is not cached, so the next call asks again.
  if (trimmed.empty()) return "unknown";
  version = std::string(trimmed);
  return version;
}

// Must succeed before any session request. With TRAVIK_SERVER_URL set it only records the address
// and contacts nothing; otherwise it runs the serve command of this program and waits for it to
// exit.
base::Status Adapter::Start(const base::Context& ctx, const std::string& path) {
  projectPath = path;
  if (std::string url = getenvString("TRAVIK_SERVER_URL"); !url.empty()) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    serverURL = url;
    return base::okStatus();
  }
  std::string self = getenvString("TRAVIK_BIN");
  // The explicit setting comes first, then the running executable, and last the bare name, which
  // leaves finding the program to the spawn.
  if (self.empty()) self = base::executablePath();
  if (self.empty()) self = "travik";
  base::SpawnOptions options;
  options.argv = {self, "harness", "serve", harnessName, "--port", std::to_string(port), "--timeout", "60"};
  options.cwd = path;
  options.stdinSpec = base::StdioSpec::devNull();
  // Both of the child's outputs go to standard error, which keeps its messages out of this
  // program's standard output.
  options.stdoutSpec = base::StdioSpec::fromFd(2);
  options.stderrSpec = base::StdioSpec::fromFd(2);
  auto child = base::Child::spawn(options);
  if (!child.ok()) return base::Error::wrap("harness serve " + harnessName, child.error());
  // The wait is for the serve command, not for the server, which outlives it. The URL is set only
  // after exit status 0, so a failed start doesn't change it.
  auto status = child->wait(ctx);
  if (!status.ok()) return base::Error::wrap("harness serve " + harnessName, status.error());
  if (*status != 0) {
    return base::Error::wrap("harness serve " + harnessName, base::Error(base::describeWaitStatus(*status)));
  }
  serverURL = "http://localhost:" + std::to_string(port);
  return base::okStatus();
}

base::Status Adapter::Stop(const base::Context&) {
  // `harness serve` leaves the server running on purpose (later runs reuse it) and
  // keeps no handle on it, so there is nothing this adapter could stop safely.
  return makeUnsupportedOperationError(harnessName, "server stop");
}

// A request that cannot even be built fails before any attempt, with the parser's own
// error (callers return it unwrapped).
static base::Status buildable(const std::string& url) {
  if (auto parsed = base::http::parseUrl(url); !parsed.ok()) return parsed.error();
  return base::okStatus();
}

// The path must start with a slash and have its ids escaped already, since it is simply appended
// to the server URL. Without a body no Content-Type is sent either.
base::Result<Answer> Adapter::post(const base::Context& ctx, const std::string& path,
                                   const std::optional<std::string>& body, bool decodeJson) {
  base::http::Request request;
  request.method = "POST";
  request.url = serverURL + path;
  if (body) {
    request.headers.set("Content-Type", kJSON);
    request.body = body;
  }
  return exchange(*httpClient, ctx, request, decodeJson);
}

// Transport, status and decoding failures carry different prefixes, so the message tells which
// stage failed. The session isn't remembered here; the caller keeps the returned reference and
// passes it to later calls.
base::Result<SessionRef> Adapter::CreateSession(const base::Context& ctx, const std::string& title) {
  base::json::Writer w;
  w.beginObject();
  w.key("title");
  w.string(title);
  w.endObject();
  TRAVIK_TRY(buildable(serverURL + "/session"));
  auto response = post(ctx, "/session", w.take(), true);
  if (!response.ok()) return base::Error::wrap("create session", response.error());
  if (response->status >= 400) {
    return base::errorf("create session returned %d body=%s", response->status,
                        truncateBytes(response->body, kErrorBodyBytes).c_str());
  }
  auto decoded = base::json::parseFirst(response->body);
  std::string id;
  if (decoded.ok()) {
    auto reader = base::json::ObjectReader::from(*decoded, "struct { ID string \"json:\\\"id\\\"\" }");
    if (!reader.ok()) return base::Error::wrap("decode session response", reader.error());
    if (auto s = reader->string("id", id); !s.ok())
      return base::Error::wrap("decode session response", s.error());
  } else {
    return base::Error::wrap("decode session response", decoded.error());
  }
  // An empty id would make later paths such as "/session//abort", so it is refused here.
  if (id.empty()) return base::Error("session response missing id");
  return SessionRef{id, {}};
}

base::Result<SessionRef> Adapter::AttachSession(const base::Context& ctx, const std::string& id) {
  TRAVIK_TRY_ASSIGN(FetchedSession fetched, fetchSession(ctx, id));
  // Returning a member isn't an implicit move, hence the explicit one. The directory fetched along
  // with it is dropped.
  return std::move(fetched.ref);
}

// Trimming serves only the emptiness test. The id is sent and compared untrimmed, so one with
// stray spaces has to match exactly.
base::Result<Adapter::FetchedSession> Adapter::fetchSession(const base::Context& ctx, const std::string& id) {
  if (trimSpace(id).empty()) return base::Error("attach session: exact session id is required");
  base::http::Request request;
  request.url = serverURL + "/session/" + pathSegment(id);
  TRAVIK_TRY(buildable(request.url));
  auto response = exchange(*httpClient, ctx, request, true);
  if (!response.ok()) return base::Error::wrap("attach session", response.error());
  // Only 200 is accepted, unlike the POST requests here, which let other success codes through.
  if (response->status != 200) {
    return base::errorf("attach exact session %s returned %d body=%s", base::quote(id).c_str(),
                        response->status, truncateBytes(response->body, kErrorBodyBytes).c_str());
  }
  FetchedSession fetched;
  // The lambda gives the early returns of the TRY macros one place to land, where every decoding
  // failure gets the same prefix.
  auto decode = [&]() -> base::Status {
    TRAVIK_TRY_ASSIGN(boost::json::value v, base::json::parseFirst(response->body));
    TRAVIK_TRY_ASSIGN(auto reader, base::json::ObjectReader::from(v, "opencode.sessionInfo"));
    TRAVIK_TRY(reader.string("id", fetched.ref.ID));
    TRAVIK_TRY(reader.string("directory", fetched.directory));
    return base::okStatus();
  };
  if (auto s = decode(); !s.ok()) return base::Error::wrap("decode attached session", s.error());
  // A server that answers with another session, or with an empty id, is refused, so the caller
  // never goes on in a session it didn't ask for.
  if (fetched.ref.ID != id) {
    return base::errorf("attach session identity mismatch: requested %s, got %s", base::quote(id).c_str(),
                        base::quote(fetched.ref.ID).c_str());
  }
  return fetched;
}

// Posts the text and returns once the server has accepted it; the reply itself comes over the
// event stream. The turn counters and the stored prompt change only after acceptance, so a failed
// call leaves them alone.
base::Status Adapter::SendPrompt(const base::Context& ctx, const SessionRef& ref, const Prompt& prompt) {
  // The model choice sticks: an empty field keeps the earlier value, each field on its own. After
  // provider "p" with model "a", a prompt naming only model "b" is sent as "p" with "b". The
  // choice is kept even if the request then fails.
  if (!prompt.ModelProviderID.empty()) modelProviderID = prompt.ModelProviderID;
  if (!prompt.ModelID.empty()) modelID = prompt.ModelID;
  base::json::Writer w;
  w.beginObject();
  w.key("parts");
  w.beginArray();
  w.beginObject();
  w.key("type");
  w.string("text");
  w.key("text");
  w.string(prompt.Text);
  w.endObject();
  w.endArray();
  // Half a selection is left out altogether, so the request then names no model.
  if (!modelProviderID.empty() && !modelID.empty()) {
    w.key("model");
    w.beginObject();
    w.key("providerID");
    // The gateway's provider is called "kilo" on the wire; the selection keeps its own name.
    w.string(modelProviderID == "kilo_gateway" ? "kilo" : modelProviderID);
    w.key("modelID");
    w.string(modelID);
    w.endObject();
  }
  w.endObject();
  const std::string path = "/session/" + pathSegment(ref.ID) + "/prompt_async";
  TRAVIK_TRY(buildable(serverURL + path));
  auto response = post(ctx, path, w.take(), false);
  if (!response.ok()) return base::Error::wrap("prompt_async", response.error());
  if (response->status >= 400) {
    return base::errorf("prompt_async returned %d body=%s", response->status,
                        truncateBytes(response->body, kErrorBodyBytes).c_str());
  }
  // A new turn is due: its events begin with this prompt's user message.
  ++view_.prompts;
  view_.busy = false;
  // Kept for Recover, which sends it again.
  lastPrompt_ = prompt;
  lastPromptRecovered_ = false;
  return base::okStatus();
}

// A question id sends the answers to the question endpoint, ignoring the text and choice and
// counting no new turn. Otherwise the reply is an ordinary prompt: text "yes" with choice "a"
// becomes "yes [choice: a]". It names no model, so the earlier choice holds, and it becomes the
// prompt that Recover would repeat.
base::Status Adapter::SendReply(const base::Context& ctx, const SessionRef& ref, const Reply& reply) {
  if (!reply.QuestionID.empty()) return sendQuestionReply(ctx, reply.QuestionID, reply.Answers);
  std::string text = reply.Text;
  if (!reply.ChoiceKey.empty()) text += " [choice: " + reply.ChoiceKey + "]";
  Prompt prompt;
  prompt.Text = std::move(text);
  return SendPrompt(ctx, ref, prompt);
}

base::Status Adapter::sendQuestionReply(const base::Context& ctx, const std::string& questionID,
                                        const std::vector<std::vector<std::string>>& answers) {
  if (trimSpace(questionID).empty()) return base::Error("question reply: empty question id");
  // Only the outer list must be non-empty; an empty inner list passes and is sent as an empty
  // array. Answers {{"a","b"},{}} give {"answers":[["a","b"],[]]}.
  if (answers.empty()) return base::Error("question reply: answers matrix is empty");
  base::json::Writer w;
  w.beginObject();
  w.key("answers");
  w.beginArray();
  for (const auto& list : answers) {
    w.beginArray();
    for (const auto& answer : list) w.string(answer);
    w.endArray();
  }
  w.endArray();
  w.endObject();
  // The writer's status is checked before its text is taken, so a body that failed to encode is
  // never sent.
  if (auto s = w.status(); !s.ok()) return base::Error::wrap("question reply: encode body", s.error());
  const std::string path = "/question/" + pathSegment(questionID) + "/reply";
  // Unlike the other requests, this one does add its own prefix to the URL parser's error.
  if (auto built = buildable(serverURL + path); !built.ok()) {
    return base::Error::wrap("question reply: build request", built.error());
  }
  auto response = post(ctx, path, w.take(), false);
  if (!response.ok()) return base::Error::wrap("question reply", response.error());
  // Redirects count as failures here, while the other POST requests draw the line at 400.
  if (response->status >= 300) {
    return base::errorf("question reply %s returned %d body=%s", questionID.c_str(), response->status,
                        truncateBytes(response->body, kErrorBodyBytes).c_str());
  }
  return base::okStatus();
}

// The turns are marked before the request goes out, so events arriving meanwhile already count as
// aborted, and the marks stay if the request fails. After three prompts the mark is 3, and a
// fourth prompt lies beyond it.
base::Status Adapter::Abort(const base::Context& ctx, const SessionRef& ref) {
  // Whatever the turns up to the latest prompt still send is an aborted turn's tail.
  abortedThrough_ = view_.prompts;
  // The flag describes the turn now being followed. If that is still an earlier one, say turn 2 of
  // 3 prompts, only the number above records the abort.
  if (view_.current == view_.prompts) view_.aborted = true;
  const std::string path = "/session/" + pathSegment(ref.ID) + "/abort";
  TRAVIK_TRY(buildable(serverURL + path));
  auto response = post(ctx, path, std::nullopt, false);
  if (!response.ok()) return base::Error::wrap("abort session", response.error());
  if (response->status >= 400) {
    return base::errorf("abort session returned %d body=%s", response->status,
                        truncateBytes(response->body, kErrorBodyBytes).c_str());
  }
  return base::okStatus();
}

}  // namespace travik::harnessruntime::opencode

namespace travik::harnessruntime::opencode {

// Disposes of the instance first and repeats the prompt only if that succeeded. The repeat goes
// through SendPrompt, so it counts as a further prompt and a new turn.
base::Status Adapter::Recover(const base::Context& ctx, const SessionRef& ref) {
  if (!view_.brokenInstance) return base::Error("recover: the instance is not broken");
  const std::string path = "/instance/dispose";
  TRAVIK_TRY(buildable(serverURL + path));
  auto response = post(ctx, path, std::nullopt, false);
  if (!response.ok()) return base::Error::wrap("dispose instance", response.error());
  if (response->status >= 400) {
    return base::errorf("dispose instance returned %d body=%s", response->status,
                        truncateBytes(response->body, kErrorBodyBytes).c_str());
  }
  // A copy, because SendPrompt assigns its argument to lastPrompt_ and would otherwise be handed a
  // reference to that same member.
  const Prompt again = lastPrompt_;
  TRAVIK_TRY(SendPrompt(ctx, ref, again));
  // Must follow SendPrompt, which resets the flag to false; set earlier, it would be lost.
  lastPromptRecovered_ = true;
  return base::okStatus();
}

}  // namespace travik::harnessruntime::opencode
