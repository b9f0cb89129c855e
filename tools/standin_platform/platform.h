// The stand-in platform: a real HTTP server that answers the sandbox Self-API the way
// the platform does, records every request it receives, and can be scripted per test.
//
// Control endpoints (under /_standin/, never used by travik):
//   POST /_standin/script  {"rules":[{"method":"GET","path":"/sandbox-self/me",
//                            "responses":[{"status":503,"times":4},{"drop":true},
//                            {"status":429,"headers":{"Retry-After":"2"}},
//                            {"status":200,"body":"raw text"},{"status":200,"json":{...}},
//                            {"delayMs":300}]}]}
//        Each received request that matches a rule (method and exact path) takes the
//        rule's next response; a response without "status" (only a delay) falls through
//        to the normal answer after its delay. Exhausted rules fall through as well.
//   POST /_standin/state   {"identity":{...}, "identityVerbatim":bool, "token":"...",
//                           "credentials":{"host":{...}}}
//        The identity gets the registered ports as "ports" unless it has that member or
//        identityVerbatim is set.
//   GET  /_standin/log     the received requests as a JSON array
//
// The run endpoints POST /sandbox-self/runs/<id>/checkpoint and /complete check the
// bearer token and the body (422 {"error": ...} naming the first fault) and answer
// {"accepted": true}; scripts give them other answers (statuses, directives, delays,
// dropped connections) like any other endpoint. Every delivery is in the log.
//   POST /_standin/reset   forgets log, scripts, registered ports and activity
// Thread safety: every handler may run concurrently; all state is under one mutex that
// is never held while waiting or writing to a socket.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/http_server.h"

namespace travik::tools {

struct ScriptedResponse {
  int status = 0;  // 0: no answer of its own (delay only, then the normal answer)
  bool drop = false;
  int delayMs = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int times = 1;
};

struct LoggedRequest {
  int64_t seq = 0;
  int64_t atMs = 0;  // since the stand-in started
  std::string method, path, query, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The first fault of a checkpoint (completion false) or completion body, or "".
std::string checkRunBody(const boost::json::object& body, bool completion);

class Platform {
 public:
  Platform(std::string token, std::string sandboxID);
  void install(base::http::Server& server);

  // Applies a control document; returns an error text or "".
  std::string applyScript(const boost::json::value& doc);
  std::string applyState(const boost::json::value& doc);

 private:
  void handle(base::http::ServerRequest& req, base::http::ResponseWriter& w);
  void answerAPI(base::http::ServerRequest& req, base::http::ResponseWriter& w);
  void handleControl(base::http::ServerRequest& req, base::http::ResponseWriter& w);
  std::string identityJSON();  // needs mu_ held

  std::mutex mu_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::string token_;              // guarded by mu_
  boost::json::object identity_;   // guarded by mu_
  bool identityVerbatim_ = false;  // send identity_ as given, without the registered ports; guarded by mu_
  std::map<int64_t, boost::json::object> ports_;                 // guarded by mu_
  std::map<std::string, boost::json::object> credentials_;       // guarded by mu_
  std::map<std::string, std::deque<ScriptedResponse>> scripts_;  // key "METHOD path"; guarded by mu_
  std::vector<LoggedRequest> log_;                               // guarded by mu_
  int64_t nextSeq_ = 1;                                          // guarded by mu_
  std::string previewDomain_ = "preview.travik.test";            // guarded by mu_
};

}  // namespace travik::tools
