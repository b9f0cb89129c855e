// The ACP adapter's session control: the agent's process, its connection, and the
// operations of the contract. Normalize is in normalize.cpp.
#include "harnessruntime/acp/adapter.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/duration.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/version.h"
#include "runtimepath/runtimepath.h"

namespace travik::harnessruntime::acp {
namespace {

using namespace std::chrono_literals;

// Applies when neither setInitializeTimeout nor a usable environment setting gives a bound.
constexpr auto kDefaultInitializeTimeout = 60s;
// Bounds session/new and session/load. session/prompt has no such bound: its answer comes through
// a callback when the turn ends.
constexpr auto kSessionRequestBound = 60s;
// How long a prompt waits for the answer to the one before it (an aborted turn the
// agent is still winding down) before it is sent anyway.
constexpr auto kPreviousPromptWait = 5s;
// How long the reader waits for the agent's exit status once its output has ended.
constexpr auto kExitStatusWait = 1s;
// Sent in initialize and compared with the agent's answer; any other version makes Start fail.
constexpr int kProtocolVersion = 1;

// A null object, a missing key and a value that is not a string all give "", so callers can chain
// this with objectAt and test once for empty.
std::string stringAt(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return "";
  const boost::json::value* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// The result points into o's own tree and is valid only as long as that value lives. Null passes
// through, so lookups can be nested.
const boost::json::object* objectAt(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const boost::json::value* v = o->if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

// Fractions count: "1.5" gives 1500 ms. An unset variable, "abc", "10s" (trailing text), "0" and
// "-3" all fall back to the default.
std::chrono::milliseconds initializeTimeoutSetting() {
  const std::string text = base::getenvString("TRAVIK_ACP_INITIALIZE_TIMEOUT");
  if (text.empty()) return kDefaultInitializeTimeout;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // Written as !(seconds > 0) rather than seconds <= 0 so that NaN, which strtod accepts as text,
  // is refused too.
  if (end == text.c_str() || *end != '\0' || !(seconds > 0)) return kDefaultInitializeTimeout;
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// Appending keeps what earlier runs wrote, and close-on-exec keeps this descriptor itself from
// leaking into spawned programs.
base::Result<base::UniqueFd> openLog(const std::string& path) {
  base::UniqueFd log(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log) return base::osError("open", path, errno);
  return log;
}

}  // namespace

// The connection's callbacks, on the reader thread.
class Adapter::Handler final : public RpcConnection::Handler {
 public:
  explicit Handler(Adapter& adapter) : adapter_(adapter) {}
  void onNotification(std::string_view method, const boost::json::value&, const std::string& line) override {
    // The line is passed on whole for Normalize to read on the control loop's thread.
    // Notifications of any other method are dropped.
    if (method == kUpdateEvent) adapter_.feed_.post(RawEvent{std::string(kUpdateEvent), line});
  }
  void onRequest(const boost::json::value& id, std::string_view method, const boost::json::value& params,
                 const std::string& line) override {
    // No answer is sent from here for a permission request: it comes from SendReply, from Abort,
    // or at once from onPermissionRequest when no turn is open.
    if (method == kPermissionEvent) {
      adapter_.onPermissionRequest(id, params, line);
      return;
    }
    // No file system, no terminal, nothing else: the client offers none of them.
    (void)adapter_.rpc_->respondError(id, kMethodNotFound, "Method not found");
  }
  void onClosed(const base::Error& why) override { adapter_.onAgentEnded(why); }
  void onIdle() override { adapter_.feed_.flush(); }

 private:
  Adapter& adapter_;
};

// The handler only stores the reference, and no callback can come before Start creates the
// connection.
Adapter::Adapter(AgentSpec agent) : agent_(std::move(agent)), handler_(std::make_unique<Handler>(*this)) {}

Adapter::~Adapter() {
  // The reader first: it may be using the child (its exit status) and the feed.
  if (rpc_) rpc_->close();
  // Reset by hand because members are destroyed in reverse order of declaration: the mutex, the
  // permission maps and the feed would go before the connection whose callbacks use them.
  rpc_.reset();
  child_.reset();
}

// JSON-RPC id 7 becomes "acp-permission-7"; an id that is neither a string nor an integer gives
// the bare prefix. The text is only a lookup key: the original id stays in permissions_, because
// the response must carry it with its JSON type.
std::string Adapter::questionIDFor(const boost::json::value& id) {
  if (id.is_string()) return "acp-permission-" + std::string(id.get_string());
  if (id.is_int64()) return "acp-permission-" + std::to_string(id.get_int64());
  if (id.is_uint64()) return "acp-permission-" + std::to_string(id.get_uint64());
  return "acp-permission";
}

void Adapter::onPermissionRequest(const boost::json::value& id, const boost::json::value& params,
                                  const std::string& line) {
  const std::string questionID = questionIDFor(id);
  bool turnOpen = false;
  {
    std::lock_guard lock(mu_);
    // The test and the insertion below share one lock with Abort. Either the request is stored in
    // time for Abort to collect and cancel it, or it sees aborted_ and is refused here; it cannot
    // slip between the two.
    turnOpen = promptPending_ && !aborted_ && feed_.subscribed();
    if (turnOpen) {
      // Copied onto the default memory resource, so the stored id does not depend on the storage
      // of the parsed message, which ends before the reply is given.
      permissions_[questionID] = boost::json::value(id, boost::json::storage_ptr());
      const boost::json::value* options =
          params.is_object() ? params.get_object().if_contains("options") : nullptr;
      permissionOptions_[questionID] =
          options != nullptr && options->is_array()
              ? boost::json::array(options->get_array(), boost::json::storage_ptr())
              : boost::json::array{};
    }
  }
  if (!turnOpen) {
    // Asked outside a turn nobody follows: nobody can answer it.
    (void)rpc_->respond(id, boost::json::object{{"outcome", boost::json::object{{"outcome", "cancelled"}}}});
    return;
  }
  // Posted after the maps are filled, so SendReply can find the question as soon as the control
  // loop has seen the event.
  feed_.post(RawEvent{std::string(kPermissionEvent), line});
}

void Adapter::onPromptAnswer(int64_t turn, base::Result<boost::json::value> answer) {
  // No answer at all, the connection ended: onAgentEnded reports that, as the run's
  // harness failure rather than the turn's.
  const bool connectionEnded = !answer.ok() && answer.error().as<RpcError>() == nullptr;
  bool aborted = false;
  {
    std::lock_guard lock(mu_);
    // SendPrompt stops waiting for an old answer after a while. If turn 3's answer comes when
    // turnSent_ is already 4, it is dropped here, else it would clear turn 4's pending flag and
    // permissions.
    if (turn != turnSent_) return;
    if (connectionEnded) return;
    promptPending_ = false;
    aborted = aborted_;
    // The answer ends the turn, so a question still open can no longer be replied to; SendReply
    // then reports that no such request is pending.
    permissions_.clear();
    permissionOptions_.clear();
  }
  promptEnded_.notify_all();
  // Unlike the other raw events, this one is built here: {"turn": 4, "aborted": false, "result":
  // {...}}, or with "error" holding message and code in place of "result". The turn number tells
  // Normalize which prompt ended.
  boost::json::object data{{"turn", turn}, {"aborted", aborted}};
  if (answer.ok()) {
    data["result"] = *answer;
  } else {
    boost::json::object error{{"message", answer.error().text()}};
    if (const auto* rpcError = answer.error().as<RpcError>()) error["code"] = rpcError->code();
    data["error"] = std::move(error);
  }
  base::json::Writer w;
  w.value(data);
  feed_.post(RawEvent{std::string(kPromptEndEvent), w.take()});
}

// Runs on the reader thread. Pending state is cleared before the feed fails, so a SendPrompt
// waiting on the old turn wakes at once instead of sitting out its wait.
void Adapter::onAgentEnded(const base::Error& why) {
  std::string text = "acp agent " + agent_.id + ": " + why.text();
  // An agent that closed its output is likely exiting: its status tells why.
  if (child_ && why.text() == kOutputEnded) {
    // The exit can trail the closing of the pipe, so the status is polled every 10 ms up to a
    // deadline. An agent that closed its output but keeps running just leaves the status out of
    // the message.
    const auto until = std::chrono::steady_clock::now() + kExitStatusWait;
    std::optional<int> status;
    while (!(status = child_->tryWait()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    if (status) text += " (agent exited: " + base::describeWaitStatus(*status) + ")";
  }
  {
    std::lock_guard lock(mu_);
    promptPending_ = false;
  }
  promptEnded_.notify_all();
  feed_.fail(base::Error::withCause(text, why));
}

// Resolves the command and the log, spawns the agent, connects to its pipes and runs the
// initialize handshake. The session methods need the connection made here and return an error
// without it.
base::Status Adapter::Start(const base::Context& ctx, const std::string& projectPath) {
  projectPath_ = projectPath;
  std::vector<std::string> argv;
  if (commandOverride_) {
    argv = *commandOverride_;
  } else {
    TRAVIK_TRY_ASSIGN(argv, agentCommand(agent_));
  }
  // Needs a non-empty vector, so setCommand must be given at least the program. ServerURL reports
  // this value.
  executable_ = argv.front();
  // A path set by setStderrPath is used as it is; the log directory is looked up and created only
  // for the default.
  std::string logPath = stderrPath_;
  if (logPath.empty()) {
    TRAVIK_TRY_ASSIGN(const std::string logDir, runtimepath::LogDir());
    if (auto made = base::ensureDir(logDir, 0700); !made.ok()) {
      return base::Error::wrap("failed to create log directory " + logDir, made.error());
    }
    logPath = logDir + "/harness.log";
  }
  auto log = openLog(logPath);
  if (!log.ok()) return base::Error::wrap("failed to open harness log " + logPath, log.error());

  base::SpawnOptions options;
  options.argv = argv;
  options.cwd = projectPath;
  options.group = base::SpawnOptions::Group::newProcessGroup;
  options.stdinSpec = base::StdioSpec::pipe();
  options.stdoutSpec = base::StdioSpec::pipe();
  options.stderrSpec = base::StdioSpec::fromFd(log->get());
  auto child = base::Child::spawn(options);
  if (!child.ok()) return base::Error::wrap("start acp agent " + agent_.id, child.error());
  // The child is stored before the connection exists: the pipes are moved out of it, and
  // onAgentEnded reads child_ from the reader thread.
  child_.emplace(std::move(*child));
  rpc_ = std::make_unique<RpcConnection>(std::move(child_->stdinPipe()), std::move(child_->stdoutPipe()),
                                         *handler_);
  TRAVIK_TRY(rpc_->start());

  // A bound from setInitializeTimeout wins over the environment, which wins over the default.
  const auto bound = initializeTimeout_.count() > 0 ? initializeTimeout_ : initializeTimeoutSetting();
  const base::Context initCtx = base::Context::withTimeout(ctx, bound);
  boost::json::object params{
      {"protocolVersion", kProtocolVersion},
      {"clientCapabilities",
       boost::json::object{{"fs", boost::json::object{{"readTextFile", false}, {"writeTextFile", false}}},
                           {"terminal", false}}},
      {"clientInfo", boost::json::object{{"name", "travik"}, {"version", base::versionString()}}}};
  auto answer = rpc_->request(initCtx, "initialize", std::move(params));
  if (!answer.ok()) {
    // Only the derived context has ended, so the initialize bound ran out. If the caller's own
    // context ended too, the request's error is reported instead.
    const bool timedOut = !ctx.done() && initCtx.done();
    // The connection closes before the child goes, the same order as in the destructor, since the
    // reader may still be using child_.
    rpc_->close();
    child_.reset();
    if (timedOut) {
      return base::Error("acp agent " + agent_.id + " did not answer initialize within " +
                         base::formatDuration(bound));
    }
    return base::Error::wrap("initialize acp agent " + agent_.id, answer.error());
  }
  const boost::json::object* result = answer->if_object();
  const boost::json::value* version = result ? result->if_contains("protocolVersion") : nullptr;
  // Compared as a double, so 1 and 1.0 both pass. The string "1", a missing field and any other
  // number are refused.
  if (version == nullptr || !version->is_number() || version->to_number<double>() != kProtocolVersion) {
    rpc_->close();
    child_.reset();
    std::string given = "none";
    if (version != nullptr) given = base::json::encode(*version).ok() ? *base::json::encode(*version) : "?";
    return base::Error("acp agent " + agent_.id + " speaks protocol version " + given + "; travik speaks " +
                       std::to_string(kProtocolVersion));
  }
  if (const auto* caps = objectAt(result, "agentCapabilities")) {
    const boost::json::value* load = caps->if_contains("loadSession");
    // Only a JSON true turns this on. It decides both whether AttachSession works and what
    // Capabilities reports.
    loadSession_ = load != nullptr && load->is_bool() && load->get_bool();
  }
  if (std::string v = stringAt(objectAt(result, "agentInfo"), "version"); !v.empty()) version_ = v;
  return base::okStatus();
}

// Closes the connection, asks the agent to exit with SIGTERM and gives it up to 2 s. The wait's
// outcome is ignored because the child is dropped either way. A second call finds no child and
// signals nothing.
base::Status Adapter::Stop(const base::Context& ctx) {
  if (rpc_) rpc_->close();
  if (child_) {
    (void)child_->signal(SIGTERM);
    (void)child_->wait(base::Context::withTimeout(ctx, 2s));
    child_.reset();
  }
  return base::okStatus();
}

std::string Adapter::ID() const { return agent_.id; }
std::string Adapter::ServerURL() const { return executable_.empty() ? "" : "stdio:" + executable_; }
std::string Adapter::Version(const base::Context&) { return version_; }

// An empty result means there is no gap to report.
std::string Adapter::TokenUsageGap() const {
  std::lock_guard lock(mu_);
  if (usageReported_) return "";
  return "ACP agent " + agent_.id + " has not reported token usage (the protocol does not require it)";
}

harnessruntime::Capabilities Adapter::Capabilities() const {
  harnessruntime::Capabilities c;
  // Learned in the initialize handshake, so it is false until Start has succeeded.
  c.SupportsNativeContinue = loadSession_;
  c.SupportsLiveReply = true;
  return c;
}

// The title is ignored. The session works in the project directory given to Start.
base::Result<SessionRef> Adapter::CreateSession(const base::Context& ctx, const std::string&) {
  if (!rpc_) return base::Error("acp agent " + agent_.id + " is not started");
  TRAVIK_TRY_ASSIGN(
      const boost::json::value answer,
      rpc_->request(base::Context::withTimeout(ctx, kSessionRequestBound), "session/new",
                    boost::json::object{{"cwd", projectPath_}, {"mcpServers", boost::json::array{}}}));
  std::string id = stringAt(answer.if_object(), "sessionId");
  // stringAt makes a missing, non-string or empty sessionId look the same, and each is an error.
  if (id.empty()) return base::Error("session/new: the agent answered without a sessionId");
  sessionID_ = id;
  return SessionRef{id, {}};
}

// Support is checked before anything is sent. Success of the request is enough: the answer's
// content is not read, and the caller's id is returned.
base::Result<SessionRef> Adapter::AttachSession(const base::Context& ctx, const std::string& id) {
  if (!rpc_) return base::Error("acp agent " + agent_.id + " is not started");
  if (!loadSession_) return makeUnsupportedOperationError(agent_.id, "session attach");
  TRAVIK_TRY(rpc_->request(
      base::Context::withTimeout(ctx, kSessionRequestBound), "session/load",
      boost::json::object{{"sessionId", id}, {"cwd", projectPath_}, {"mcpServers", boost::json::array{}}}));
  sessionID_ = id;
  return SessionRef{id, {}};
}

base::Result<SessionArtifact> Adapter::ExportSession(const base::Context&, const SessionRef&) {
  return makeUnsupportedOperationError(agent_.id, "session export");
}

base::Result<SessionRef> Adapter::ImportSession(const base::Context&, const SessionArtifact&) {
  return makeUnsupportedOperationError(agent_.id, "session import");
}

// The session is not used to choose a feed, since the adapter has just one.
base::Status Adapter::Subscribe(const base::Context& ctx, const SessionRef&,
                                std::shared_ptr<EventSink> sink) {
  return feed_.subscribe(ctx, std::move(sink));
}

// Joins two sources: fields shared with the reader, which need the lock, and turn_ and turnEnded_,
// which belong to Normalize and have none. It must therefore run on the control loop's thread.
harnessruntime::TurnView Adapter::TurnView() const {
  harnessruntime::TurnView view;
  std::lock_guard lock(mu_);
  view.prompts = static_cast<uint64_t>(turnSent_);
  // The turn Normalize has reached, which can lag behind the number of prompts sent while events
  // are still queued.
  view.current = static_cast<uint64_t>(turn_.turn);
  // The agent has the newest prompt: ACP lets it be cancelled from then on, so an
  // interrupt need not wait for the turn's first event.
  view.busy = promptAccepted_ || turn_.seen;
  view.ended = turnEnded_;
  // Compares turn numbers because SendPrompt resets aborted_ for the next prompt. Both numbers
  // start at 0, so without the second test an adapter with no turn yet would count as aborted.
  view.aborted = abortedTurn_ == turn_.turn && turn_.turn > 0;
  return view;
}

base::Status Adapter::SendPrompt(const base::Context& ctx, const SessionRef& ref, const Prompt& prompt) {
  if (!rpc_) return base::Error("acp agent " + agent_.id + " is not started");
  int64_t turn = 0;
  {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + kPreviousPromptWait;
    // Waits in slices of 50 ms because the end of ctx does not notify promptEnded_; the loop has
    // to look at it.
    while (promptPending_ && !ctx.done() && std::chrono::steady_clock::now() < until) {
      promptEnded_.wait_for(lock, 50ms);
    }
    // The number is taken and the flags set before sending, because the answer can arrive on the
    // reader thread before call returns, and onPromptAnswer compares against them.
    turn = ++turnSent_;
    promptPending_ = true;
    promptAccepted_ = false;
    aborted_ = false;
  }
  boost::json::object params{
      {"sessionId", ref.ID},
      {"prompt", boost::json::array{boost::json::object{{"type", "text"}, {"text", prompt.Text}}}}};
  // Sent without holding mu_, which the callback locks itself.
  auto sent = rpc_->call(
      "session/prompt", std::move(params),
      [this, turn](base::Result<boost::json::value> answer) { onPromptAnswer(turn, std::move(answer)); });
  std::lock_guard lock(mu_);
  if (turnSent_ == turn) {
    if (sent.ok()) {
      promptAccepted_ = true;
    } else {
      // A prompt that never went out gets no answer, so the flag is cleared here; otherwise the
      // next SendPrompt would wait in vain and Abort would try to cancel it.
      promptPending_ = false;
    }
  }
  return sent;
}

base::Status Adapter::Abort(const base::Context&, const SessionRef& ref) {
  if (!rpc_) return base::Error("acp agent " + agent_.id + " is not started");
  std::map<std::string, boost::json::value> waiting;
  {
    std::lock_guard lock(mu_);
    // With no prompt awaiting its answer there is nothing to cancel, and this counts as success.
    if (!promptPending_) return base::okStatus();
    // promptPending_ stays true: the agent still has to answer the cancelled prompt. That answer
    // is then reported with aborted set, and the next SendPrompt waits for it.
    aborted_ = true;
    abortedTurn_ = turnSent_;
    // Taken out under the lock and answered after it is released. A SendReply that comes later no
    // longer finds these questions.
    waiting.swap(permissions_);
    permissionOptions_.clear();
  }
  // A cancelled turn's permission requests are answered "cancelled", as the protocol asks.
  for (const auto& [question, id] : waiting) {
    (void)rpc_->respond(id, boost::json::object{{"outcome", boost::json::object{{"outcome", "cancelled"}}}});
  }
  return rpc_->notify("session/cancel", boost::json::object{{"sessionId", ref.ID}});
}

base::Status Adapter::SendReply(const base::Context& ctx, const SessionRef& ref, const Reply& reply) {
  if (reply.QuestionID.empty()) {
    // Without a question id the reply is a prompt of its own and starts a new turn. Text comes
    // before ChoiceKey here, the reverse of the order used for a permission below.
    return SendPrompt(ctx, ref, Prompt{reply.Text.empty() ? reply.ChoiceKey : reply.Text, "", ""});
  }
  if (!rpc_) return base::Error("acp agent " + agent_.id + " is not started");
  std::string chosen;
  // The first answer's first entry wins, then ChoiceKey, then Text.
  if (!reply.Answers.empty() && !reply.Answers.front().empty()) chosen = reply.Answers.front().front();
  if (chosen.empty()) chosen = reply.ChoiceKey;
  if (chosen.empty()) chosen = reply.Text;
  boost::json::value id;
  boost::json::array options;
  {
    std::lock_guard lock(mu_);
    auto it = permissions_.find(reply.QuestionID);
    if (it == permissions_.end()) {
      return base::Error("no pending permission request " + base::quote(reply.QuestionID));
    }
    // Copied under the lock, since the reader can clear both maps when the prompt's answer
    // arrives.
    id = it->second;
    if (auto o = permissionOptions_.find(reply.QuestionID); o != permissionOptions_.end())
      options = o->second;
  }
  std::string optionID;
  std::string names;
  for (const boost::json::value& option : options) {
    const boost::json::object* o = option.if_object();
    const std::string oid = stringAt(o, "optionId");
    const std::string name = stringAt(o, "name");
    if (!names.empty()) names += ", ";
    names += base::quote(name.empty() ? oid : name);
    // The id must match exactly, the name without regard to ASCII case, and the first match wins.
    // With optionId "allow" and name "Allow once", a reply of "ALLOW ONCE" selects "allow". An
    // empty reply is kept from matching an option that lacks an id. The loop runs on after a match
    // to collect the names for the error.
    if (optionID.empty() && !chosen.empty() && (chosen == oid || base::equalFoldASCII(chosen, name))) {
      optionID = oid;
    }
  }
  if (optionID.empty()) {
    return base::Error("permission reply " + base::quote(chosen) + " is none of the options (" + names + ")");
  }
  // The request is forgotten only after the answer went out, so a failed send leaves the question
  // open for another reply.
  TRAVIK_TRY(rpc_->respond(
      id, boost::json::object{
              {"outcome", boost::json::object{{"outcome", "selected"}, {"optionId", optionID}}}}));
  std::lock_guard lock(mu_);
  // Erasing by key does nothing if the turn ended meanwhile and the maps were already cleared.
  permissions_.erase(reply.QuestionID);
  permissionOptions_.erase(reply.QuestionID);
  return base::okStatus();
}

// Gives null for an id that findAgent does not know; otherwise the adapter keeps its own copy of
// the spec.
std::unique_ptr<Adapter> NewAcpAdapter(const std::string& harnessID) {
  const AgentSpec* agent = findAgent(harnessID);
  if (agent == nullptr) return nullptr;
  return std::make_unique<Adapter>(*agent);
}

}  // namespace travik::harnessruntime::acp
