// The two run endpoints of the stand-in platform: the body checks of checkpoints and
// completions. The platform refuses a body it cannot take with 422 {"error": ...}; so
// does the stand-in, naming the first member that is wrong, so that a test sees the
// fault of a malformed body instead of a silent acceptance.
#include <set>

#include "base/timefmt.h"
#include "platform.h"

namespace travik::tools {
namespace {

using boost::json::object;
using boost::json::value;

// Accepts only the lower-case canonical form, so an upper-case UUID is refused. The length test
// comes first because the fixed indexes below rely on 36 characters.
bool isUUIDv4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 holds the version digit and index 19 the variant, whose top bits 10 allow just 8, 9,
  // a or b.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Collects the first fault of one JSON object. The checks don't stop after a fault, so the order
// in which they are called decides which one is reported. It keeps a reference, so the object must
// outlive the checker.
struct Checker {
  const object& o;
  std::string error;

  // Later faults are dropped once error is set. The constant false lets onlyKnown fail and return
  // in one statement.
  bool fail(const std::string& what) {
    if (error.empty()) error = what;
    return false;
  }
  bool onlyKnown(const std::set<std::string>& known) {
    for (auto& [k, v] : o) {
      if (!known.count(std::string(k))) return fail("unknown member " + std::string(k));
    }
    return true;
  }
  // Null means the member is absent, which is a fault only when it is required. A member holding
  // JSON null is present, so it comes back as a non-null pointer and the caller's type check
  // decides on it.
  const value* get(const char* name, bool required) {
    const value* v = o.if_contains(name);
    if (v == nullptr && required) fail(std::string(name) + " is required");
    return v;
  }
  void string(const char* name, bool required, bool nonEmpty = false) {
    if (const value* v = get(name, required)) {
      if (!v->is_string())
        fail(std::string(name) + " must be a string");
      else if (nonEmpty && v->get_string().empty())
        fail(std::string(name) + " must not be empty");
    }
  }
  // Boost.JSON parses an integer as uint64 only when it exceeds the int64 range, so the lower
  // bound needs testing for int64 alone. A number written as 1.0 parses as a double and is
  // refused.
  void integer(const char* name, bool required, int64_t min) {
    if (const value* v = get(name, required)) {
      if (!v->is_int64() && !v->is_uint64())
        fail(std::string(name) + " must be an integer");
      else if (v->is_int64() && v->get_int64() < min)
        fail(std::string(name) + " is out of range");
    }
  }
  void oneOf(const char* name, bool required, const std::set<std::string>& allowed) {
    if (const value* v = get(name, required)) {
      if (!v->is_string() || !allowed.count(std::string(v->get_string()))) {
        fail(std::string(name) + " has an unknown value");
      }
    }
  }
  void deliveryID() {
    if (const value* v = get("deliveryId", true)) {
      if (!v->is_string() || !isUUIDv4(v->get_string())) fail("deliveryId must be a version-4 UUID");
    }
  }
  // The member must be present, but null and an empty array both pass.
  void events() {
    const value* v = get("events", true);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_array()) return (void)fail("events must be an array or null");
    // Starting at the lowest value lets a first seq of 0 pass the strict comparison below.
    int64_t previous = INT64_MIN;
    for (const value& e : v->get_array()) {
      if (!e.is_object()) return (void)fail("an event must be an object");
      // Each event gets its own checker, whose first fault is passed to the outer one with a
      // prefix, as in "events: seq is required".
      Checker c{e.get_object(), ""};
      c.onlyKnown({"seq", "kind", "payload", "createdAt"});
      c.integer("seq", true, 0);
      c.string("kind", true, true);
      if (const value* p = c.get("payload", true); p && !p->is_object() && !p->is_null()) {
        c.fail("payload must be an object or null");
      }
      if (const value* t = c.get("createdAt", true)) {
        if (!t->is_string() || !base::parseRFC3339(std::string_view(t->get_string())).ok()) {
          c.fail("createdAt must be an RFC 3339 time");
        }
      }
      // This return must stay ahead of the lookup below, because at() throws when seq is missing.
      if (!c.error.empty()) return (void)fail("events: " + c.error);
      const int64_t seq = e.get_object().at("seq").to_number<int64_t>();
      // Order is strict but gaps are fine: 3, 7 passes, while 3, 3 and 7, 3 are refused.
      if (seq <= previous) return (void)fail("events must be in sequence order");
      previous = seq;
    }
  }
  void artifacts() {
    const value* v = get("artifacts", false);
    if (v == nullptr) return;
    // Unlike events, null and an empty array are refused here; a sender without artifacts omits
    // the member.
    if (!v->is_array() || v->get_array().empty()) return (void)fail("artifacts must be a non-empty array");
    for (const value& a : v->get_array()) {
      if (!a.is_object()) return (void)fail("an artifact must be an object");
      Checker c{a.get_object(), ""};
      c.onlyKnown({"kind", "harnessSessionId", "contentHash", "contentBase64", "sizeBytes", "harnessVersion",
                   "wrapperVersion", "formatVersion", "sourceSeq", "restorable"});
      c.string("kind", true);
      c.string("harnessSessionId", true);
      if (const value* h = c.get("contentHash", true); h && (!h->is_string() || !isHex64(h->get_string()))) {
        c.fail("contentHash must be 64 lower-case hex digits");
      }
      c.string("contentBase64", true);
      c.integer("sizeBytes", true, 0);
      c.string("harnessVersion", false, true);
      c.string("wrapperVersion", false, true);
      c.string("formatVersion", false, true);
      c.integer("sourceSeq", false, 1);
      // An explicit false is a fault too, so a non-restorable artifact has to omit the member.
      if (const value* r = c.get("restorable", false); r && !(r->is_bool() && r->get_bool())) {
        c.fail("restorable must be true when present");
      }
      if (!c.error.empty()) return (void)fail("artifacts: " + c.error);
    }
  }
};

}  // namespace

// Members common to both bodies are checked before the unknown ones. A body that lacks deliveryId
// and carries a stray member therefore reports "deliveryId is required".
std::string checkRunBody(const object& body, bool completion) {
  Checker c{body, ""};
  c.deliveryID();
  c.string("wrapperVersion", true, true);
  c.events();
  c.integer("tokensConsumed", true, 0);
  c.integer("iterationsConsumed", true, 0);
  c.artifacts();
  c.integer("generation", true, 0);
  c.string("harnessSessionId", false, true);
  // The two bodies have separate member lists, so terminalState in a checkpoint or batchSeq in a
  // completion is reported as unknown.
  if (!completion) {
    c.onlyKnown({"deliveryId", "batchSeq", "wrapperVersion", "events", "tokensConsumed", "iterationsConsumed",
                 "artifacts", "phase", "generation", "harnessSessionId"});
    c.integer("batchSeq", true, 1);
    c.oneOf("phase", false, {"generating", "idle", "ending"});
    return c.error;
  }
  c.onlyKnown({"deliveryId", "terminalState", "wrapperVersion", "transcriptHash", "events", "artifacts",
               "tokensConsumed", "iterationsConsumed", "finalAssistantMessage", "lastTerminalRecord",
               "errorDetails", "startedAt", "endedAt", "generation", "harnessSessionId", "headCommit"});
  c.oneOf("terminalState", true, {"succeeded", "failed", "budget_exceeded", "harness_crashed", "cancelled"});
  if (const value* h = c.get("transcriptHash", false); h && (!h->is_string() || !isHex64(h->get_string()))) {
    c.fail("transcriptHash must be 64 lower-case hex digits");
  }
  c.string("finalAssistantMessage", false, true);
  for (const char* name : {"lastTerminalRecord", "errorDetails"}) {
    // An empty object counts as a fault, so a sender with nothing to report leaves the member out.
    if (const value* v = c.get(name, false); v && (!v->is_object() || v->get_object().empty())) {
      c.fail(std::string(name) + " must be a non-empty object");
    }
  }
  for (const char* name : {"startedAt", "endedAt"}) {
    if (const value* v = c.get(name, false)) {
      if (!v->is_string() || !base::parseRFC3339(std::string_view(v->get_string())).ok()) {
        c.fail(std::string(name) + " must be an RFC 3339 time");
      }
    }
  }
  // Any non-empty string passes; the commit's format is not checked.
  c.string("headCommit", false, true);
  return c.error;
}

}  // namespace travik::tools
