// The Adapter for harness servers of the opencode family: one type serves opencode and
// kilo, which differ only in name, port, authentication and artifact policy.
//
// Sessions, prompts, replies and aborts are HTTP requests to the harness server; the
// output arrives on its global server-sent event stream (Events), which Normalize turns
// into normalised events, keeping per-message roles and token ledgers so that every
// token is counted once. Artifacts are the harness's own `export` / `import` commands.
//
// Settings read from the environment: TRAVIK_SERVER_URL (use a running server),
// TRAVIK_BIN (this program, for `harness serve`), OPENCODE_BIN / KILO_BIN (the harness
// executable), KILO_SERVER_USERNAME / KILO_SERVER_PASSWORD (kilo's Basic
// authentication), TRAVIK_AUTH_DEBUG.
//
// This header is the adapter's contract with the run proxy; the helpers its sources
// share (and its tests drive) are in adapter_internal.h.
//
// Threads: one run's control loop calls every method; Normalize mutates the adapter's
// state without locks. Each Events() subscription has a reader thread of its own that
// only reads and sends; the destructor stops and joins readers still running.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "harnessruntime/final_text.h"
#include "harnessruntime/harnessruntime.h"

namespace travik::harnessruntime::opencode {

class Transport;  // transport.h
struct Answer;    // adapter_internal.h

// Tokens of one message counted so far, from both kinds of usage report (Normalize's
// ledgers).
struct UsageLedger {
  int64_t counted = 0;
  int64_t cumSeen = 0;
  int64_t stepSum = 0;
};

// The end of a turn on opencode, which never sends session.turn.close: a session.idle
// for the driven session after a session.status of type busy for it, both seen by the
// same tracker (one per subscription). Without the busy condition a late second idle
// after an abort would close the next turn.
struct TurnEndTracker {
  std::string sessionID;
  bool busySeen = false;
  // Feeds one event: its type and its properties (nullptr when none). True when the
  // event closes the turn; the tracker then waits for the next busy status.
  bool observe(std::string_view type, const boost::json::object* properties);
};

class Adapter : public harnessruntime::Adapter {
 public:
  ~Adapter() override;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  base::Status Abort(const base::Context& ctx, const SessionRef& ref) override;
  base::Result<SessionRef> AttachSession(const base::Context& ctx, const std::string& id) override;
  harnessruntime::Capabilities Capabilities() const override;
  base::Result<SessionRef> CreateSession(const base::Context& ctx, const std::string& title) override;
  // The per-prompt subscription of before Subscribe(), for the stream's own tests: a
  // reader per call that ends at the turn's terminal event.
  EventStream Events(const base::Context& ctx, const SessionRef& ref);
  base::Status Subscribe(const base::Context& ctx, const SessionRef& ref,
                         std::shared_ptr<EventSink> sink) override;
  harnessruntime::TurnView TurnView() const override { return view_; }
  // POST /instance/dispose, then the latest prompt once more.
  base::Status Recover(const base::Context& ctx, const SessionRef& ref) override;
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

  // Starts a new subscription's view of the turn for Normalize (Events() calls it once
  // the stream is open; public for tests): `sessionID` becomes the driven session, whose
  // events alone Normalize takes (events naming no session are taken too), and the
  // turn's final text starts afresh. Normalize's turn tracking follows the newest
  // subscription, so callers hand it the events of that subscription only.
  void beginTurnTracking(const std::string& sessionID);

  // How long a subscription reads on after opencode's closing idle for an error of the
  // session, which then ends the turn instead of the idle (250 ms unless set; for
  // tests). Applies to subscriptions opened afterwards.
  void setTurnErrorWindow(std::chrono::milliseconds window);

  // For tests: an adapter of `harnessName` on `port` that sends through `transport`;
  // the server URL is set by Start (TRAVIK_SERVER_URL) as usual.
  static std::unique_ptr<Adapter> forTesting(std::string harnessName, int port,
                                             std::shared_ptr<const Transport> transport);

 private:
  friend std::unique_ptr<Adapter> NewAdapter();
  friend std::unique_ptr<Adapter> NewKiloAdapter();
  Adapter(std::string harnessName, int port, std::shared_ptr<const Transport> transport);

  struct FetchedSession {
    SessionRef ref;
    std::string directory;
  };
  base::Result<FetchedSession> fetchSession(const base::Context& ctx, const std::string& id);
  base::Status sendQuestionReply(const base::Context& ctx, const std::string& questionID,
                                 const std::vector<std::vector<std::string>>& answers);
  bool nativeArtifactSupported(const std::string& version) const;
  base::Status requireNativeArtifacts(const base::Context& ctx, const std::string& operation);
  struct ValidatedArtifact {
    boost::json::object document;
  };
  base::Result<ValidatedArtifact> validateNativeArtifact(std::string_view content,
                                                         const std::string& expectedID) const;
  // One POST with a JSON body (or none) through httpClient, bound to ctx; the answer is
  // read as exchange() does (adapter_internal.h).
  base::Result<Answer> post(const base::Context& ctx, const std::string& path,
                            const std::optional<std::string>& body, bool decodeJson);

  // Normalize's pieces; `envelope` is the unwrapped data object.
  std::vector<NormalizedEvent> normalizePartUpdated(const boost::json::object* properties);
  std::vector<NormalizedEvent> normalizePartRemoved(const boost::json::object* properties);
  std::vector<NormalizedEvent> normalizePermissionAsked(const boost::json::object& envelope,
                                                        const boost::json::object* properties);
  std::vector<NormalizedEvent> normalizeQuestionAsked(const boost::json::object& envelope,
                                                      const boost::json::object* properties);
  std::vector<NormalizedEvent> normalizeSessionError(const boost::json::object* properties);
  std::vector<NormalizedEvent> normalizeTurnClose(const boost::json::object* properties);
  std::vector<NormalizedEvent> creditStepUsage(const std::string& messageID,
                                               const boost::json::object* tokens);
  std::vector<NormalizedEvent> creditCumulativeUsage(const std::string& messageID,
                                                     const boost::json::object* tokens);
  UsageLedger& ledgerFor(const std::string& messageID);
  std::vector<NormalizedEvent> emitLedgerDelta(const std::string& messageID, UsageLedger& ledger);

  struct Subscription;
  void reapFinishedReaders();
  struct RunStream;  // subscription.cpp
  struct RunStreamStop {
    void operator()(RunStream* stream) const;  // stops and joins its threads
  };
  void warmUp(const base::Context& ctx);
  void stopRunStream();
  // Normalize's view of the turns on the run's one stream (see TurnView): `type` of the
  // driven session's event; false when the event belongs to a turn before the latest
  // prompt's and carries nothing for this one.
  bool followTurn(std::string_view type, const boost::json::object* properties);

  const std::string harnessName;
  const int port;
  std::string serverURL;
  std::shared_ptr<const Transport> httpClient;  // 30 s per request
  std::string version;
  std::string modelProviderID;
  std::string modelID;
  std::string projectPath;
  std::string authUserEnvVar;
  std::string authPassEnvVar;
  std::unordered_map<std::string, std::string> messageRoles;
  std::unordered_map<std::string, UsageLedger> usageLedgers;
  // opencode only: the end of a turn as Normalize sees it, reset by every Events() call.
  TurnEndTracker normalizeTurn_;
  // The session of the newest subscription; empty until one is opened.
  std::string drivenSessionID_;
  // The newest subscription's assistant text, for a turn close that carries none.
  AssistantTextTracker turnText_;
  std::chrono::milliseconds errorWindow_{250};

  // The turns on the run's stream: the view, the user messages seen, whether the current
  // turn has an assistant message, and the latest prompt (for Recover).
  harnessruntime::TurnView view_;
  std::unordered_map<std::string, bool> userMessages_;
  bool assistantSeen_ = false;
  Prompt lastPrompt_;
  bool lastPromptRecovered_ = false;
  uint64_t abortedThrough_ = 0;  // the prompts sent when Abort() was last called
  std::unique_ptr<RunStream, RunStreamStop> runStream_;

  // Readers of Events() still running or not yet joined. guarded by readersMu_
  std::mutex readersMu_;
  std::list<std::shared_ptr<Subscription>> readers_;
};

std::unique_ptr<Adapter> NewAdapter();
std::unique_ptr<Adapter> NewKiloAdapter();

}  // namespace travik::harnessruntime::opencode
