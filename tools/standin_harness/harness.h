// The stand-in harness server: answers the HTTP API that travik relies on from an
// opencode-family harness server, on loopback, for tests and demos.
//
// One Harness serves one `serve` invocation. Its identity (opencode or kilo) comes from
// the name the executable was run as. In kilo mode with credentials configured
// (KILO_SERVER_USERNAME / KILO_SERVER_PASSWORD in the server's environment), every
// request of the contract must carry exactly those credentials as HTTP Basic
// authentication, else it gets 401, as the real kilo server does.
//
// The contract:
//   GET  /global/health                 {"healthy":true,"version":...}
//   GET  /global/event                  server-sent events of every session (events.h)
//   POST /session {"title":t}           creates a session: 200 and its info record
//   GET  /session/<id>                  the info record; 404 {"name":"NotFoundError",...}
//   POST /session/<id>/prompt_async     {"parts":[{"type":"text","text":...}],"model":{...}}:
//                                       204 at once; the turn then plays on the event
//                                       stream (scenario.h). Prompts for a session whose
//                                       turn is playing wait for it, in order.
//   POST /question/<id>/reply           {"answers":[[...],...]}: 200 true when pending
//   POST /session/<id>/abort            200 true; ends the playing turn with its
//                                       abortSteps (scenario.h), session.error
//                                       (MessageAbortedError), session.status idle and
//                                       session.idle (opencode) or session.turn.close
//                                       (kilo), and drops the prompts queued behind it;
//                                       a turn may delay the idle reports
//                                       (abortIdleDelayMs, scenario.h), and the
//                                       session's next prompt waits for them
//   POST /instance/dispose              200 true; repairs an instance an early abort broke
//                                       (breaksInstance, scenario.h): prompts are answered
//                                       again
// Sessions are files of a SessionStore (store.h), shared with `export` and `import`.
//
// Control endpoints, never authenticated and never logged (tests and demos only):
//   POST /_standin/scenario     a scenario document kept in memory; it takes precedence
//                               over the file named by TRAVIK_STANDIN_HARNESS_SCENARIO,
//                               which is read at each prompt. 204, or 400 with a text.
//   POST /_standin/emit         the body, written as it is to every event-stream client
//                               now; 200 with the number of clients.
//   GET  /_standin/subscribers  the number of event-stream clients connected now.
//   POST /_standin/script, GET /_standin/log (control.h)
//   POST /_standin/reset        forgets the log, the scripts and the posted scenario,
//                               and repairs a broken instance (sessions stay). 204.
//
// Thread safety: handlers run concurrently on the server's worker threads; each turn
// plays on a thread of its session. The members are set before installRoutes() and then
// only read, or are guarded by mu_, which is never held while calling out (cancelling a
// Context runs callbacks that take it).
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net/http_server.h"
#include "control.h"
#include "events.h"
#include "scenario.h"
#include "store.h"

namespace travik::tools {

struct HarnessIdentity {
  std::string name;     // "opencode" or "kilo"
  std::string version;  // what --version prints and /global/health reports
};

// The identity of the executable run as argv0: "kilo" when its base name is kilo,
// else "opencode"; TRAVIK_STANDIN_HARNESS_VERSION overrides the version.
HarnessIdentity identityFor(const std::string& argv0);

// A JSON answer, and the error body of the harness {"name":N,"data":{"message":M}}.
void replyJSON(base::http::ResponseWriter& writer, int status, std::string_view body);
void replyError(base::http::ResponseWriter& writer, int status, std::string_view name,
                std::string_view message);

class Harness {
 public:
  // Basic-authentication credentials; both empty means none are required.
  struct Credentials {
    std::string username;
    std::string password;
  };
  struct Settings {
    std::string stateDirectory;  // of the SessionStore
    std::string directory;       // the working directory: new sessions' directory
    std::chrono::milliseconds heartbeat{5000};
    std::string scenarioFile;  // "" when none
  };

  Harness(HarnessIdentity identity, Credentials credentials, Settings settings);
  ~Harness();  // stop()

  // Registers every endpoint on `server` (before it starts).
  void installRoutes(base::http::Server& server);
  // Ends the event streams and the turns and joins the turn threads; call it before the
  // server's shutdown so that no handler keeps it waiting.
  void stop();

 private:
  struct Pending {
    TurnInput input;
    Turn turn;
    std::optional<boost::json::object> model;
    base::Context ctx;
  };
  struct SessionTurns {
    std::deque<Pending> queue;
    std::optional<base::Context> current;  // of the turn playing now
    bool running = false;                  // a runner thread is on the queue
    std::thread runner;
  };
  struct Question {
    std::string sessionID;
    std::optional<boost::json::value> answers;
  };

  // Wraps a handler of the contract: request log and scripts, then kilo's authentication.
  base::http::Handler entry(base::http::Handler handler);
  base::http::Handler guarded(base::http::Handler handler) const;
  void dispatch(base::http::ServerRequest& request, base::http::ResponseWriter& writer);
  void handleControl(base::http::ServerRequest& request, base::http::ResponseWriter& writer);
  void handleHealth(base::http::ServerRequest& request, base::http::ResponseWriter& writer) const;
  void handleCreateSession(base::http::ServerRequest& request, base::http::ResponseWriter& writer);
  void handleGetSession(const std::string& id, base::http::ResponseWriter& writer);

  // turns.cpp
  void handlePrompt(const std::string& sessionID, base::http::ServerRequest& request,
                    base::http::ResponseWriter& writer);
  void handleAbort(const std::string& sessionID, base::http::ResponseWriter& writer);
  void handleDispose(base::http::ResponseWriter& writer);
  void handleReply(const std::string& questionID, base::http::ServerRequest& request,
                   base::http::ResponseWriter& writer);
  // The scenario turn for `prompt`: posted scenario, else the file, else the default.
  base::Result<Turn> chooseTurn(const std::string& prompt);
  void runTurns(const std::string& sessionID);
  void playOne(Pending& pending);
  std::optional<boost::json::value> awaitReply(const std::string& questionID, const base::Context& ctx);
  void publish(Framing framing, std::string_view type, const boost::json::value& properties);

  const HarnessIdentity identity_;
  // The exact Authorization value accepted; empty when none is required.
  const std::string expectedAuthorization_;
  const Settings settings_;
  const base::Context root_ = base::Context::withCancel(base::Context::background());
  SessionStore store_;
  EventHub hub_;
  RequestControl control_;

  std::mutex mu_;
  std::condition_variable questionsChanged_;          // with mu_
  std::optional<boost::json::value> postedScenario_;  // guarded by mu_
  std::map<std::string, SessionTurns> turns_;         // by session id; guarded by mu_
  std::map<std::string, Question> questions_;         // pending, by question id; guarded by mu_
  bool stopping_ = false;                             // guarded by mu_
  bool instanceBroken_ = false;                       // guarded by mu_
};

}  // namespace travik::tools
