// The request log and the response scripts of the stand-in harness, behind its control
// endpoints (which travik never calls):
//
//   POST /_standin/script  {"rules":[{"method":"POST","path":"/session","responses":[
//                            {"status":500,"body":"raw text","times":1},
//                            {"status":201,"json":{...},"headers":{"X-A":"b"}},
//                            {"delayMs":300},{"drop":true}]}]}
//        A received request whose method and exact path match a rule takes the rule's
//        next response (times repeats it); one with a status answers instead of the
//        normal handler, a drop closes the connection, a delay alone waits and then falls
//        through. Exhausted rules fall through. A new rule for the same method and path
//        replaces the old one. Answers 204, or 400 with a text for a bad document.
//   GET  /_standin/log     every other request received, oldest first, as a JSON array of
//                          {"method","path","headers":{lower-case name: value},"body","time",
//                          "timeMicros"} (time since the Unix epoch, in milliseconds and in
//                          microseconds).
//
// Scripts and the log apply before authentication, so they see and answer requests that
// kilo mode would refuse.
//
// Thread safety: every member may be called from any thread; state is under one mutex
// that is never held while waiting or writing to a socket.
#pragma once

#include <boost/json.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/net/http_server.h"

namespace travik::tools {

class RequestControl {
 public:
  // Logs `request` and plays its scripted response if it has one; true when the request
  // has been answered (or dropped) and the normal handler must not run.
  bool intercept(base::http::ServerRequest& request, base::http::ResponseWriter& writer);

  // The script document's error text, or "" once it is applied.
  std::string applyScript(const boost::json::value& doc);
  // The log as the JSON text GET /_standin/log answers.
  std::string logJSON();
  // Forgets the log and the scripts.
  void reset();

 private:
  struct ScriptedResponse {
    int status = 0;  // 0: no answer of its own
    bool drop = false;
    int delayMs = 0;
    int times = 1;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  std::mutex mu_;
  boost::json::array log_;                                       // guarded by mu_
  std::map<std::string, std::deque<ScriptedResponse>> scripts_;  // key "METHOD path"; guarded by mu_
};

}  // namespace travik::tools
