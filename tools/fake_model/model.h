// The fake model: a real HTTP server that answers the OpenAI chat-completions API the
// way a hosted model does, so that real harnesses (opencode, kilo, ACP agents) can run
// whole turns on loopback. It answers from a script and records every request.
//
//   POST /v1/chat/completions   streamed (SSE "data: {chunk}" lines, then
//                               "data: [DONE]") when the body has "stream": true, else
//                               one chat.completion object
//   GET  /v1/models             the one model, "fake-model"
//
// Control endpoints (under /_fake/, never used by a harness):
//   POST /_fake/script  {"rules":[{"match":"deploy", "on":"user", "times":1,
//                          "text":"Deploying.", "chunkBytes":8, "delayMs":50,
//                          "firstDelayMs":0, "toolCalls":[{"name":"bash",
//                          "arguments":{"command":"echo hi","description":"echo"}}],
//                          "usage":{"prompt_tokens":100,"completion_tokens":20},
//                          "status":0}]}
//        Replaces the rules. A request takes the first rule that fits it: "match" (if
//        given) must occur in the text of the request's last user message; "on" says
//        what the request's last message must be: "user" (the default: a new prompt),
//        "tool" (a tool's result coming back) or "any"; "agent" false lets the rule
//        also answer requests without tools (a harness's title or summary requests,
//        which otherwise always get the title answer below). "times" is how often the
//        rule answers (0, the default: without limit). A rule with "status" answers
//        that HTTP error instead. Text is streamed in pieces of "chunkBytes" bytes,
//        "delayMs" apart (slow streaming, for interrupts that land mid-answer).
//        A request no rule fits gets "Fake model reply." with the default usage.
//   GET  /_fake/log     the received model requests, oldest first: {"seq","atMs",
//                       "path","rule" (index or -1),"agent","lastRole","lastUser",
//                       "completed" (the whole answer was written),"body"}
//   POST /_fake/reset   forgets the rules and the log
// Thread safety: handlers run concurrently; the state is under one mutex that is never
// held while sleeping or writing to a socket.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/http_server.h"

namespace travik::tools {

struct ModelToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
};

struct ModelRule {
  std::string match;
  std::string on = "user";  // "user", "tool", "any"
  bool agentOnly = true;
  int64_t times = 0;  // 0: no limit
  int64_t used = 0;
  int status = 0;
  std::string text;
  std::vector<ModelToolCall> toolCalls;
  size_t chunkBytes = 16;
  int delayMs = 0;
  int firstDelayMs = 0;
  int64_t promptTokens = 100;
  int64_t completionTokens = 20;
};

// The rules of a script document, or an error text.
std::string parseModelScript(const boost::json::value& doc, std::vector<ModelRule>& out);

class FakeModel {
 public:
  void install(base::http::Server& server);
  void setRules(std::vector<ModelRule> rules);

 private:
  struct Logged {
    int64_t seq = 0, atMs = 0;
    std::string path;
    int rule = -1;
    bool agent = false, completed = false;
    std::string lastRole, lastUser;
    boost::json::value body;
  };
  void complete(base::http::ServerRequest& req, base::http::ResponseWriter& w);
  void control(base::http::ServerRequest& req, base::http::ResponseWriter& w);
  void markCompleted(int64_t seq);

  std::mutex mu_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::vector<ModelRule> rules_;  // guarded by mu_
  std::vector<Logged> log_;       // guarded by mu_
  int64_t nextSeq_ = 1;           // guarded by mu_
  int64_t nextCall_ = 1;          // tool call ids; guarded by mu_
};

}  // namespace travik::tools
