// The Adapter for agents that speak the Agent Client Protocol (version 1): JSON-RPC 2.0,
// one message per line, over the agent's standard input and output.
//
// Start spawns the agent (agents.h says which) in a process group of its own, the
// project as its working directory and its standard error appended to harness.log, and
// initializes it, offering no file system and no terminal (the agent works in the
// sandbox with its own tools); the agent must answer within the initialize bound (60 s,
// TRAVIK_ACP_INITIALIZE_TIMEOUT in seconds). CreateSession is session/new,
// AttachSession session/load (when the agent offers loadSession), SendPrompt sends
// session/prompt and returns at once: the turn's output arrives on the run's one
// subscription (Subscribe) as session/update notifications, the agent's permission
// requests, and last the prompt's answer, whose stopReason ends the turn. Abort is session/cancel (pending
// permission requests are answered "cancelled"). Normalize (normalize.cpp) maps all of
// these onto the program's event kinds. Export and import are unsupported.
//
// The agent's own requests: session/request_permission becomes the run's question and
// is answered by SendReply; every other method (fs/*, terminal/*, unknown ones) is
// answered with JSON-RPC "method not found". A misbehaving agent (a line over 4 MiB,
// output that is not JSON-RPC, the end of its output or its exit) ends the connection:
// the subscription's sink gets the error and the run takes its harness-crashed path.
//
// Threads: the run's control loop calls every method; Normalize's state belongs to it.
// The connection's reader thread only answers the agent and feeds the subscription
// (feed.h). The destructor stops the reader and kills the agent's process group.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/process.h"
#include "harnessruntime/acp/agents.h"
#include "harnessruntime/acp/feed.h"
#include "harnessruntime/acp/rpc.h"
#include "harnessruntime/harnessruntime.h"

namespace travik::harnessruntime::acp {

// Raw event types the adapter produces (RawEvent::Type); Data is the agent's line.
inline constexpr std::string_view kUpdateEvent = "session/update";
inline constexpr std::string_view kPermissionEvent = "session/request_permission";
inline constexpr std::string_view kPromptEndEvent = "session/prompt";

// Normalize's state: the turn's message and parts, tools seen, token ledger.
struct TurnState {
  int64_t turn = 0;
  std::string messageID;
  std::string partID;    // the text or thought part being streamed
  std::string partType;  // "text" or "reasoning"
  int64_t parts = 0;
  std::string text;  // of the latest text part: the turn's final text
  std::map<std::string, std::pair<std::string, std::string>> tools;  // id -> (title, kind)
  std::set<std::string> toolsDone;
  std::map<std::string, boost::json::value> toolInputs;  // id -> the latest rawInput
  int64_t stepTokens = 0;                                // sum of the turn's per-call usage reports
  int64_t countedTokens = 0;                             // reported as tokensConsumed so far
  bool usageSeen = false;
  bool seen = false;  // some event of the turn was normalised
};

class Adapter : public harnessruntime::Adapter {
 public:
  explicit Adapter(AgentSpec agent);
  ~Adapter() override;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  base::Status Abort(const base::Context& ctx, const SessionRef& ref) override;
  base::Result<SessionRef> AttachSession(const base::Context& ctx, const std::string& id) override;
  harnessruntime::Capabilities Capabilities() const override;
  base::Result<SessionRef> CreateSession(const base::Context& ctx, const std::string& title) override;
  base::Result<SessionArtifact> ExportSession(const base::Context& ctx, const SessionRef& ref) override;
  std::string ID() const override;
  base::Result<SessionRef> ImportSession(const base::Context& ctx, const SessionArtifact& artifact) override;
  base::Result<std::vector<NormalizedEvent>> Normalize(const RawEvent& raw) override;
  base::Status SendPrompt(const base::Context& ctx, const SessionRef& ref, const Prompt& prompt) override;
  base::Status SendReply(const base::Context& ctx, const SessionRef& ref, const Reply& reply) override;
  std::string ServerURL() const override;
  base::Status Start(const base::Context& ctx, const std::string& projectPath) override;
  base::Status Stop(const base::Context& ctx) override;
  std::string Version(const base::Context& ctx) override;
  std::string TokenUsageGap() const override;
  base::Status Subscribe(const base::Context& ctx, const SessionRef& ref,
                         std::shared_ptr<EventSink> sink) override;
  harnessruntime::TurnView TurnView() const override;

  // For tests: the initialize bound (else the setting, else 60 s), the agent's argument
  // vector (else agents.h), and where its standard error goes (else harness.log).
  void setInitializeTimeout(std::chrono::milliseconds timeout) { initializeTimeout_ = timeout; }
  void setCommand(std::vector<std::string> argv) { commandOverride_ = std::move(argv); }
  void setStderrPath(std::string path) { stderrPath_ = std::move(path); }
  // The question id a permission request of JSON-RPC id `id` becomes.
  static std::string questionIDFor(const boost::json::value& id);

 private:
  class Handler;
  friend class Handler;

  void onPermissionRequest(const boost::json::value& id, const boost::json::value& params,
                           const std::string& line);
  void onPromptAnswer(int64_t turn, base::Result<boost::json::value> answer);
  void onAgentEnded(const base::Error& why);
  std::vector<NormalizedEvent> normalizeUpdate(const boost::json::object& params,
                                               const boost::json::value& raw);
  std::vector<NormalizedEvent> normalizePermission(const boost::json::object& message);
  std::vector<NormalizedEvent> normalizePromptEnd(const boost::json::object& message);
  std::vector<NormalizedEvent> creditUsage(const boost::json::object* usage, bool turnTotal);
  // Normalize's turn: `turn` from now on, with nothing of it seen yet.
  void beginTurn(int64_t turn);

  const AgentSpec agent_;
  std::optional<std::vector<std::string>> commandOverride_;
  std::string stderrPath_;
  std::chrono::milliseconds initializeTimeout_{0};
  std::string projectPath_;
  std::string executable_;
  std::unique_ptr<Handler> handler_;
  std::optional<base::Child> child_;
  std::unique_ptr<RpcConnection> rpc_;
  TurnFeed feed_;
  bool loadSession_ = false;
  std::string version_ = "unknown";
  std::string sessionID_;

  // Shared with the reader. guarded by mu_
  mutable std::mutex mu_;
  std::condition_variable promptEnded_;
  int64_t turnSent_ = 0;                                         // the turn of the newest session/prompt
  bool promptPending_ = false;                                   // its answer has not come yet
  bool aborted_ = false;                                         // the pending prompt was cancelled by Abort
  bool promptAccepted_ = false;                                  // the newest prompt went out to the agent
  int64_t abortedTurn_ = 0;                                      // the last turn Abort was called in
  std::map<std::string, boost::json::value> permissions_;        // question id -> JSON-RPC id
  std::map<std::string, boost::json::array> permissionOptions_;  // question id -> options
  bool usageReported_ = false;

  // Normalize's own (the control loop's thread): the turn its events belong to, which
  // follows the prompts' answers in stream order, and whether that turn has ended.
  TurnState turn_;
  bool turnEnded_ = false;
};

std::unique_ptr<Adapter> NewAcpAdapter(const std::string& harnessID);

}  // namespace travik::harnessruntime::acp
