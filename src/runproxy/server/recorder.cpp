/*
 * Numbers and stamps each event, tries to cut it to the size limit, and keeps its JSON text twice:
 * in the log for the full transcript and in a pending buffer for the next checkpoint. An event
 * passes through record in a fixed order: observer, then log and buffer, then broadcaster.
 * takeBatch moves pending events out, and restore puts a batch back in front of what arrived
 * since. recordMu_ keeps whole records in order, while mu_ guards the counters, the log and the
 * pending state.
 */
#include "runproxy/server/recorder.h"

#include <algorithm>
#include <cmath>

#include "base/json_writer.h"
#include "base/timefmt.h"

namespace travik::runproxy::server {

namespace {

const boost::json::value* member(const boost::json::object* o, std::string_view key) {
  return o == nullptr ? nullptr : o->if_contains(key);
}

std::string stringMember(const boost::json::object* o, std::string_view key) {
  const boost::json::value* v = member(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Gathers pointers to the string values at every depth, but not to object keys. They point into
// the tree, so they hold only while it is neither moved nor restructured.
void collectStrings(boost::json::value& v, std::vector<boost::json::string*>& out) {
  if (auto* s = v.if_string()) {
    out.push_back(s);
  } else if (auto* o = v.if_object()) {
    for (auto& kv : *o) collectStrings(kv.value(), out);
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) collectStrings(e, out);
  }
}

// The longest prefix of `s` of at most `n` bytes that ends on a character boundary.
std::size_t utf8Cut(const boost::json::string& s, std::size_t n) {
  // Also keeps s[n] in range below. Cutting "é" (bytes C3 A9) at 1 finds the continuation byte A9,
  // so the cut falls back to 0.
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::size_t encodedSize(const harnessruntime::NormalizedEvent& event) {
  base::json::Writer w;
  harnessruntime::writeJSON(w, event);
  return w.ok() ? w.view().size() : 0;
}

}  // namespace

// Returns whether the event fits. The truncated mark is set before measuring, so its own bytes
// count; without a payload there is nothing to cut.
bool truncateToFit(harnessruntime::NormalizedEvent& event, std::size_t maxBytes) {
  if (!event.Payload) return encodedSize(event) <= maxBytes;
  (*event.Payload)["truncated"] = true;
  // Each round cuts the longest string by the excess (a byte of text is at least a byte
  // of JSON), but never below the next longest, so the cut spreads over the longest
  // strings instead of emptying one and leaving its peers whole.
  for (int round = 0; round < 64; ++round) {
    const std::size_t size = encodedSize(event);
    if (size <= maxBytes) return true;
    // The payload is moved into a value for the walk and must be moved back on every way out, or
    // the event would lose it.
    boost::json::value whole(std::move(*event.Payload));
    std::vector<boost::json::string*> strings;
    collectStrings(whole, strings);
    std::sort(strings.begin(), strings.end(), [](const boost::json::string* a, const boost::json::string* b) {
      return a->size() > b->size();
    });
    if (strings.empty() || strings.front()->empty()) {
      event.Payload = std::move(whole.get_object());
      return false;
    }
    const std::size_t excess = size - maxBytes;
    boost::json::string& longest = *strings.front();
    const std::size_t floor = strings.size() > 1 ? strings[1]->size() : 0;
    // With strings of 100 and 90 bytes and an excess of 30, keep is 70 but is raised to 90. The
    // next round has an excess of 20 and two equal strings, so one is cut to 70.
    std::size_t keep = longest.size() > excess ? longest.size() - excess : 0;
    // Down to the next longest at most, unless that alone would not shorten it.
    if (keep < floor && floor < longest.size()) keep = floor;
    longest.resize(utf8Cut(longest, keep));
    event.Payload = std::move(whole.get_object());
  }
  // Measured once more, since the last round's cut may have been enough.
  return encodedSize(event) <= maxBytes;
}

EventRecorder::EventRecorder(sse::SSEBroadcaster& broadcaster, Limits limits)
    : broadcaster_(broadcaster), limits_(limits) {}

// Takes no lock, so it belongs before the first call of record.
void EventRecorder::setObserver(Observer observer) { observer_ = std::move(observer); }

// A caller may take a number ahead and set it on its event; record fills in only a Seq of 0.
int64_t EventRecorder::nextSeq() {
  std::lock_guard lock(mu_);
  return ++seq_;
}

int64_t EventRecorder::lastSeq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

int64_t EventRecorder::record(harnessruntime::NormalizedEvent event) {
  // Held to the end, so the observer, the log and the stream see events in the same order. mu_ is
  // taken only in short stretches, as nextSeq locks it itself.
  std::lock_guard order(recordMu_);
  if (event.Seq == 0) event.Seq = nextSeq();
  if (event.CreatedAt.isZero()) event.CreatedAt = base::Timestamp::nowUTC();
  // The event is written out once: the log and the checkpoints keep that text and the
  // stream's frame carries its payload part.
  base::json::Writer w;
  harnessruntime::writeJSON(w, event);
  if (w.ok() && w.view().size() > limits_.maxEventBytes) {
    (void)truncateToFit(event, limits_.maxEventBytes);
    (void)w.take();
    // An event that still does not fit after the cut is recorded at the size it has.
    harnessruntime::writeJSON(w, event);
  }
  const std::string_view json = w.ok() ? w.view() : std::string_view();
  const std::string_view payload = sse::payloadOfEventJSON(json);
  if (payload.empty()) {
    // A payload JSON cannot hold (NaN, infinities): the frame and the log take their own
    // ways, and checkpoints fail to encode until it is gone, as for any such value.
    if (observer_) observer_(event, "");
    {
      std::lock_guard lock(mu_);
      log_.append(event);
      pendingTexts_.append(log_.text(log_.size() - 1));
      pendingEnds_.push_back(pendingTexts_.size());
      if (!pendingError_)
        pendingError_ = w.ok() ? base::Error("json: cannot encode event") : w.status().error();
    }
    broadcaster_.Publish(event);
    return event.Seq;
  }
  if (observer_) observer_(event, json);
  {
    std::lock_guard lock(mu_);
    log_.appendText(json);
    pendingTexts_.append(json);
    // Texts lie back to back without separators and each end is an offset from the buffer's start:
    // texts of 5 and 7 bytes give 5 and 12.
    pendingEnds_.push_back(pendingTexts_.size());
  }
  broadcaster_.PublishFrame(event.Seq, event.Kind, payload);
  return event.Seq;
}

std::pair<int64_t, int64_t> EventRecorder::countIteration() {
  std::lock_guard lock(mu_);
  return {++iterationsConsumed_, tokensConsumed_};
}

void EventRecorder::creditTokens(double tokens, const std::string& messageID) {
  // Written as a negation so that NaN is turned away along with zero and negative counts.
  if (!(tokens > 0) || !std::isfinite(tokens)) return;
  // Casting a double beyond the int64_t range is undefined, so values from 9.2e18, just under the
  // maximum, are set to INT64_MAX; the sum below stops there too.
  const auto add = tokens >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(std::trunc(tokens));
  std::lock_guard lock(mu_);
  tokensConsumed_ = add > INT64_MAX - tokensConsumed_ ? INT64_MAX : tokensConsumed_ + add;
  if (!messageID.empty()) countedTokens_[messageID] += add;
}

// Adds only what creditTokens has not yet counted for the message: with 50 credited and a total of
// 70 it adds 20, and a repeat adds nothing. A lower total takes nothing away, and without a
// message ID the whole total is added.
void EventRecorder::reconcileTurnTokens(const boost::json::object* payload) {
  const boost::json::value* tokens = member(payload, "tokens");
  const int64_t total =
      harnessruntime::TokenTotal(tokens != nullptr && tokens->is_object() ? &tokens->get_object() : nullptr);
  if (total < 1) return;
  const std::string messageID = stringMember(payload, "messageID");
  std::lock_guard lock(mu_);
  const int64_t counted = messageID.empty() ? 0 : countedTokens_[messageID];
  if (counted < total) tokensConsumed_ += total - counted;
  if (!messageID.empty()) countedTokens_[messageID] = total;
}

int64_t EventRecorder::tokensConsumed() const {
  std::lock_guard lock(mu_);
  return tokensConsumed_;
}

int64_t EventRecorder::iterationsConsumed() const {
  std::lock_guard lock(mu_);
  return iterationsConsumed_;
}

// Replaces a pending artifact, so the next batch carries the newest; latestArtifact_ outlasts the
// batch for completionArtifacts.
void EventRecorder::setArtifact(checkpoint::NativeArtifact artifact) {
  std::lock_guard lock(mu_);
  pendingArtifacts_ = {artifact};
  latestArtifact_ = std::move(artifact);
}

// The views point into this batch's texts, so the batch must stay alive and unchanged while they
// are used.
std::vector<std::string_view> EventRecorder::Batch::eventTexts() const {
  std::vector<std::string_view> out;
  out.reserve(ends.size());
  std::size_t start = 0;
  for (std::size_t end : ends) {
    out.push_back(std::string_view(texts).substr(start, end - start));
    start = end;
  }
  return out;
}

std::size_t EventRecorder::pendingEvents() const {
  std::lock_guard lock(mu_);
  return pendingEnds_.size();
}

// Takes a new batchSeq on each call, even after a restore. Token and iteration counts are running
// totals, and artifacts and a pending error leave with this batch even if events stay behind.
EventRecorder::Batch EventRecorder::takeBatch() {
  std::lock_guard lock(mu_);
  Batch b;
  b.batchSeq = ++batchSeq_;
  b.tokens = tokensConsumed_;
  b.iterations = iterationsConsumed_;
  b.artifacts.swap(pendingArtifacts_);
  b.unencodable.swap(pendingError_);
  // The first event always goes (alone if it must), then as many as fit.
  std::size_t count = 0;
  while (count < pendingEnds_.size() && count < limits_.maxBatchEvents) {
    // Ends count from the buffer's start, so the next end is the batch's size with that event:
    // with a limit of 100 and ends 60, 90 and 130, two events go.
    if (count > 0 && pendingEnds_[count] > limits_.maxBatchBytes) break;
    ++count;
  }
  if (count == pendingEnds_.size()) {
    b.texts.swap(pendingTexts_);
    b.ends.swap(pendingEnds_);
    return b;
  }
  const std::size_t cut = count == 0 ? 0 : pendingEnds_[count - 1];
  b.texts = pendingTexts_.substr(0, cut);
  b.ends.assign(pendingEnds_.begin(), pendingEnds_.begin() + static_cast<std::ptrdiff_t>(count));
  pendingTexts_.erase(0, cut);
  std::vector<std::size_t> rest;
  rest.reserve(pendingEnds_.size() - count);
  // Offsets are counted anew from the cut: after a cut at 90, the end 130 becomes 40.
  for (std::size_t i = count; i < pendingEnds_.size(); ++i) rest.push_back(pendingEnds_[i] - cut);
  pendingEnds_.swap(rest);
  return b;
}

void EventRecorder::restore(Batch batch) {
  std::lock_guard lock(mu_);
  // Pending ends move up by the length of the returned texts: 40 behind a batch of 90 bytes
  // becomes 130.
  const std::size_t shift = batch.texts.size();
  batch.texts.append(pendingTexts_);
  for (std::size_t end : pendingEnds_) batch.ends.push_back(shift + end);
  pendingTexts_.swap(batch.texts);
  pendingEnds_.swap(batch.ends);
  // The batch's error is the older one and wins; the pending one is used only if the batch has
  // none.
  if (!batch.unencodable) batch.unencodable.swap(pendingError_);
  pendingError_.swap(batch.unencodable);
  batch.artifacts.insert(batch.artifacts.end(), pendingArtifacts_.begin(), pendingArtifacts_.end());
  pendingArtifacts_.swap(batch.artifacts);
}

// The views point into the log's own storage, so they must not outlive the recorder.
std::vector<std::string_view> EventRecorder::transcriptTexts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string_view> out;
  out.reserve(log_.size());
  for (std::size_t i = 0; i < log_.size(); ++i) out.push_back(log_.text(i));
  return out;
}

std::vector<harnessruntime::NormalizedEvent> EventRecorder::allEvents() const {
  std::lock_guard lock(mu_);
  return log_.decodeAll();
}

std::vector<checkpoint::NativeArtifact> EventRecorder::completionArtifacts() const {
  std::lock_guard lock(mu_);
  // If a checkpoint already took the last artifact, the completion still carries a copy of it.
  if (pendingArtifacts_.empty() && latestArtifact_) return {*latestArtifact_};
  return pendingArtifacts_;
}

}  // namespace travik::runproxy::server
