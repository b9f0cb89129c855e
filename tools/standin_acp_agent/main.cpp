// travik-standin-acp-agent: a stand-in for a coding agent that speaks the Agent Client
// Protocol (version 1) on its standard input and output, for the tests and the demo.
//
// It answers initialize, session/new, session/load (any id starting with "sess_"; it
// replays a short history first) and session/prompt, which plays a turn: the first
// turn of the scenario whose "match" occurs in the prompt text (or that has none), else
// the default turn (a reply, a plan, a tool call and its result, token usage). A
// session/cancel ends the playing turn at its next step with stopReason "cancelled".
// Every other method is answered "method not found". Standard error gets one line per
// message received, after a first line with its arguments.
//
// Settings (environment):
//   TRAVIK_STANDIN_ACP_SCENARIO  a scenario file (below), read at start
//   TRAVIK_STANDIN_ACP_LOG       a file that gets every line received, appended
//
// Scenario:
//   {"initialize": "answer" | "never" | "error",   (default answer)
//    "protocolVersion": 1, "loadSession": true, "agentVersion": "0.1.0",
//    "startup": [steps],                           written before anything is read
//    "turns": [{"match": "...", "steps": [...],
//               "stopReason": "end_turn", "usage": {...},   the prompt's answer
//               "noAnswer": true}]}                          never answers the prompt
// Steps:
//   {"text": "..."} {"thought": "..."}            a message or thought chunk ("session":
//                                                 another session's, for a text)
//   {"chunks": n, "text": "tok "}                 n message chunks, as fast as they go
//   {"tool": {"id", "title", "kind", "input"}}    tool_call (status pending)
//   {"toolUpdate": {"id", "status", "output", "input"}}  tool_call_update
//   {"plan": [entries]} {"mode": "id"}            plan, current_mode_update
//   {"usage": {...}}                              token_usage update
//   {"chunkUsage": {...}}                         an empty message chunk with the usage in
//                                                 its _meta (as Qwen Code reports it)
//   {"permission": {"title", "toolCallId", "options"}}  session/request_permission; waits
//                                                 for the answer and says it as a chunk
//                                                 "permission: <optionId or cancelled>"
//   {"request": {"method", "params"}}             a request of the agent's own; the answer
//                                                 is said as a chunk "answer: <json>"
//   {"delayMs": n}                                a pause (a cancel cuts it short)
//   {"raw": "..."}                                a line written as it is
//   {"longLine": n}                               a message chunk of about n bytes
//   {"exit": code}                                exits at once
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace {

using namespace travik;
using boost::json::array;
using boost::json::object;
using boost::json::value;

std::mutex writeMu;

void writeLine(std::string_view line) {
  std::lock_guard lock(writeMu);
  std::string bytes(line);
  bytes += '\n';
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(1, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeJSON(const value& v) {
  base::json::Writer w;
  w.value(v);
  writeLine(w.view());
}

void respond(const value& id, value result) {
  writeJSON(object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void respondError(const value& id, int code, std::string_view message) {
  writeJSON(object{{"jsonrpc", "2.0"}, {"id", id}, {"error", object{{"code", code}, {"message", message}}}});
}

void update(const std::string& session, object u) {
  writeJSON(object{{"jsonrpc", "2.0"},
                   {"method", "session/update"},
                   {"params", object{{"sessionId", session}, {"update", std::move(u)}}}});
}

void chunk(const std::string& session, std::string_view kind, std::string_view text) {
  update(session, object{{"sessionUpdate", kind}, {"content", object{{"type", "text"}, {"text", text}}}});
}

const object* objectAt(const object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const value* v = o->if_contains(key);
  return v ? v->if_object() : nullptr;
}

std::string stringAt(const object* o, std::string_view key, std::string fallback = "") {
  if (o == nullptr) return fallback;
  const value* v = o->if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : fallback;
}

int64_t intAt(const object* o, std::string_view key, int64_t fallback) {
  if (o == nullptr) return fallback;
  const value* v = o->if_contains(key);
  return v && v->is_number() ? static_cast<int64_t>(v->to_number<double>()) : fallback;
}

class Agent {
 public:
  explicit Agent(value scenario) : scenario_(std::move(scenario)) {}

  const object* scenario() const { return scenario_.if_object(); }

  // The answer to one of our own requests, or nullopt once cancelled.
  std::optional<value> ask(const std::string& method, value params) {
    int64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = nextID_++;
    }
    writeJSON(object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answers_.count(id) > 0 || eof_; });
    if (answers_.count(id) == 0) return std::nullopt;
    value answer = answers_[id];
    answers_.erase(id);
    return answer;
  }

  void answered(int64_t id, value message) {
    std::lock_guard lock(mu_);
    answers_[id] = std::move(message);
    cv_.notify_all();
  }

  void cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

  void inputEnded() {
    std::lock_guard lock(mu_);
    eof_ = true;
    cancelled_ = true;
    cv_.notify_all();
  }

  bool cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  // Sleeps, cut short by a cancel; false when cancelled.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return cancelled_; });
  }

  void playTurn(value id, std::string session, std::string prompt) {
    {
      std::lock_guard lock(mu_);
      cancelled_ = false;
    }
    object turn = pickTurn(prompt);
    const array* steps =
        turn.contains("steps") && turn["steps"].is_array() ? &turn["steps"].get_array() : nullptr;
    if (steps != nullptr) {
      for (const value& step : *steps) {
        if (cancelled()) break;
        if (!play(session, step.as_object())) break;
      }
    }
    if (turn.contains("noAnswer")) return;
    object result{
        {"stopReason", cancelled() ? std::string("cancelled") : stringAt(&turn, "stopReason", "end_turn")}};
    if (const value* usage = turn.if_contains("usage")) result["usage"] = *usage;
    respond(id, std::move(result));
  }

  bool play(const std::string& session, const object& step) {
    if (const value* v = step.if_contains("text"); v && !step.contains("chunks")) {
      chunk(stringAt(&step, "session", session), "agent_message_chunk", v->as_string());
    } else if (const value* t = step.if_contains("thought")) {
      chunk(session, "agent_thought_chunk", t->as_string());
    } else if (const value* n = step.if_contains("chunks")) {
      const std::string text = stringAt(&step, "text", "tok ");
      const int64_t count = static_cast<int64_t>(n->to_number<double>());
      for (int64_t i = 0; i < count && !cancelled(); i++) chunk(session, "agent_message_chunk", text);
    } else if (const object* tool = objectAt(&step, "tool")) {
      object u{{"sessionUpdate", "tool_call"},
               {"toolCallId", stringAt(tool, "id", "call_1")},
               {"title", stringAt(tool, "title", "Run a command")},
               {"kind", stringAt(tool, "kind", "execute")},
               {"status", stringAt(tool, "status", "pending")}};
      if (const value* input = tool->if_contains("input")) u["rawInput"] = *input;
      update(session, std::move(u));
    } else if (const object* tu = objectAt(&step, "toolUpdate")) {
      object u{{"sessionUpdate", "tool_call_update"},
               {"toolCallId", stringAt(tu, "id", "call_1")},
               {"status", stringAt(tu, "status", "completed")}};
      if (const value* input = tu->if_contains("input")) u["rawInput"] = *input;
      if (const value* output = tu->if_contains("output")) {
        u["rawOutput"] = *output;
        u["content"] = array{
            object{{"type", "content"},
                   {"content", object{{"type", "text"}, {"text", base::json::encode(*output).value()}}}}};
      }
      update(session, std::move(u));
    } else if (const value* plan = step.if_contains("plan")) {
      update(session, object{{"sessionUpdate", "plan"}, {"entries", *plan}});
    } else if (const value* mode = step.if_contains("mode")) {
      update(session, object{{"sessionUpdate", "current_mode_update"}, {"currentModeId", *mode}});
    } else if (const value* usage = step.if_contains("usage")) {
      object u = usage->as_object();
      u["sessionUpdate"] = "token_usage";
      update(session, std::move(u));
    } else if (const value* usage = step.if_contains("chunkUsage")) {
      update(session, object{{"sessionUpdate", "agent_message_chunk"},
                             {"content", object{{"type", "text"}, {"text", ""}}},
                             {"_meta", object{{"usage", *usage}}}});
    } else if (const object* permission = objectAt(&step, "permission")) {
      array options =
          permission->contains("options")
              ? permission->at("options").as_array()
              : array{object{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                      object{{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}};
      object params{{"sessionId", session},
                    {"toolCall", object{{"toolCallId", stringAt(permission, "toolCallId", "call_1")},
                                        {"title", stringAt(permission, "title", "Run a command")}}},
                    {"options", std::move(options)}};
      auto answer = ask("session/request_permission", std::move(params));
      std::string said = "none";
      if (answer) {
        const object* outcome = objectAt(objectAt(answer->if_object(), "result"), "outcome");
        said = stringAt(outcome, "outcome") == "selected" ? stringAt(outcome, "optionId")
                                                          : stringAt(outcome, "outcome");
      }
      chunk(session, "agent_message_chunk", "permission: " + said);
    } else if (const object* request = objectAt(&step, "request")) {
      auto answer = ask(stringAt(request, "method"),
                        request->contains("params") ? request->at("params") : value(object{}));
      chunk(session, "agent_message_chunk",
            "answer: " + (answer ? base::json::encode(*answer).value() : "none"));
    } else if (const value* ms = step.if_contains("delayMs")) {
      return pause(std::chrono::milliseconds(static_cast<int64_t>(ms->to_number<double>())));
    } else if (const value* raw = step.if_contains("raw")) {
      writeLine(raw->as_string());
    } else if (const value* bytes = step.if_contains("longLine")) {
      chunk(session, "agent_message_chunk",
            std::string(static_cast<std::size_t>(bytes->to_number<double>()), 'x'));
    } else if (const value* code = step.if_contains("exit")) {
      // Everything went out through write(2); stdio holds nothing to flush.
      ::_exit(static_cast<int>(code->to_number<double>()));
    }
    return true;
  }

 private:
  object pickTurn(const std::string& prompt) {
    const object* s = scenario();
    if (s != nullptr && s->contains("turns") && s->at("turns").is_array()) {
      for (const value& t : s->at("turns").as_array()) {
        if (!t.is_object()) continue;
        const std::string match = stringAt(&t.get_object(), "match");
        if (match.empty() || prompt.find(match) != std::string::npos) return t.get_object();
      }
    }
    return object{
        {"steps",
         array{object{{"thought", "Reading the request."}},
               object{{"plan", array{object{{"content", "Answer the prompt"},
                                            {"priority", "high"},
                                            {"status", "in_progress"}}}}},
               object{{"tool", object{{"id", "call_1"},
                                      {"title", "List files"},
                                      {"kind", "execute"},
                                      {"input", object{{"command", "ls"}}}}}},
               object{{"toolUpdate",
                       object{{"id", "call_1"}, {"status", "completed"}, {"output", "README.md\n"}}}},
               object{{"text", "Stand-in reply: "}}, object{{"text", prompt}}}},
        {"usage", object{{"inputTokens", 100}, {"outputTokens", 20}, {"totalTokens", 120}}}};
  }

  value scenario_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, value> answers_;
  int64_t nextID_ = 1000;
  bool cancelled_ = false;
  bool eof_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; i++) args += std::string(" ") + argv[i];
  std::fprintf(stderr, "standin-acp-agent: started with arguments:%s\n", args.c_str());
  value scenario = object{};
  if (const std::string path = base::getenvString("TRAVIK_STANDIN_ACP_SCENARIO"); !path.empty()) {
    auto text = base::readFile(path);
    auto parsed = text.ok() ? base::json::parseStrict(*text) : base::Result<value>(text.error());
    if (!parsed.ok()) {
      std::fprintf(stderr, "standin-acp-agent: scenario %s: %s\n", path.c_str(),
                   parsed.error().text().c_str());
      return 2;
    }
    scenario = std::move(*parsed);
  }
  std::ofstream received;
  if (const std::string path = base::getenvString("TRAVIK_STANDIN_ACP_LOG"); !path.empty()) {
    received.open(path, std::ios::app);
  }
  Agent agent(scenario);
  const object* s = agent.scenario();
  if (s != nullptr && s->contains("startup")) {
    for (const value& step : s->at("startup").as_array()) agent.play("", step.as_object());
  }
  const std::string initialize = stringAt(s, "initialize", "answer");
  std::thread turn;
  int sessions = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (received.is_open()) received << line << std::endl;
    std::fprintf(stderr, "standin-acp-agent: received %zu bytes\n", line.size());
    auto parsed = base::json::parseStrict(line);
    if (!parsed.ok() || !parsed->is_object()) continue;
    const object& message = parsed->get_object();
    const value id = message.contains("id") ? message.at("id") : value(nullptr);
    const std::string method = stringAt(&message, "method");
    const object* params = objectAt(&message, "params");
    if (method.empty()) {
      if (id.is_int64()) agent.answered(id.get_int64(), *parsed);
      continue;
    }
    if (method == "initialize") {
      if (initialize == "never") continue;
      if (initialize == "error") {
        respondError(id, -32603, "stand-in initialize failure");
        continue;
      }
      respond(id, object{{"protocolVersion", intAt(s, "protocolVersion", 1)},
                         {"agentCapabilities",
                          object{{"loadSession",
                                  !(s && s->contains("loadSession") && !s->at("loadSession").as_bool())},
                                 {"promptCapabilities",
                                  object{{"image", false}, {"audio", false}, {"embeddedContext", false}}}}},
                         {"agentInfo", object{{"name", "standin-acp-agent"},
                                              {"version", stringAt(s, "agentVersion", "0.1.0")}}},
                         {"authMethods", array{}}});
    } else if (method == "session/new") {
      respond(id,
              object{{"sessionId", "sess_" + std::to_string(++sessions) + "_" + std::to_string(::getpid())}});
    } else if (method == "session/load") {
      const std::string session = stringAt(params, "sessionId");
      if (session.rfind("sess_", 0) != 0) {
        respondError(id, -32002, "Resource not found: " + session);
        continue;
      }
      chunk(session, "user_message_chunk", "an earlier prompt");
      chunk(session, "agent_message_chunk", "an earlier answer");
      respond(id, nullptr);
    } else if (method == "session/prompt") {
      if (turn.joinable()) turn.join();
      std::string text;
      if (params && params->contains("prompt") && params->at("prompt").is_array()) {
        for (const value& block : params->at("prompt").as_array())
          text += stringAt(block.if_object(), "text");
      }
      turn = std::thread(
          [&agent, id, session = stringAt(params, "sessionId"), text] { agent.playTurn(id, session, text); });
    } else if (method == "session/cancel") {
      agent.cancel();
    } else if (!id.is_null()) {
      respondError(id, -32601, "Method not found");
    }
  }
  agent.inputEnded();
  if (turn.joinable()) turn.join();
  return 0;
}
