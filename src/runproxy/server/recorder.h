// EventRecorder: the one place that numbers a run's events. Everything that happens in a
// run (the harness's normalised output and the events the run proxy makes itself)
// passes through record(), which gives the event its seq and time, writes its compact
// JSON once, keeps that text in the run's log (for the completion), makes it pending for
// the next checkpoint, and publishes it to the browser streams, in that order, so that
// seq order, log order, checkpoint order and stream order agree. It also keeps the
// run's accounting (tokens, iterations, tokens counted per harness message), the
// native artifacts, and hands out checkpoint batches of bounded size.
//
// The recorded text is the one truth: checkpoints and the completion carry it byte for
// byte, and the transcript hash is taken over it. An event whose JSON would pass
// Limits::maxEventBytes is recorded with its longest strings cut to fit and
// "truncated": true in its payload, so it is sent, hashed and replayed like any other.
//
// Hooks: an Observer set before the first event sees each event right after it is
// numbered and written, before it is published or pending for a checkpoint (a journal
// writes it there).
//
// Threads: any thread may call every method; mu_ guards the state and is never held
// while calling out (the observer and the broadcaster are called after it is released,
// but from one recording thread at a time: recordMu_ orders whole recordings).
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "harnessruntime/harnessruntime.h"
#include "runproxy/checkpoint/wire.h"
#include "runproxy/server/event_log.h"
#include "runproxy/sse/broadcaster.h"

namespace travik::runproxy::server {

class EventRecorder {
 public:
  struct Limits {
    // An event's compact JSON; a larger one is cut (see above).
    std::size_t maxEventBytes = 256 * 1024;
    // One checkpoint: at most this many events, and events of at most this many bytes
    // together (the body's other members come on top, well within the 1 MiB the
    // platform takes).
    std::size_t maxBatchEvents = 100;
    std::size_t maxBatchBytes = 1024 * 1024 - 16 * 1024;
  };
  // Sees every recorded event: `json` is its compact text as logged and sent.
  using Observer = std::function<void(const harnessruntime::NormalizedEvent& event, std::string_view json)>;

  explicit EventRecorder(sse::SSEBroadcaster& broadcaster) : EventRecorder(broadcaster, Limits{}) {}
  EventRecorder(sse::SSEBroadcaster& broadcaster, Limits limits);
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Before the first event.
  void setObserver(Observer observer);

  // The next number of the sequence, for an event recorded with it (record() numbers an
  // event of seq 0 itself).
  int64_t nextSeq();
  // Records one event (seq 0: the next number; zero time: now); returns its seq.
  int64_t record(harnessruntime::NormalizedEvent event);
  // The number of the last event given out (0 before the first).
  int64_t lastSeq() const;

  // Accounting.
  // One more iteration (a tool result); the new count and the tokens so far.
  std::pair<int64_t, int64_t> countIteration();
  // A delta of `tokens` (counted when a finite number above 0, truncated) for a message.
  void creditTokens(double tokens, const std::string& messageID);
  // Makes the count at least the turn's final count for its message (TokenTotal of the
  // payload's tokens, less what that message was already credited).
  void reconcileTurnTokens(const boost::json::object* payload);
  int64_t tokensConsumed() const;
  int64_t iterationsConsumed() const;

  // Artifacts: a new export supersedes one not yet sent and becomes the latest.
  void setArtifact(checkpoint::NativeArtifact artifact);

  // Checkpoint batches: the oldest pending events (within Limits), the artifacts not yet
  // sent when their turn comes, the counters, and the next batch number.
  struct Batch {
    int64_t batchSeq = 0;
    std::string texts;              // the events' compact JSON, one after another
    std::vector<std::size_t> ends;  // where each ends in texts
    std::optional<base::Error> unencodable;
    std::vector<checkpoint::NativeArtifact> artifacts;
    int64_t tokens = 0;
    int64_t iterations = 0;
    std::vector<std::string_view> eventTexts() const;
  };
  std::size_t pendingEvents() const;
  Batch takeBatch();
  // A batch the platform did not take: its events and artifacts go back in front of
  // what was recorded or exported since (its batch number is not given back).
  void restore(Batch batch);

  // The completion's view: every recorded event's text, in order. The texts stay valid
  // for the recorder's life (the log never moves a text once written).
  std::vector<std::string_view> transcriptTexts() const;
  std::vector<harnessruntime::NormalizedEvent> allEvents() const;
  // The artifacts for the completion: those not yet sent, else the latest.
  std::vector<checkpoint::NativeArtifact> completionArtifacts() const;

 private:
  sse::SSEBroadcaster& broadcaster_;
  const Limits limits_;
  Observer observer_;
  std::mutex recordMu_;  // held across one whole record(): publishing order is seq order

  mutable std::mutex mu_;
  int64_t seq_ = 0;                                           // guarded by mu_
  EventLog log_;                                              // guarded by mu_
  std::string pendingTexts_;                                  // guarded by mu_
  std::vector<std::size_t> pendingEnds_;                      // guarded by mu_
  std::optional<base::Error> pendingError_;                   // guarded by mu_
  std::vector<checkpoint::NativeArtifact> pendingArtifacts_;  // guarded by mu_
  std::optional<checkpoint::NativeArtifact> latestArtifact_;  // guarded by mu_
  int64_t tokensConsumed_ = 0;                                // guarded by mu_
  int64_t iterationsConsumed_ = 0;                            // guarded by mu_
  std::map<std::string, int64_t> countedTokens_;              // guarded by mu_
  int64_t batchSeq_ = 0;                                      // guarded by mu_
};

// Cuts the longest strings of `payload` until the event's compact JSON fits in
// `maxBytes`, and marks it "truncated": true. False when it cannot be made to fit (the
// members other than strings alone are too large); the payload is then left cut as far
// as it went.
bool truncateToFit(harnessruntime::NormalizedEvent& event, std::size_t maxBytes);

}  // namespace travik::runproxy::server
