/*
 * Implements the shared parts of the adapter contract: the unsupported-operation error, the token
 * sum, the JSON form of events and the idle signal. Unsupported errors are recognised by one
 * shared node in their cause chain, not by their text. Events written by writeJSON() are read back
 * by decodeNormalizedEvent(). The idle signal's flags change under its mutex, and each change
 * wakes the threads in waitIdle().
 */
#include "harnessruntime/harnessruntime.h"

#include <algorithm>
#include <cmath>

namespace travik::harnessruntime {

const base::Error& ErrOperationUnsupported() {
  // One object for the whole program: isOperationUnsupported() compares the address of its node,
  // so another error with the same text does not match.
  static const base::Error error("harness operation unsupported");
  return error;
}

bool isOperationUnsupported(const base::Error& error) {
  const base::ErrorNode* target = &ErrOperationUnsupported().node();
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (&e->node() == target) return true;
  }
  return false;
}

std::string UnsupportedOperationError::text() const {
  return Harness + " " + Operation + ": " + ErrOperationUnsupported().text();
}

base::Error makeUnsupportedOperationError(std::string harness, std::string operation) {
  return base::Error::make<UnsupportedOperationError>(std::move(harness), std::move(operation));
}

int64_t TokenTotal(const boost::json::object* tokens) {
  if (tokens == nullptr) return 0;
  // Absurd counts saturate at the int64 maximum instead of wrapping around.
  int64_t total = 0;
  // The total is not negative, so the subtraction cannot overflow. With the total 5 below the
  // maximum, adding 10 gives the maximum.
  auto add = [&total](int64_t n) { total = n > INT64_MAX - total ? INT64_MAX : total + n; };
  for (const char* key : {"input", "output", "reasoning"}) {
    const boost::json::value* v = tokens->if_contains(key);
    if (v == nullptr) continue;
    if (v->is_int64()) {
      if (v->get_int64() > 0) add(v->get_int64());
    } else if (v->is_uint64()) {
      const uint64_t u = v->get_uint64();
      add(u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u));
    } else if (v->is_double()) {
      const double d = v->get_double();
      // The limit lies just below 2^63, which keeps the cast in range. 12.9 adds 12, and NaN fails
      // the first test and adds nothing.
      if (d > 0) add(d >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(std::trunc(d)));
    }
  }
  return total;
}

void writeJSON(base::json::Writer& w, const NormalizedEvent& event) {
  w.beginObject();
  w.key("seq");
  w.integer(event.Seq);
  w.key("kind");
  w.string(event.Kind);
  w.key("payload");
  if (event.Payload) {
    w.value(*event.Payload);
  } else {
    w.null();
  }
  w.key("createdAt");
  w.string(base::formatRFC3339(event.CreatedAt));
  w.endObject();
}

std::string encodeJSON(const NormalizedEvent& event) {
  base::json::Writer w;
  writeJSON(w, event);
  return w.take();
}

base::Result<NormalizedEvent> decodeNormalizedEvent(std::string_view text) {
  TRAVIK_TRY_ASSIGN(boost::json::value v, base::json::parseFirst(text));
  TRAVIK_TRY_ASSIGN(auto r, base::json::ObjectReader::from(v, "harnessruntime.NormalizedEvent"));
  NormalizedEvent event;
  TRAVIK_TRY(r.integer("seq", event.Seq));
  TRAVIK_TRY(r.string("kind", event.Kind));
  // A missing payload and a null one both leave Payload unset, which matches how writeJSON()
  // writes an unset payload.
  if (const boost::json::value* p = r.find("payload"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) {
      return base::errorf("json: cannot unmarshal %s into field NormalizedEvent.payload of type object",
                          std::string(base::json::typeWord(*p)).c_str());
    }
    event.Payload = p->get_object();
  }
  std::string createdAt;
  TRAVIK_TRY(r.string("createdAt", createdAt));
  // Without a time the event keeps the zero timestamp.
  if (!createdAt.empty()) {
    TRAVIK_TRY_ASSIGN(event.CreatedAt, base::parseRFC3339(createdAt));
  }
  return event;
}

bool SessionIdleSignal::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

bool SessionIdleSignal::waitIdle(const base::Context& ctx,
                                 std::chrono::steady_clock::time_point deadline) const {
  // The registration is made before the lock is taken: its callback takes the lock.
  auto wake = ctx.onCancel([this] {
    // Taking the lock keeps the wake-up from falling between the waiter's check and its wait.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  // The earlier limit applies: with the deadline 30 s away and 5 s left in ctx, the wait ends
  // after 5 s.
  if (auto left = ctx.remaining()) deadline = std::min(deadline, std::chrono::steady_clock::now() + *left);
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return idle_ || finished_ || ctx.done(); });
  // A reader that stopped, a timeout or a cancelled ctx can end the wait without idle, so the flag
  // itself is the answer.
  return idle_;
}

// A waiter that wakes after idle was quickly followed by busy sees the flag cleared and goes on
// waiting.
void SessionIdleSignal::report(bool idle) {
  std::lock_guard lock(mu_);
  idle_ = idle;
  changed_.notify_all();
}

// The last idle state is kept, and later waits return it at once.
void SessionIdleSignal::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  changed_.notify_all();
}

}  // namespace travik::harnessruntime

namespace travik::harnessruntime {

base::Status Adapter::Recover(const base::Context&, const SessionRef&) {
  return makeUnsupportedOperationError(ID(), "instance recovery");
}

}  // namespace travik::harnessruntime
