/*
 * Answers chat-completion requests from a list of scripted rules and logs each one that passes the
 * request checks. A script is parsed into a separate list and then replaces the current rules in
 * one step. For a request, choosing the rule, counting its use, reserving ids and logging happen
 * together under mu_; the answer is then produced from a copy of the rule with the lock released.
 * The log entry is marked completed by a second short lock at the end.
 */
#include "model.h"

#include <ctime>

#include "base/json.h"

namespace travik::tools {
namespace {

namespace json = boost::json;

// Headers have to be set before writeHeader. An empty body, as with status 204, gets no
// Content-Type and no write.
void reply(base::http::ResponseWriter& w, int status, const std::string& body) {
  if (!body.empty()) w.headers().set("Content-Type", "application/json");
  w.headers().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  if (!body.empty()) (void)w.write(body);
}

// If encoding fails the client gets "{}" with the status unchanged.
void replyJSON(base::http::ResponseWriter& w, int status, const json::value& v) {
  auto text = base::json::encode(v);
  reply(w, status, text.ok() ? *text : std::string("{}"));
}

void replyError(base::http::ResponseWriter& w, int status, const std::string& message) {
  replyJSON(w, status,
            json::object{{"error", json::object{{"message", message}, {"type", "invalid_request_error"}}}});
}

// The text of a message's content: a string, or the text parts of a list.
std::string contentText(const json::value* content) {
  if (content == nullptr) return "";
  if (content->is_string()) return std::string(content->get_string());
  std::string out;
  if (content->is_array()) {
    for (const auto& part : content->get_array()) {
      // Parts without a text string are passed over. The rest are joined without a separator, so a
      // rule's match can span two parts.
      if (!part.is_object()) continue;
      const json::value* text = base::json::member(part.get_object(), "text");
      if (text != nullptr && text->is_string()) out += std::string(text->get_string());
    }
  }
  return out;
}

// A value of the wrong type counts as missing, so the caller gets the fallback instead of an
// error.
std::string stringOr(const json::object& o, std::string_view key, std::string fallback) {
  const json::value* v = base::json::member(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : fallback;
}

int64_t intOr(const json::object& o, std::string_view key, int64_t fallback) {
  const json::value* v = base::json::member(o, key);
  return v != nullptr && v->is_number() ? v->to_number<int64_t>() : fallback;
}

std::string encode(const json::value& v) {
  auto text = base::json::encode(v);
  return text.ok() ? *text : "{}";
}

}  // namespace

// Returns an empty string on success and stops at the first error. By then out may already hold
// the earlier rules, so callers parse into a local list and install it only when no error came
// back.
std::string parseModelScript(const json::value& doc, std::vector<ModelRule>& out) {
  if (!doc.is_object() || !doc.get_object().contains("rules") || !doc.get_object().at("rules").is_array()) {
    return "the script must be an object with a \"rules\" array";
  }
  out.clear();
  for (const auto& r : doc.get_object().at("rules").get_array()) {
    if (!r.is_object()) return "every rule must be an object";
    const json::object& o = r.get_object();
    ModelRule rule;
    rule.match = stringOr(o, "match", "");
    rule.on = stringOr(o, "on", "user");
    // complete() tests only for "user" and "tool", so a misspelt value let through here would act
    // like "any".
    if (rule.on != "user" && rule.on != "tool" && rule.on != "any") return "\"on\" must be user, tool or any";
    if (const json::value* agent = base::json::member(o, "agent"); agent != nullptr && agent->is_bool()) {
      rule.agentOnly = agent->get_bool();
    }
    rule.times = intOr(o, "times", 0);
    rule.status = static_cast<int>(intOr(o, "status", 0));
    rule.text = stringOr(o, "text", "");
    // The streaming loop advances by this amount, so zero would never finish; values below 1
    // become 1.
    rule.chunkBytes = static_cast<size_t>(std::max<int64_t>(1, intOr(o, "chunkBytes", 16)));
    rule.delayMs = static_cast<int>(intOr(o, "delayMs", 0));
    rule.firstDelayMs = static_cast<int>(intOr(o, "firstDelayMs", 0));
    // Each count falls back on its own: {"prompt_tokens": 7} gives 7 and the default 20.
    if (const json::value* usage = base::json::member(o, "usage"); usage != nullptr && usage->is_object()) {
      rule.promptTokens = intOr(usage->get_object(), "prompt_tokens", rule.promptTokens);
      rule.completionTokens = intOr(usage->get_object(), "completion_tokens", rule.completionTokens);
    }
    if (const json::value* calls = base::json::member(o, "toolCalls"); calls != nullptr) {
      if (!calls->is_array()) return "\"toolCalls\" must be an array";
      for (const auto& c : calls->get_array()) {
        if (!c.is_object()) return "every tool call must be an object";
        ModelToolCall call;
        call.id = stringOr(c.get_object(), "id", "");
        call.name = stringOr(c.get_object(), "name", "");
        if (call.name.empty()) return "a tool call needs a \"name\"";
        // The API carries arguments as JSON text inside a string. A string in the script is passed
        // on unchanged and unchecked, an object is encoded to text, and a missing value becomes
        // "{}".
        const json::value* args = base::json::member(c.get_object(), "arguments");
        call.arguments = args == nullptr     ? "{}"
                         : args->is_string() ? std::string(args->get_string())
                                             : encode(*args);
        rule.toolCalls.push_back(std::move(call));
      }
    }
    out.push_back(std::move(rule));
  }
  return "";
}

// The handlers capture this, so the model must outlive the server's use of them. The chat and
// model routes exist with and without /v1, so a client may have either form of base URL.
void FakeModel::install(base::http::Server& server) {
  server.route("/v1/chat/completions", [this](auto& req, auto& w) { complete(req, w); });
  server.route("/chat/completions", [this](auto& req, auto& w) { complete(req, w); });
  for (const char* path : {"/v1/models", "/models"}) {
    server.route(path, [](auto&, auto& w) {
      replyJSON(
          w, 200,
          json::object{{"object", "list"},
                       {"data", json::array{json::object{
                                    {"id", "fake-model"}, {"object", "model"}, {"owned_by", "travik"}}}}});
    });
  }
  for (const char* path : {"/_fake/script", "/_fake/log", "/_fake/reset"}) {
    server.route(path, [this](auto& req, auto& w) { control(req, w); });
  }
}

void FakeModel::complete(base::http::ServerRequest& req, base::http::ResponseWriter& w) {
  if (req.method != "POST") return replyError(w, 405, "POST only");
  auto parsed = base::json::parseStrict(req.body);
  if (!parsed.ok() || !parsed->is_object()) return replyError(w, 400, "the body must be a JSON object");
  // This and the pointers taken from it refer into parsed, which is moved into the log below;
  // whatever the answer needs must be copied out before that.
  const json::object& body = parsed->get_object();
  const json::value* messages = base::json::member(body, "messages");
  if (messages == nullptr || !messages->is_array() || messages->get_array().empty()) {
    return replyError(w, 400, "\"messages\" must be a non-empty array");
  }
  const json::value* tools = base::json::member(body, "tools");
  const bool agent = tools != nullptr && tools->is_array() && !tools->get_array().empty();
  std::string lastRole, lastUser;
  for (const auto& m : messages->get_array()) {
    if (!m.is_object()) continue;
    // lastRole follows the final message, while lastUser keeps the latest user text even when
    // other messages come after it. For user "deploy", assistant, tool, the result is "tool" and
    // "deploy", so a rule for tool results can still match on the prompt.
    lastRole = stringOr(m.get_object(), "role", "");
    if (lastRole == "user") lastUser = contentText(base::json::member(m.get_object(), "content"));
  }
  const json::value* streamFlag = base::json::member(body, "stream");
  const bool stream = streamFlag != nullptr && streamFlag->is_bool() && streamFlag->get_bool();

  // The rule that fits, taken under the lock and copied out.
  ModelRule rule;
  int64_t seq = 0, callBase = 0;
  {
    // One lock covers choosing, counting and logging, so concurrent requests cannot use a rule
    // more than its limit and the log stays in seq order.
    std::lock_guard<std::mutex> lock(mu_);
    int index = -1;
    for (size_t i = 0; i < rules_.size(); ++i) {
      ModelRule& r = rules_[i];
      // With times = 2 the rule is taken at used 0 and 1 and skipped from 2 on, which lets a later
      // rule answer.
      if (r.times > 0 && r.used >= r.times) continue;
      if (r.agentOnly && !agent) continue;
      if (r.on == "user" && lastRole != "user") continue;
      if (r.on == "tool" && lastRole != "tool") continue;
      if (!r.match.empty() && lastUser.find(r.match) == std::string::npos) continue;
      ++r.used;
      // A copy, because a new script or a reset can replace rules_ while this answer is still
      // streaming.
      rule = r;
      index = static_cast<int>(i);
      break;
    }
    if (index < 0) {
      // No rule fitted, so the log shows index -1. Requests without tools get a title and report
      // zero tokens; the others keep the default counts of 100 and 20.
      rule.text = agent ? "Fake model reply." : "Fake title";
      if (!agent) rule.promptTokens = rule.completionTokens = 0;
    }
    seq = nextSeq_++;
    // Reserves a block of ids: with nextCall_ at 5 and two calls, they become call_5 and call_6
    // and the next request starts at 7. Calls with a scripted id use up a number too.
    callBase = nextCall_;
    nextCall_ += static_cast<int64_t>(rule.toolCalls.size());
    Logged entry;
    entry.seq = seq;
    entry.atMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    entry.path = req.path;
    entry.rule = index;
    entry.agent = agent;
    entry.lastRole = lastRole;
    entry.lastUser = lastUser;
    entry.body = std::move(*parsed);
    log_.push_back(std::move(entry));
  }
  // A scripted failure has already used up one of the rule's times, and its log entry stays not
  // completed.
  if (rule.status != 0) return replyError(w, rule.status, "scripted failure");

  const std::string id = "chatcmpl-" + std::to_string(seq);
  const int64_t created = static_cast<int64_t>(std::time(nullptr));
  const json::object usage{{"prompt_tokens", rule.promptTokens},
                           {"completion_tokens", rule.completionTokens},
                           {"total_tokens", rule.promptTokens + rule.completionTokens}};
  json::array calls;
  for (size_t i = 0; i < rule.toolCalls.size(); ++i) {
    const ModelToolCall& c = rule.toolCalls[i];
    calls.push_back(
        json::object{{"index", static_cast<int64_t>(i)},
                     {"id", c.id.empty() ? "call_" + std::to_string(callBase + int64_t(i)) : c.id},
                     {"type", "function"},
                     {"function", json::object{{"name", c.name}, {"arguments", c.arguments}}}});
  }
  const std::string finish = calls.empty() ? "stop" : "tool_calls";

  if (!stream) {
    json::object message{{"role", "assistant"}, {"content", rule.text}};
    if (!calls.empty()) message["tool_calls"] = calls;
    replyJSON(w, 200,
              json::object{{"id", id},
                           {"object", "chat.completion"},
                           {"created", created},
                           {"model", "fake-model"},
                           {"choices", json::array{json::object{
                                           {"index", 0}, {"message", message}, {"finish_reason", finish}}}},
                           {"usage", usage}});
    markCompleted(seq);
    return;
  }

  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-cache");
  w.writeHeader(200);
  // Sends one event and reports whether to go on; a failed write or flush, or a client that left,
  // ends the answer. The usage form has an empty choices list and ignores the delta and finish
  // reason.
  auto chunk = [&](json::object delta, json::value finishReason, bool withUsage) {
    json::object c{
        {"id", id}, {"object", "chat.completion.chunk"}, {"created", created}, {"model", "fake-model"}};
    if (withUsage) {
      c["choices"] = json::array{};
      c["usage"] = usage;
    } else {
      c["choices"] = json::array{json::object{
          {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finishReason)}}};
    }
    return w.write("data: " + encode(c) + "\n\n").ok() && w.flush().ok() && !w.clientGone();
  };
  // True means continue. A delay of zero or less does not sleep, and a false result from sleepFor
  // ends the answer early.
  auto pause = [&](int ms) { return ms <= 0 || req.context.sleepFor(std::chrono::milliseconds(ms)); };
  if (!pause(rule.firstDelayMs)) return;
  if (!chunk(json::object{{"role", "assistant"}, {"content", ""}}, nullptr, false)) return;
  // The delay falls between pieces, not before the first: "Deploying." with chunkBytes 8 goes out
  // as "Deployin", one pause, then "g.".
  for (size_t at = 0; at < rule.text.size(); at += rule.chunkBytes) {
    if (at > 0 && !pause(rule.delayMs)) return;
    if (!chunk(json::object{{"content", rule.text.substr(at, rule.chunkBytes)}}, nullptr, false)) return;
  }
  if (!calls.empty()) {
    // Tool calls follow the text after one more delay and go out whole in a single delta, not in
    // pieces.
    if (!pause(rule.delayMs)) return;
    if (!chunk(json::object{{"tool_calls", calls}}, nullptr, false)) return;
  }
  // The finish reason comes before the usage, and both come before the end marker.
  if (!chunk(json::object{}, json::value(finish), false) || !chunk({}, nullptr, true)) return;
  // Only a stream that got through its last write is marked; each early return above leaves
  // completed false, which is how an interrupted answer shows in the log.
  if (w.write("data: [DONE]\n\n").ok() && w.flush().ok() && !w.clientGone()) markCompleted(seq);
}

// Use counts belong to the rules, so a new list starts them afresh. Answers under way finish with
// the rule they copied.
void FakeModel::setRules(std::vector<ModelRule> rules) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_ = std::move(rules);
}

// Looks the entry up by seq because a reset may have emptied the log since the request began; then
// nothing matches and nothing is marked.
void FakeModel::markCompleted(int64_t seq) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& e : log_) {
    if (e.seq == seq) e.completed = true;
  }
}

void FakeModel::control(base::http::ServerRequest& req, base::http::ResponseWriter& w) {
  if (req.path == "/_fake/log" && req.method == "GET") {
    json::array out;
    {
      // The entries are copied under the lock, and the reply is sent after the block has released
      // it.
      std::lock_guard<std::mutex> lock(mu_);
      for (const Logged& e : log_) {
        out.push_back(json::object{{"seq", e.seq},
                                   {"atMs", e.atMs},
                                   {"path", e.path},
                                   {"rule", e.rule},
                                   {"agent", e.agent},
                                   {"lastRole", e.lastRole},
                                   {"lastUser", e.lastUser},
                                   {"completed", e.completed},
                                   {"body", e.body}});
      }
    }
    return replyJSON(w, 200, out);
  }
  if (req.path == "/_fake/reset" && req.method == "POST") {
    std::lock_guard<std::mutex> lock(mu_);
    // The seq and call id counters keep running, so a request from before the reset cannot mark a
    // newer entry as completed.
    rules_.clear();
    log_.clear();
    return reply(w, 204, "");
  }
  if (req.path == "/_fake/script" && req.method == "POST") {
    // Parsing finishes before any rule is replaced, so a faulty script gets a 400 and the current
    // rules stay in force.
    auto doc = base::json::parseStrict(req.body);
    if (!doc.ok()) return replyError(w, 400, doc.error().text());
    std::vector<ModelRule> rules;
    if (std::string err = parseModelScript(*doc, rules); !err.empty()) return replyError(w, 400, err);
    setRules(std::move(rules));
    return reply(w, 204, "");
  }
  // A known control path with the wrong method ends here too.
  replyError(w, 405, "unknown control request");
}

}  // namespace travik::tools
