/*
 * Records requests and plays scripted answers in place of the normal handlers. applyScript() turns
 * a JSON document into queues of responses keyed by method and path; intercept() logs each request
 * it is given, takes the next queued response for its key and performs it. Both work on the shared
 * log and script map under one mutex, but parsing, waiting and writing happen outside it.
 */
#include "control.h"

#include <cctype>
#include <chrono>

#include "base/json.h"
#include "store.h"

namespace travik::tools {
namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is required: passing a negative char value to std::tolower is
  // undefined behaviour.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An absent field succeeds and leaves `out` at the default its caller put there; false means the
// field is present but not stored as a signed integer, as with 1.5 or "1".
bool readInt(const boost::json::object& o, const char* name, int& out) {
  const auto* v = o.if_contains(name);
  if (v == nullptr) return true;
  if (!v->is_int64()) return false;
  out = static_cast<int>(v->get_int64());
  return true;
}

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool RequestControl::intercept(base::http::ServerRequest& request, base::http::ResponseWriter& writer) {
  // Filled with a copy under the lock, because the queue entry may be popped, replaced or reset
  // while the response is being played.
  ScriptedResponse scripted;
  bool haveScript = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    boost::json::object headers;
    for (const auto& [name, value] : request.headers) {
      const std::string key = lower(std::string(name));
      // Names are folded to lower case first, so repeats in any spelling merge: X-A: 1 and x-a: 2
      // are logged as "x-a": "1, 2".
      if (auto* old = headers.if_contains(key)) {
        *old = std::string(old->get_string()) + ", " + std::string(value);
      } else {
        headers[key] = std::string(value);
      }
    }
    // Logged before the script lookup, so requests that end up dropped or delayed are in the log
    // too.
    log_.push_back(boost::json::object{{"method", request.method},
                                       {"path", request.path},
                                       {"headers", std::move(headers)},
                                       {"body", request.body},
                                       {"time", nowMillis()},
                                       {"timeMicros", nowMicros()}});
    auto it = scripts_.find(request.method + " " + request.path);
    // A used-up queue stays in the map as an empty deque, so finding the key is not enough.
    if (it != scripts_.end() && !it->second.empty()) {
      ScriptedResponse& front = it->second.front();
      scripted = front;
      haveScript = true;
      // With times 2 the first request lowers it to 1 and keeps the entry; the second lowers it to
      // 0 and removes it.
      if (--front.times <= 0) it->second.pop_front();
    }
  }
  if (!haveScript) return false;
  // When the sleep reports false, the request counts as handled and nothing is written.
  if (scripted.delayMs > 0 && !request.context.sleepFor(std::chrono::milliseconds(scripted.delayMs)))
    return true;
  // Checked before status, so a response with both drops the connection.
  if (scripted.drop) {
    writer.abort();
    return true;
  }
  if (scripted.status == 0) return false;
  for (const auto& [name, value] : scripted.headers) writer.headers().set(name, value);
  // A scripted Content-Type wins; JSON is just the default for a non-empty body.
  if (!scripted.body.empty() && !writer.headers().get("Content-Type")) {
    writer.headers().set("Content-Type", "application/json");
  }
  writer.writeHeader(scripted.status);
  if (!scripted.body.empty()) (void)writer.write(scripted.body);
  return true;
}

// Builds everything in a local map first, so a document rejected at its last rule leaves the
// active scripts as they were.
std::string RequestControl::applyScript(const boost::json::value& doc) {
  const auto* rules = doc.is_object() ? doc.get_object().if_contains("rules") : nullptr;
  if (rules == nullptr || !rules->is_array()) return "script must be {\"rules\": [...]}";
  std::map<std::string, std::deque<ScriptedResponse>> parsed;
  for (const auto& rule : rules->get_array()) {
    if (!rule.is_object()) return "a rule must be an object";
    const auto& r = rule.get_object();
    const auto* method = r.if_contains("method");
    const auto* path = r.if_contains("path");
    const auto* responses = r.if_contains("responses");
    if (method == nullptr || path == nullptr || !method->is_string() || !path->is_string()) {
      return "a rule needs string method and path";
    }
    if (responses == nullptr || !responses->is_array()) return "a rule needs a responses array";
    auto& queue = parsed[std::string(method->get_string()) + " " + std::string(path->get_string())];
    // Two rules for the same method and path within one document don't add up; the later one
    // replaces the earlier.
    queue.clear();
    for (const auto& response : responses->get_array()) {
      if (!response.is_object()) return "a response must be an object";
      const auto& o = response.get_object();
      ScriptedResponse s;
      if (!readInt(o, "status", s.status) || !readInt(o, "delayMs", s.delayMs) ||
          !readInt(o, "times", s.times)) {
        return "status, delayMs and times must be integers";
      }
      if (const auto* v = o.if_contains("drop")) {
        if (!v->is_bool()) return "drop must be a boolean";
        s.drop = v->get_bool();
      }
      if (const auto* v = o.if_contains("body")) {
        if (!v->is_string()) return "body must be a string (use json for a JSON value)";
        s.body = std::string(v->get_string());
      }
      // Read after body, so json wins when a response has both.
      if (const auto* v = o.if_contains("json")) {
        auto text = base::json::encode(*v);
        if (!text.ok()) return "unencodable json";
        s.body = *text;
      }
      if (const auto* v = o.if_contains("headers")) {
        if (!v->is_object()) return "headers must be an object";
        for (const auto& [name, value] : v->get_object()) {
          if (!value.is_string()) return "header values must be strings";
          s.headers.emplace_back(std::string(name), std::string(value.get_string()));
        }
      }
      if (s.times < 1) return "times must be at least 1";
      queue.push_back(std::move(s));
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Merges by key: scripts for keys the document doesn't name stay active, and an empty responses
  // array silences an existing one.
  for (auto& [key, queue] : parsed) scripts_[key] = std::move(queue);
  return "";
}

std::string RequestControl::logJSON() {
  std::lock_guard<std::mutex> lock(mu_);
  auto text = base::json::encode(log_);
  return text.ok() ? *text : "[]";
}

void RequestControl::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
  scripts_.clear();
}

}  // namespace travik::tools
