// Scenarios: what the stand-in harness plays on the event stream for each prompt.
//
//   {"turns":[{"match":"substring of the prompt text (optional)",
//              "framing":"payload" | "plain" | "event-lines"   (optional, default payload),
//              "abortIdleDelayMs":n   (optional: when the turn is aborted, its idle reports
//                                      follow its session.error only after n ms, as a
//                                      busy server's may; the session's next turn waits),
//              "abortSteps":[...]     (optional: when the turn is aborted, these steps are
//                                      played before its session.error, as a server
//                                      reports what the aborted turn had done so far),
//              "lateSteps":[...]      (optional: when the turn is aborted, these steps are
//                                      played after its session.error and before its
//                                      idle reports, as a server's late requests come),
//              "breaksInstance":true  (optional: an abort that reaches the turn before it
//                                      has reported session.status busy breaks the
//                                      server's instance: every later prompt is answered
//                                      with the broken-instance signature, no assistant
//                                      message, until POST /instance/dispose (harness.h):
//                                      opencode: busy, idle, session.idle, then a
//                                      session.error "Error: All fibers interrupted
//                                      without error" after the idle; kilo: busy, idle,
//                                      session.turn.close with reason "interrupted"),
//              "steps":[...]}]}
//
// Every turn begins with the prompt's user message (message.updated with role user, and
// its text part), as the server records it, then its steps.
// The first turn whose match occurs in the prompt text (or that has no match) is played;
// when none does, the default turn is. Steps, in order:
//   {"type":T,"properties":{...}}  one event. In every string of properties, $SESSION,
//                                  $MESSAGE (assistant message id), $USER_MESSAGE and
//                                  $PROMPT are replaced; a string that is exactly "$NOW"
//                                  becomes the current time in milliseconds.
//   {"raw":"..."}                  bytes written to the stream as they are.
//   {"longLine":k}                 one message.part.updated text part padded to about k
//                                  bytes of JSON, in the turn's framing.
//   {"delayMs":n}                  a pause (cut short by an abort).
//   {"deltas":n,"text":"..."}      n message.part.updated events of one text part of the
//                                  turn's assistant message, as fast as the stream takes
//                                  them (benchmarks): each carries the text (default
//                                  "token ") as its delta, and as the part's text the
//                                  text followed by its index from 1 (not the text so far,
//                                  so the stream stays linear in n).
//   {"question":{...}}             question.asked with {id:"que_...", sessionID} merged
//                                  into the given properties; the turn then waits for
//                                  POST /question/<id>/reply and emits question.replied
//                                  {sessionID, requestID, answers}. In abortSteps and
//                                  lateSteps the turn is over: the question is asked, not
//                                  waited for, and a reply to it finds no question.
//   {"permission":{...}}           permission.asked with {id:"per_...", sessionID} merged
//                                  into the given properties; the turn goes on at once.
//
// The default turn streams a realistic answer ("Stand-in reply: <prompt>") with a bash
// tool call and token counts, one event of another session (ses_other), and ends with
// session.status idle plus session.idle (opencode) or session.turn.close (kilo).
//
// Thread safety: the functions are pure or use only their arguments; playTurn runs on the
// caller's thread and calls back into TurnHost from it.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "events.h"

namespace travik::tools {

struct Turn {
  Framing framing = Framing::payload;
  std::chrono::milliseconds abortIdleDelay{0};
  boost::json::array steps;
  boost::json::array abortSteps;
  boost::json::array lateSteps;
  bool breaksInstance = false;
  // Steps of a turn already aborted: a question is asked and not waited for.
  bool over = false;
};

// An error text for a scenario document of the wrong shape, "" when it is fine.
std::string checkScenario(const boost::json::value& scenario);
// The turn of a checked scenario played for `prompt`; nullopt when no turn matches.
std::optional<Turn> pickTurn(const boost::json::value& scenario, const std::string& prompt);
// The turn played without a scenario.
Turn defaultTurn(bool kilo);
// The turn a broken instance plays for every prompt (breaksInstance above).
Turn brokenInstanceTurn(bool kilo);

struct TurnInput {
  std::string sessionID;
  std::string messageID;      // the assistant message of this turn
  std::string userMessageID;  // the prompt's message
  std::string prompt;
};

// What a playing turn needs from the server around it.
struct TurnHost {
  std::function<void(const std::string& bytes)> publish;
  std::function<std::string(Framing, std::string_view type, const boost::json::value& properties)> frame;
  // Makes question `questionID` of the session answerable; called before it is asked, so
  // that a quick reply finds it.
  std::function<void(const std::string& questionID, const std::string& sessionID)> openQuestion;
  // Waits for the reply to an open question and closes it: its answers, or nullopt once
  // `ctx` is done.
  std::function<std::optional<boost::json::value>(const std::string& questionID, const base::Context& ctx)>
      awaitReply;
  // Waits until every event-stream client has little left to write (so a fast step
  // cannot queue without bound); false once `ctx` is done. Unset: never waits.
  std::function<bool(const base::Context& ctx)> waitForRoom;
  // Called once, with the assistant's texts so far, just before the turn's ending
  // (session.idle or session.turn.close) is published: a server stores the turn before it
  // reports it over. Unset: nothing is called.
  std::function<void(const std::vector<std::string>& texts)> beforeEnding;
};

struct TurnOutcome {
  bool completed = false;          // false when ctx ended the turn
  bool busy = false;               // a session.status busy was published
  std::vector<std::string> texts;  // the assistant's text parts, final texts in order
};

TurnOutcome playTurn(const Turn& turn, const TurnInput& input, const base::Context& ctx,
                     const TurnHost& host);

}  // namespace travik::tools
