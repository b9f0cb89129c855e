/*
 * Answers a sandbox API over HTTP from state held in memory, for clients under test. A request is
 * logged first; then a queued scripted response for its method and path may delay, drop or answer
 * it, and what no script settles goes to the built-in API, which checks the token and validates
 * the body. Paths under /_standin/ bypass log and scripts and let a test read the log, reset, or
 * load scripts and state. One mutex guards the state these paths share.
 */
#include "platform.h"

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <cctype>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace travik::tools {
namespace {

const char* kActivitySources[] = {"ide_user", "branch_change", "terminal_user"};

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void reply(base::http::ResponseWriter& w, int status, const std::string& body,
           const std::string& contentType = "application/json") {
  if (!body.empty()) w.headers().set("Content-Type", contentType);
  w.headers().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  if (!body.empty()) (void)w.write(body);
}

void replyJSON(base::http::ResponseWriter& w, int status, const boost::json::value& v) {
  // A value that cannot be encoded is answered as {} with the same status.
  auto text = base::json::encode(v);
  reply(w, status, text.ok() ? *text : std::string("{}"));
}

void replyError(base::http::ResponseWriter& w, int status, const std::string& type,
                const std::string& message) {
  replyJSON(w, status, boost::json::object{{"message", message}, {"type", type}});
}

// Parses a request body that must be one JSON object and nothing else.
bool parseObject(const std::string& body, boost::json::object& out) {
  // `out` is written only on success; a failed parse leaves it as it was.
  auto v = base::json::parseStrict(body);
  if (!v.ok() || !v->is_object()) return false;
  out = std::move(v->get_object());
  return true;
}

bool parsePort(std::string_view s, int64_t& port) {
  // At most five characters keep the number at 99999 or less, so it cannot overflow. 65536 passes
  // the loop and fails the range check at the end, while 00080 is accepted as 80.
  if (s.empty() || s.size() > 5) return false;
  port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535;
}

}  // namespace

Platform::Platform(std::string token, std::string sandboxID) : token_(std::move(token)) {
  identity_ = boost::json::object{
      {"id", sandboxID},           {"projectId", "proj_demo"}, {"projectPath", "/workspace/demo"},
      {"agencyId", "agency_demo"}, {"state", "running"},       {"createdAt", "2026-12-01T09:30:00Z"}};
}

void Platform::install(base::http::Server& server) {
  // The handler holds `this`, so the Platform must outlive the server's last request.
  server.setFallback(
      [this](base::http::ServerRequest& req, base::http::ResponseWriter& w) { handle(req, w); });
}

// Takes no lock: the caller must hold mu_. Ports opened through preview-url are added unless the
// identity has its own ports member or is marked verbatim.
std::string Platform::identityJSON() {
  boost::json::object id = identity_;
  if (!identityVerbatim_ && !id.contains("ports")) {
    boost::json::array list;
    for (auto& [port, info] : ports_) list.push_back(info);
    id["ports"] = std::move(list);
  }
  auto text = base::json::encode(id);
  return text.ok() ? *text : "{}";
}

void Platform::handle(base::http::ServerRequest& req, base::http::ResponseWriter& w) {
  if (req.path.rfind("/_standin/", 0) == 0) {
    handleControl(req, w);
    return;
  }
  ScriptedResponse scripted;
  bool haveScript = false;
  {
    // Logged before anything is decided, so requests that are then refused, dropped or scripted
    // show up too.
    std::lock_guard<std::mutex> lock(mu_);
    LoggedRequest entry;
    entry.seq = nextSeq_++;
    entry.atMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    entry.method = req.method;
    entry.path = req.path;
    entry.query = req.query;
    entry.body = req.body;
    for (const auto& [name, value] : req.headers) entry.headers.emplace_back(lower(name), value);
    log_.push_back(std::move(entry));

    auto it = scripts_.find(req.method + " " + req.path);
    if (it != scripts_.end() && !it->second.empty()) {
      ScriptedResponse& front = it->second.front();
      // Copied before the count goes down, because pop_front destroys the entry. With times 2 the
      // first request leaves 1, the second reaches 0 and removes the entry, and the third gets the
      // next response in the queue.
      scripted = front;
      haveScript = true;
      if (--front.times <= 0) it->second.pop_front();
    }
  }
  if (haveScript) {
    // Sleeps without mu_, so other requests are served meanwhile. If the request's context ended
    // during the delay, nothing is written.
    if (scripted.delayMs > 0 && !req.context.sleepFor(std::chrono::milliseconds(scripted.delayMs))) {
      if (req.context.done()) return;
    }
    if (scripted.drop) {
      w.abort();
      return;
    }
    // With status 0 the script gives no answer of its own: after its delay the request goes on to
    // the built-in API.
    if (scripted.status != 0) {
      for (auto& [name, value] : scripted.headers) w.headers().set(name, value);
      // reply() sets Content-Type itself, so the script's value is passed in; the JSON default
      // would overwrite it otherwise.
      reply(w, scripted.status, scripted.body, w.headers().get("Content-Type").value_or("application/json"));
      return;
    }
  }
  answerAPI(req, w);
}

void Platform::answerAPI(base::http::ServerRequest& req, base::http::ResponseWriter& w) {
  // Token, identity, ports and credentials can change through a state upload or a reset, so they
  // are read under mu_. Each branch unlocks before it writes its reply, and a new branch must do
  // the same.
  std::unique_lock<std::mutex> lock(mu_);
  if (req.headers.get("Authorization").value_or("") != "Bearer " + token_) {
    lock.unlock();
    replyError(w, 401, "unauthorized", "invalid or missing sandbox token");
    return;
  }
  const std::string& path = req.path;
  const std::string& method = req.method;

  if (path == "/sandbox-self/me") {
    if (method == "GET") {
      std::string body = identityJSON();
      lock.unlock();
      reply(w, 200, body);
      return;
    }
    if (method == "PATCH") {
      // A PATCH is only checked: a valid one, the empty object included, gets 204 and changes no
      // state. A test sees what was sent in the log.
      lock.unlock();
      boost::json::object body;
      if (!parseObject(req.body, body))
        return replyError(w, 400, "bad_request", "body must be a JSON object");
      for (auto& [key, value] : body) {
        if (key != "baseBranch" && key != "activitySource" && key != "activityAt") {
          return replyError(w, 400, "bad_request", "unknown field " + std::string(key));
        }
        if (!value.is_string())
          return replyError(w, 400, "bad_request", std::string(key) + " must be a string");
      }
      // get_string is allowed here and for activityAt because the loop above has refused values
      // that are not strings.
      if (auto* src = body.if_contains("activitySource")) {
        std::string s(src->get_string());
        if (std::find(std::begin(kActivitySources), std::end(kActivitySources), s) ==
            std::end(kActivitySources)) {
          return replyError(w, 400, "bad_request", "unknown activity source");
        }
      }
      if (auto* at = body.if_contains("activityAt")) {
        if (!base::parseRFC3339(std::string_view(at->get_string())).ok()) {
          return replyError(w, 400, "bad_request", "activityAt must be an RFC 3339 time");
        }
      }
      return reply(w, 204, "");
    }
    lock.unlock();
    return replyError(w, 405, "method_not_allowed", "method not allowed");
  }

  const std::string portsPrefix = "/sandbox-self/ports/";
  const std::string previewSuffix = "/preview-url";
  // The size check asks for at least one character between prefix and suffix, so the two cannot
  // overlap and the length below cannot wrap around. /sandbox-self/ports/8080/preview-url has 36
  // characters, and 36 - 20 - 12 leaves the four of 8080.
  if (path.rfind(portsPrefix, 0) == 0 && path.size() > portsPrefix.size() + previewSuffix.size() &&
      path.compare(path.size() - previewSuffix.size(), previewSuffix.size(), previewSuffix) == 0) {
    std::string_view digits(path);
    digits = digits.substr(portsPrefix.size(), digits.size() - portsPrefix.size() - previewSuffix.size());
    int64_t port = 0;
    if (method != "POST") {
      lock.unlock();
      return replyError(w, 405, "method_not_allowed", "method not allowed");
    }
    if (!parsePort(digits, port)) {
      lock.unlock();
      return replyError(w, 400, "bad_request", "invalid port");
    }
    boost::json::object body;
    // contains() comes before body["public"], which would insert a null for a missing member.
    if (!parseObject(req.body, body) || body.size() != 1 || !body.contains("public") ||
        !body["public"].is_bool()) {
      lock.unlock();
      return replyError(w, 400, "bad_request", "body must be {\"public\": boolean}");
    }
    const bool isPublic = body["public"].get_bool();
    // A loaded identity may lack a string id, hence the fallback.
    const boost::json::value* idValue = identity_.if_contains("id");
    std::string id(idValue != nullptr && idValue->is_string() ? std::string_view(idValue->get_string())
                                                              : "sandbox");
    // Built from the parsed number, so 08080 and 8080 give the same URL and share one entry in
    // ports_. Posting a port again replaces its entry.
    std::string url = "https://" + std::to_string(port) + "-" + id + "." + previewDomain_;
    ports_[port] = boost::json::object{{"port", port}, {"url", url}, {"public", isPublic}};
    lock.unlock();
    return replyJSON(w, 200, boost::json::object{{"url", url}, {"port", port}, {"expiresAt", nullptr}});
  }

  if (path == "/sandbox-self/terminal/close") {
    lock.unlock();
    if (method != "POST") return replyError(w, 405, "method_not_allowed", "method not allowed");
    boost::json::object body;
    // The ticket only has to be a non-empty string; it is not compared with anything.
    if (!parseObject(req.body, body) || !body.contains("ticket") || !body["ticket"].is_string() ||
        body["ticket"].get_string().empty()) {
      return replyError(w, 400, "bad_request", "body must be {\"ticket\": string}");
    }
    return reply(w, 204, "");
  }

  if (path == "/sandbox-self/git-credentials") {
    if (method != "POST") {
      lock.unlock();
      return replyError(w, 405, "method_not_allowed", "method not allowed");
    }
    boost::json::object body;
    if (!parseObject(req.body, body) || !body.contains("protocol") || !body.contains("host") ||
        !body["protocol"].is_string() || !body["host"].is_string() ||
        (body.contains("path") && !body["path"].is_string())) {
      lock.unlock();
      return replyError(w, 400, "bad_request", "body must have string protocol and host");
    }
    // The lookup goes by host alone; protocol and path are checked for their type and not used
    // further.
    auto it = credentials_.find(std::string(body["host"].get_string()));
    if (it == credentials_.end()) {
      lock.unlock();
      return replyError(w, 403, "forbidden", "no git credential for this host");
    }
    // Copied under mu_, because a state upload may clear the map as soon as the lock is gone.
    boost::json::object credential = it->second;
    lock.unlock();
    return replyJSON(w, 200, credential);
  }

  const std::string runsPrefix = "/sandbox-self/runs/";
  if (path.rfind(runsPrefix, 0) == 0) {
    // Unlocked first, so that parsing a large run body does not hold up other requests.
    lock.unlock();
    const std::string rest = path.substr(runsPrefix.size());
    const auto slash = rest.find('/');
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // For r1/complete, slash is 2 and action is complete. An empty run id (slash 0), a missing
    // action or a deeper path such as r1/x/complete falls through to the 404 at the end.
    if (slash != 0 && slash != std::string::npos && (action == "checkpoint" || action == "complete")) {
      if (method != "POST") return replyError(w, 405, "method_not_allowed", "method not allowed");
      // Compared as a whole, so a charset parameter after the type is refused as well. Faults in a
      // run's body or type are 422 with an `error` member, unlike the message and type pair of
      // replyError.
      if (req.headers.get("Content-Type").value_or("") != "application/json") {
        return replyJSON(w, 422, boost::json::object{{"error", "Content-Type must be application/json"}});
      }
      // A run body is read once and dropped whole: its values share one arena, which
      // starts in a block this thread keeps for the next body.
      thread_local std::vector<unsigned char> scratch(1 << 20);
      // The declaration order matters: `parsed` lives in the arena and the arena starts in
      // `scratch`, so they must be destroyed in reverse. A body that needs more than this 1 MiB
      // takes further blocks from the heap, which are freed with the arena.
      boost::json::monotonic_resource arena(scratch.data(), scratch.size());
      auto parsed = base::json::parseStrict(req.body, boost::json::storage_ptr(&arena));
      if (!parsed.ok() || !parsed->is_object()) {
        return replyJSON(w, 422, boost::json::object{{"error", "body must be a JSON object"}});
      }
      std::string fault = checkRunBody(parsed->get_object(), action == "complete");
      if (!fault.empty()) return replyJSON(w, 422, boost::json::object{{"error", fault}});
      return replyJSON(w, 200, boost::json::object{{"accepted", true}});
    }
  }

  // The runs branch can fall through with the lock already released, and unlocking a unique_lock
  // that owns nothing throws.
  if (lock.owns_lock()) lock.unlock();
  replyError(w, 404, "not_found", "no such endpoint: " + method + " " + path);
}

std::string Platform::applyScript(const boost::json::value& doc) {
  if (!doc.is_object() || !doc.as_object().contains("rules") || !doc.as_object().at("rules").is_array()) {
    return "script must be {\"rules\": [...]}";
  }
  // Rules are collected here and installed only at the end, so a document with a fault anywhere
  // changes nothing.
  std::map<std::string, std::deque<ScriptedResponse>> parsed;
  for (const auto& rule : doc.as_object().at("rules").as_array()) {
    if (!rule.is_object()) return "a rule must be an object";
    const auto& r = rule.as_object();
    if (!r.contains("method") || !r.contains("path") || !r.at("method").is_string() ||
        !r.at("path").is_string()) {
      return "a rule needs string method and path";
    }
    std::string key = std::string(r.at("method").get_string()) + " " + std::string(r.at("path").get_string());
    if (!r.contains("responses") || !r.at("responses").is_array()) return "a rule needs a responses array";
    for (const auto& resp : r.at("responses").as_array()) {
      if (!resp.is_object()) return "a response must be an object";
      const auto& o = resp.as_object();
      ScriptedResponse s;
      // A member of the wrong type is ignored here and leaves the default in place, as for drop,
      // delayMs, times and body below.
      if (auto* v = o.if_contains("status"); v && v->is_int64()) s.status = static_cast<int>(v->get_int64());
      if (auto* v = o.if_contains("drop"); v && v->is_bool()) s.drop = v->get_bool();
      if (auto* v = o.if_contains("delayMs"); v && v->is_int64())
        s.delayMs = static_cast<int>(v->get_int64());
      if (auto* v = o.if_contains("times"); v && v->is_int64()) s.times = static_cast<int>(v->get_int64());
      if (auto* v = o.if_contains("body"); v && v->is_string()) s.body = std::string(v->get_string());
      // Read after `body`, so `json` wins when a response has both.
      if (auto* v = o.if_contains("json")) {
        auto text = base::json::encode(*v);
        if (!text.ok()) return "unencodable json";
        s.body = *text;
      }
      if (auto* v = o.if_contains("headers"); v && v->is_object()) {
        for (auto& [name, value] : v->get_object()) {
          if (!value.is_string()) return "header values must be strings";
          s.headers.emplace_back(std::string(name), std::string(value.get_string()));
        }
      }
      // handle() serves the front entry before it counts down, so a count of 0 would still be used
      // once.
      if (s.times < 1) return "times must be at least 1";
      parsed[key].push_back(std::move(s));
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A queue is replaced, not extended, and keys the document does not name keep theirs. Rules with
  // the same key in one document do add up, in order.
  for (auto& [key, queue] : parsed) scripts_[key] = std::move(queue);
  return "";
}

std::string Platform::applyState(const boost::json::value& doc) {
  if (!doc.is_object()) return "state must be an object";
  const auto& o = doc.as_object();
  std::lock_guard<std::mutex> lock(mu_);
  if (auto* v = o.if_contains("identity")) {
    if (!v->is_object()) return "identity must be an object";
    // Replaces the whole identity: members the document leaves out are gone, the constructor's
    // defaults included.
    identity_ = v->get_object();
  }
  if (auto* v = o.if_contains("identityVerbatim")) {
    if (!v->is_bool()) return "identityVerbatim must be a boolean";
    identityVerbatim_ = v->get_bool();
  }
  if (auto* v = o.if_contains("token")) {
    if (!v->is_string()) return "token must be a string";
    token_ = std::string(v->get_string());
  }
  if (auto* v = o.if_contains("credentials")) {
    if (!v->is_object()) return "credentials must be an object keyed by host";
    // Credentials are replaced as a set, so a host missing from the document loses its entry.
    credentials_.clear();
    for (auto& [host, cred] : v->get_object()) {
      if (!cred.is_object()) return "a credential must be an object";
      credentials_[std::string(host)] = cred.get_object();
    }
  }
  return "";
}

void Platform::handleControl(base::http::ServerRequest& req, base::http::ResponseWriter& w) {
  if (req.path == "/_standin/log" && req.method == "GET") {
    boost::json::array out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const LoggedRequest& e : log_) {
        boost::json::object headers;
        for (auto& [name, value] : e.headers) {
          // An object member holds one value, so a header sent twice, as a and then b, is logged
          // as "a, b".
          if (headers.contains(name)) {
            headers[name] = std::string(headers[name].get_string()) + ", " + value;
          } else {
            headers[name] = value;
          }
        }
        out.push_back(boost::json::object{{"seq", e.seq},
                                          {"atMs", e.atMs},
                                          {"method", e.method},
                                          {"path", e.path},
                                          {"query", e.query},
                                          {"headers", headers},
                                          {"body", e.body}});
      }
    }
    return replyJSON(w, 200, out);
  }
  if (req.path == "/_standin/reset" && req.method == "POST") {
    // Identity, token and credentials survive a reset. So does the sequence counter: the next
    // logged request continues the old numbering.
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
    scripts_.clear();
    ports_.clear();
    return reply(w, 204, "");
  }
  if ((req.path == "/_standin/script" || req.path == "/_standin/state") && req.method == "POST") {
    auto doc = base::json::parseStrict(req.body);
    if (!doc.ok()) return reply(w, 400, doc.error().text() + "\n", "text/plain");
    // mu_ must not be held here, since both functions lock it themselves.
    std::string err = req.path == "/_standin/script" ? applyScript(*doc) : applyState(*doc);
    if (!err.empty()) return reply(w, 400, err + "\n", "text/plain");
    return reply(w, 204, "");
  }
  reply(w, 404, "404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace travik::tools
