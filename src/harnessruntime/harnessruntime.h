// The harness-neutral contract between the run proxy and a coding-agent harness server:
// the Adapter interface, the records that cross it, the normalised event that the rest
// of the program stores, streams and reports, the unsupported-operation error and the
// token sum. Nothing here talks to a harness; see opencode/adapter.h for the one
// implementation.
//
// Threads: an Adapter serves one run and is called from that run's single control loop,
// except that Events() starts a reader of its own, which only reads the stream and sends
// on the two channels it returned. The records are plain values.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace travik::harnessruntime {

// A reference to one harness session. Callers hand it back unchanged to every session
// operation; Extra is the adapter's own business.
struct SessionRef {
  std::string ID;
  std::map<std::string, std::string> Extra;
};

// One server-sent event before interpretation: the event name (may be empty) and its
// data lines joined with "\n".
struct RawEvent {
  std::string Type;
  std::string Data;
};

// One user turn; empty model fields keep the selection in force.
struct Prompt {
  std::string Text;
  std::string ModelProviderID;
  std::string ModelID;
};

// An answer to a question the agent asked. With QuestionID set it is delivered as the
// harness's native answer (Answers, one list per question); otherwise Text (and the
// choice key) go to the session as a new prompt.
struct Reply {
  std::string ReplyID;
  std::string Text;
  std::string ChoiceKey;
  int64_t QuestionSeq = 0;
  std::string QuestionID;
  std::vector<std::vector<std::string>> Answers;
};

// The harness-neutral event, the unit of a run's transcript. Adapters return Seq 0 and
// a zero CreatedAt; the recorder fills both in.
struct NormalizedEvent {
  int64_t Seq = 0;
  std::string Kind;
  std::optional<boost::json::object> Payload;  // nullopt is written as null
  base::Timestamp CreatedAt = base::Timestamp::zero();
};

// {"seq":…,"kind":…,"payload":…,"createdAt":…}: all four keys always, payload keys sorted.
void writeJSON(base::json::Writer& w, const NormalizedEvent& event);
std::string encodeJSON(const NormalizedEvent& event);
// Reads the JSON form back (lenient, as every reader of the program).
base::Result<NormalizedEvent> decodeNormalizedEvent(std::string_view text);

struct Capabilities {
  bool SupportsServerEvents = false;
  bool SupportsNativeContinue = false;
  bool SupportsSessionExport = false;
  bool SupportsSessionImport = false;
  bool SupportsColdRestore = false;
  bool SupportsLiveReply = false;
};

// A harness-native export of one session.
struct SessionArtifact {
  std::string Kind;
  std::string HarnessSessionID;
  std::string ContentHash;  // lowercase hex SHA-256 of Content, or empty
  std::string Content;
  std::string HarnessVersion;
  std::string FormatVersion;
  bool Restorable = false;
};

// The shared cause of every UnsupportedOperationError: "harness operation unsupported".
const base::Error& ErrOperationUnsupported();
// True when `error` or one of its causes is ErrOperationUnsupported.
bool isOperationUnsupported(const base::Error& error);

// An operation the harness cannot perform at its installed version:
// "<harness> <operation>: harness operation unsupported", wrapping ErrOperationUnsupported.
class UnsupportedOperationError : public base::ErrorNode {
 public:
  UnsupportedOperationError(std::string harness, std::string operation)
      : Harness(std::move(harness)), Operation(std::move(operation)) {}
  std::string text() const override;
  const base::Error* cause() const override { return &ErrOperationUnsupported(); }

  std::string Harness;
  std::string Operation;
};

base::Error makeUnsupportedOperationError(std::string harness, std::string operation);

// The tokens of a usage object: the sum of "input", "output" and "reasoning" where each
// is a JSON number above 0, each truncated toward zero. No object gives 0.
int64_t TokenTotal(const boost::json::object* tokens);

// Whether the driven session has reported idle on one subscription, as its reader saw
// the session's status reports: set by an idle report, cleared by a later busy one. The
// reader goes on watching the stream for the session's idle after an error has ended
// the subscription's events (an aborted turn's idle trails its error), and marks the
// signal finished when it stops reading.
//
// Threads: the subscription's reader reports; any thread may ask or wait.
class SessionIdleSignal {
 public:
  // True when the session's latest status report on this subscription was idle.
  bool idle() const;
  // Waits until the session has reported idle, the reader has stopped, `deadline`
  // passes or ctx ends; returns idle() then.
  bool waitIdle(const base::Context& ctx, std::chrono::steady_clock::time_point deadline) const;

  // The reader's side.
  void report(bool idle);
  void finish();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool idle_ = false;      // guarded by mu_
  bool finished_ = false;  // guarded by mu_
};

// What Events() returns. The reader closes `errors` and then `events` when the stream
// ends; `errors` carries at most one error. `idle` (null when the adapter does not
// follow the session's status) tells when the session has reported idle, which may be
// after both channels have closed: after an abort, wait for it before the next prompt,
// so that the aborted turn's late idle cannot end that prompt's turn.
struct EventStream {
  std::shared_ptr<base::Channel<RawEvent>> events;
  std::shared_ptr<base::Channel<base::Error>> errors;
  std::shared_ptr<SessionIdleSignal> idle;
};

class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual base::Status Abort(const base::Context& ctx, const SessionRef& ref) = 0;
  virtual base::Result<SessionRef> AttachSession(const base::Context& ctx, const std::string& id) = 0;
  virtual harnessruntime::Capabilities Capabilities() const = 0;
  virtual base::Result<SessionRef> CreateSession(const base::Context& ctx, const std::string& title) = 0;
  // Opens the stream before it returns, so events of a prompt sent afterwards are not
  // missed. The channels are closed after a terminal event, at the end of the stream,
  // when ctx ends, or at once when the stream fails to open.
  virtual EventStream Events(const base::Context& ctx, const SessionRef& ref) = 0;
  virtual base::Result<SessionArtifact> ExportSession(const base::Context& ctx, const SessionRef& ref) = 0;
  virtual std::string ID() const = 0;
  virtual base::Result<SessionRef> ImportSession(const base::Context& ctx,
                                                 const SessionArtifact& artifact) = 0;
  // Zero or more events, in order; an error means the raw event was unusable.
  virtual base::Result<std::vector<NormalizedEvent>> Normalize(const RawEvent& raw) = 0;
  virtual base::Status SendPrompt(const base::Context& ctx, const SessionRef& ref, const Prompt& prompt) = 0;
  virtual base::Status SendReply(const base::Context& ctx, const SessionRef& ref, const Reply& reply) = 0;
  virtual std::string ServerURL() const = 0;
  virtual base::Status Start(const base::Context& ctx, const std::string& projectPath) = 0;
  virtual base::Status Stop(const base::Context& ctx) = 0;
  // Never fails: "unknown" when the version cannot be learned.
  virtual std::string Version(const base::Context& ctx) = 0;
  // Why a token budget cannot be enforced for this harness (it may never report the
  // tokens it uses), or empty when it can. Runs no request, like Capabilities.
  virtual std::string TokenUsageGap() const { return ""; }
};

}  // namespace travik::harnessruntime
