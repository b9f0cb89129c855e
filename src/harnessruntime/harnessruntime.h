// The harness-neutral contract between the run proxy and a coding-agent harness server:
// the Adapter interface, the records that cross it, the normalised event that the rest
// of the program stores, streams and reports, the unsupported-operation error and the
// token sum. Nothing here talks to a harness; see opencode/adapter.h for the one
// implementation.
//
// How events flow. The run opens one subscription, Subscribe(), once the session is
// ready, and keeps it for the whole run. The adapter's reader thread reads the harness's
// event stream and posts what it reads, in stream order, into the EventSink it was
// given (the run loop's mailbox): no channel and no forwarding thread in between. When
// the stream drops, the adapter opens it again by itself; the sink hears of a failure
// only when the stream cannot be had back, and of the end only when the subscription's
// context ends (or the adapter goes away).
//
// Turns on one stream. Since every turn's events arrive on the same stream, the adapter
// tells them apart by order: a turn begins with its own prompt's user message, and a
// busy, idle, error or turn close that comes before it belongs to the turn before. So
// Normalize() never lets an aborted turn's late end close the next turn, and TurnView()
// tells the loop where the turn of the latest prompt stands (its first busy, its end,
// the broken-instance signature that Recover() mends).
//
// Threads: an Adapter serves one run and is called from that run's single control loop,
// except for the reader that Subscribe() starts, which only reads the stream and calls
// the sink. The records are plain values.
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

// What the opencode adapter's per-prompt Events() returns (not part of the contract: the
// run reads through Subscribe(); kept for the adapter's own stream tests). The reader closes `errors` and
// then `events` when the stream ends; `errors` carries at most one error. `idle` (null when the adapter does
// not follow the session's status) tells when the session has reported idle, which may be after both channels
// have closed: after an abort, wait for it before the next prompt, so that the aborted turn's late idle
// cannot end that prompt's turn.
struct EventStream {
  std::shared_ptr<base::Channel<RawEvent>> events;
  std::shared_ptr<base::Channel<base::Error>> errors;
  std::shared_ptr<SessionIdleSignal> idle;
};

// Where an adapter's reader delivers the harness's events. The run loop's mailbox is one;
// tests give their own. Called from the reader thread only, never concurrently, in this
// order: any number of deliver(), at most one failed(), then closed() exactly once.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Raw events in stream order (one or more). Waits while the consumer holds as many raw
  // events as it takes (back-pressure onto the stream); false once the consumer wants no
  // more, and the reader then stops.
  virtual bool deliver(std::vector<RawEvent>&& events) = 0;
  // The stream failed and could not be opened again (at most once; closed() follows).
  virtual void failed(base::Error error) = 0;
  // No more calls follow: the subscription's context ended, or after failed().
  virtual void closed() = 0;
};

// Where the turn of the latest prompt stands, as the raw events normalised so far tell it
// (Normalize() keeps it; it is not read from the stream by another thread).
struct TurnView {
  // Prompts handed to the session so far (SendPrompt, a reply sent as a prompt, Recover).
  uint64_t prompts = 0;
  // The prompt whose turn the events normalised last belong to: its user message has
  // come. Below `prompts`, events still come from a turn before the latest prompt.
  uint64_t current = 0;
  // Within turn `current`: the harness reported the session busy; the turn ended (idle,
  // turn close or error).
  bool busy = false;
  bool ended = false;
  // Turn `current` ended in the harness's broken-instance state (an early abort left the
  // server unable to run the prompt): Normalize() held the end back, and Recover() is due.
  bool brokenInstance = false;
  // Abort() was called during turn `current`: what it still sends (a late question or
  // permission request, say) is the aborted turn's tail.
  bool aborted = false;
};

class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual base::Status Abort(const base::Context& ctx, const SessionRef& ref) = 0;
  virtual base::Result<SessionRef> AttachSession(const base::Context& ctx, const std::string& id) = 0;
  virtual harnessruntime::Capabilities Capabilities() const = 0;
  virtual base::Result<SessionRef> CreateSession(const base::Context& ctx, const std::string& title) = 0;
  // Opens the harness's event stream for the whole run and starts its reader, which
  // posts into `sink` until `ctx` ends; returns once the stream is in place at the server
  // (so a prompt sent afterwards loses none of its events), or with the error of a first
  // open that failed (the sink is then not called). Called once per run.
  virtual base::Status Subscribe(const base::Context& ctx, const SessionRef& ref,
                                 std::shared_ptr<EventSink> sink) = 0;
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
  // Where the latest prompt's turn stands (see TurnView). The default knows nothing: no
  // interrupt is held, no tail drained past the abort, no turn recovered.
  virtual harnessruntime::TurnView TurnView() const { return {}; }
  // Mends the broken-instance state of TurnView: resets the harness's instance and sends
  // the latest prompt once more (a new turn). Only when brokenInstance is set; an adapter
  // whose harness has no such state keeps the default (unsupported).
  virtual base::Status Recover(const base::Context& ctx, const SessionRef& ref);
  // Never fails: "unknown" when the version cannot be learned.
  virtual std::string Version(const base::Context& ctx) = 0;
  // Why a token budget cannot be enforced for this harness (it may never report the
  // tokens it uses), or empty when it can. Runs no request, like Capabilities.
  virtual std::string TokenUsageGap() const { return ""; }
};

}  // namespace travik::harnessruntime
