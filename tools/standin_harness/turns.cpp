// The turns of the stand-in harness: prompts queued per session, played by one thread per
// busy session, aborted on request, and paused by question steps until their reply.
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "harness.h"

namespace travik::tools {
namespace {

// How many events a fast step lets a client's queue hold before it waits for the
// client to catch up.
constexpr std::size_t kMaxQueuedEvents = 4096;

// The prompt of a prompt_async body, or an error text for a body of the wrong shape.
std::string readPrompt(const boost::json::value& body, std::string& prompt,
                       std::optional<boost::json::object>& model) {
  // Joins the text parts with newlines, so texts a and b become two lines. `prompt` must come in
  // empty, and the caller must drop it on an error, which can leave it partly filled.
  const auto* parts = body.is_object() ? body.get_object().if_contains("parts") : nullptr;
  if (parts == nullptr || !parts->is_array() || parts->get_array().empty()) {
    return "body must be {\"parts\": [{\"type\": \"text\", \"text\": ...}, ...]}";
  }
  for (const auto& part : parts->get_array()) {
    const auto* type = part.is_object() ? part.get_object().if_contains("type") : nullptr;
    if (type == nullptr || !type->is_string()) return "every part needs a string type";
    // Parts of other types are skipped, not refused, so a body without a text part passes with an
    // empty prompt.
    if (type->get_string() != "text") continue;
    const auto* text = part.get_object().if_contains("text");
    if (text == nullptr || !text->is_string()) return "a text part needs a string text";
    if (!prompt.empty()) prompt += "\n";
    prompt += text->get_string();
  }
  if (const auto* m = body.get_object().if_contains("model"); m != nullptr && !m->is_null()) {
    const auto* provider = m->is_object() ? m->get_object().if_contains("providerID") : nullptr;
    const auto* id = m->is_object() ? m->get_object().if_contains("modelID") : nullptr;
    if (provider == nullptr || id == nullptr || !provider->is_string() || !id->is_string()) {
      return "model must be {\"providerID\": string, \"modelID\": string}";
    }
    model = boost::json::object{{"providerID", *provider}, {"modelID", *id}};
  }
  return "";
}

}  // namespace

// A posted scenario wins over the scenario file, and the default turn is the fallback for both,
// also when a scenario has no matching turn. The posted one is copied out under mu_ so that file
// reading and matching run without the lock.
base::Result<Turn> Harness::chooseTurn(const std::string& prompt) {
  std::optional<boost::json::value> scenario;
  {
    std::lock_guard<std::mutex> lock(mu_);
    scenario = postedScenario_;
  }
  // The file is read again for each prompt that gets here, so an edit counts from the next prompt
  // on. A broken file fails the prompt; it does not fall back to the default turn.
  if (!scenario && !settings_.scenarioFile.empty()) {
    TRAVIK_TRY_ASSIGN(std::string text, base::readFile(settings_.scenarioFile));
    auto doc = base::json::parseStrict(text);
    if (!doc.ok()) return base::Error::wrap("scenario " + settings_.scenarioFile, doc.error());
    if (std::string err = checkScenario(*doc); !err.empty()) {
      return base::Error("scenario " + settings_.scenarioFile + ": " + err);
    }
    scenario = std::move(*doc);
  }
  if (scenario) {
    if (auto turn = pickTurn(*scenario, prompt)) return std::move(*turn);
  }
  return defaultTurn(identity_.name == "kilo");
}

// Checks body, session and scenario first, so a refused prompt leaves no events and no stored
// message. The 204 means queued, not answered: the turn itself is played on the session's runner
// thread and seen on the event stream.
void Harness::handlePrompt(const std::string& sessionID, base::http::ServerRequest& request,
                           base::http::ResponseWriter& writer) {
  auto body = base::json::parseFirst(request.body);
  if (!body.ok()) return replyError(writer, 400, "BadRequest", body.error().text());
  std::string prompt;
  std::optional<boost::json::object> model;
  if (std::string err = readPrompt(*body, prompt, model); !err.empty()) {
    return replyError(writer, 400, "BadRequest", err);
  }
  auto document = store_.load(sessionID);
  if (!document.ok()) return replyError(writer, 500, "UnknownError", document.error().text());
  if (!*document) return replyError(writer, 404, "NotFoundError", "Session not found: " + sessionID);
  // The turn is fixed here, when the prompt arrives; a scenario posted while it waits in the queue
  // no longer changes it.
  auto turn = chooseTurn(prompt);
  if (!turn.ok()) return replyError(writer, 500, "UnknownError", turn.error().text());

  // The context is a child of root_: handleAbort can cancel this turn alone, while stop() reaches
  // it through root_. The first new id is the assistant message's, the second the user message's.
  Pending pending{TurnInput{sessionID, randomID("msg_"), randomID("msg_"), prompt}, std::move(*turn),
                  std::move(model), base::Context::withCancel(root_)};
  std::thread finished;
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    accepted = !stopping_;
  }
  if (!accepted) return replyError(writer, 503, "UnknownError", "the server is stopping");
  {
    std::lock_guard<std::mutex> lock(mu_);
    SessionTurns& session = turns_[sessionID];
    session.queue.push_back(std::move(pending));
    if (!session.running) {
      session.running = true;
      // The old handle is moved out before the new thread is assigned, because assigning to a
      // std::thread that is still joinable terminates the process.
      finished = std::move(session.runner);
      session.runner = std::thread([this, sessionID] { runTurns(sessionID); });
    }
  }
  // The previous runner has set running to false and is returning, or is gone.
  if (finished.joinable()) finished.join();
  writer.writeHeader(204);
}

void Harness::runTurns(const std::string& sessionID) {
  for (;;) {
    std::optional<Pending> pending;
    {
      std::lock_guard<std::mutex> lock(mu_);
      SessionTurns& session = turns_[sessionID];
      // The queue check and the clearing of `running` share one hold of mu_. A prompt queued
      // before is still seen here, and one queued after finds running false and starts a new
      // runner, so none is stranded.
      if (session.queue.empty() || stopping_) {
        session.running = false;
        return;
      }
      pending.emplace(std::move(session.queue.front()));
      session.queue.pop_front();
      session.current = pending->ctx;
    }
    playOne(*pending);
    std::lock_guard<std::mutex> lock(mu_);
    turns_[sessionID].current.reset();
  }
}

// Publishes the user message, plays the steps and stores the result. An aborted turn then gets its
// closing events from here, in the order abortSteps, session.error, lateSteps, idle. Must be
// called without mu_, which this function and the host callbacks take themselves.
void Harness::playOne(Pending& pending) {
  const TurnInput& input = pending.input;
  bool broken = false;
  {
    // Read when the turn starts, not when it was queued, so a prompt that waited behind the
    // breaking abort is answered as broken too.
    std::lock_guard<std::mutex> lock(mu_);
    broken = instanceBroken_;
  }
  if (broken) {
    Turn signature = brokenInstanceTurn(identity_.name == "kilo");
    signature.framing = pending.turn.framing;
    pending.turn = std::move(signature);
  }
  const int64_t started = nowMillis();
  boost::json::object userInfo{{"id", input.userMessageID},
                               {"sessionID", input.sessionID},
                               {"role", "user"},
                               {"time", boost::json::object{{"created", started}}}};
  if (pending.model) userInfo["model"] = *pending.model;

  TurnHost host;
  host.publish = [this](const std::string& bytes) { hub_.publish(bytes); };
  host.frame = [this](Framing framing, std::string_view type, const boost::json::value& properties) {
    return hub_.frame(framing, type, properties);
  };
  host.openQuestion = [this](const std::string& questionID, const std::string& sessionID) {
    std::lock_guard<std::mutex> lock(mu_);
    // A question without answers is open: handleReply accepts a reply only in this state.
    questions_[questionID] = Question{sessionID, std::nullopt};
  };
  host.awaitReply = [this](const std::string& questionID, const base::Context& ctx) {
    return awaitReply(questionID, ctx);
  };
  host.waitForRoom = [this](const base::Context& ctx) {
    // Checks once a millisecond until deepestQueue() is at most 4096, so a slow client holds the
    // turn back. Cancelling the turn ends the wait with false.
    while (hub_.deepestQueue() > kMaxQueuedEvents) {
      if (!ctx.sleepFor(std::chrono::milliseconds(1))) return false;
    }
    return true;
  };
  // The server records the prompt as the session's user message before the turn plays,
  // as opencode and kilo do: every turn's events begin with it.
  publish(pending.turn.framing, "message.updated", boost::json::object{{"info", userInfo}});
  publish(pending.turn.framing, "message.part.updated",
          boost::json::object{{"part", boost::json::object{{"id", "prt_" + input.userMessageID + "_1"},
                                                           {"sessionID", input.sessionID},
                                                           {"messageID", input.userMessageID},
                                                           {"type", "text"},
                                                           {"text", input.prompt}}}});
  // The turn is stored just before its ending goes out (a client that reads the session
  // on the ending finds it), or after the turn when it has no ending (aborted).
  bool stored = false;
  auto store = [&](const std::vector<std::string>& texts) {
    // A turn with an ending gets here twice, from beforeEnding and from the call after playTurn;
    // without this check its messages would be stored twice.
    if (stored) return;
    stored = true;
    boost::json::array assistantParts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      assistantParts.push_back(
          boost::json::object{{"id", "prt_" + input.messageID + "_" + std::to_string(i + 1)},
                              {"sessionID", input.sessionID},
                              {"messageID", input.messageID},
                              {"type", "text"},
                              {"text", texts[i]}});
    }
    const int64_t ended = nowMillis();
    auto recorded = store_.update(input.sessionID, [&](boost::json::object& document) {
      auto& messages = document["messages"];
      if (!messages.is_array()) messages = boost::json::array{};
      messages.get_array().push_back(boost::json::object{
          {"info", userInfo},
          {"parts", boost::json::array{boost::json::object{{"id", "prt_" + input.userMessageID + "_1"},
                                                           {"sessionID", input.sessionID},
                                                           {"messageID", input.userMessageID},
                                                           {"type", "text"},
                                                           {"text", input.prompt}}}}});
      // A broken instance records the prompt and no answer.
      if (!broken) {
        messages.get_array().push_back(boost::json::object{
            {"info",
             boost::json::object{{"id", input.messageID},
                                 {"sessionID", input.sessionID},
                                 {"role", "assistant"},
                                 {"parentID", input.userMessageID},
                                 {"time", boost::json::object{{"created", started}, {"completed", ended}}}}},
            {"parts", std::move(assistantParts)}});
      }
      if (auto* info = document["info"].if_object()) {
        auto& time = (*info)["time"];
        if (!time.is_object()) time.emplace_object();
        time.get_object()["updated"] = ended;
      }
    });
    if (!recorded.ok()) std::fprintf(stderr, "stand-in: record turn: %s\n", recorded.error().text().c_str());
  };
  // std::function holds a copy of the lambda, but its captures are references, so both callers
  // share the one `stored` flag.
  host.beforeEnding = store;
  const TurnOutcome outcome = playTurn(pending.turn, input, pending.ctx, host);
  store(outcome.texts);

  // A turn that played to its end needs nothing more. The rest is for an abort by request; a turn
  // cut short by stop() gets no closing events.
  if (outcome.completed) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
  }
  const Framing framing = pending.turn.framing;
  // The tail runs on root_ because the turn's own context is already cancelled. It shares `host`,
  // and an ending among its steps stores nothing again, since `stored` is set by now.
  auto playTail = [&](const boost::json::array& steps) {
    if (steps.empty()) return;
    Turn tail;
    tail.framing = framing;
    tail.steps = steps;
    tail.over = true;
    (void)playTurn(tail, input, root_, host);
  };
  playTail(pending.turn.abortSteps);
  // An abort before the turn got going breaks the instance; the next prompt, which may
  // follow the session.error at once, finds it broken.
  if (pending.turn.breaksInstance && !outcome.busy) {
    std::lock_guard<std::mutex> lock(mu_);
    instanceBroken_ = true;
  }
  publish(framing, "session.error",
          boost::json::object{
              {"sessionID", input.sessionID},
              {"error", boost::json::object{
                            {"name", "MessageAbortedError"},
                            {"data", boost::json::object{{"message", "The operation was aborted."}}}}}});
  playTail(pending.turn.lateSteps);
  auto idle = [this, framing, sessionID = input.sessionID] {
    publish(framing, "session.status",
            boost::json::object{{"sessionID", sessionID}, {"status", boost::json::object{{"type", "idle"}}}});
    publish(framing, identity_.name == "kilo" ? "session.turn.close" : "session.idle",
            boost::json::object{{"sessionID", sessionID}});
  };
  // A busy server may report the aborted turn's idle late; the session's next prompt
  // waits for it, as the harness servers' do (its user message comes after).
  const std::chrono::milliseconds delay = pending.turn.abortIdleDelay;
  // Only stop() can cut this sleep short, and then the idle reports are left out.
  if (delay.count() == 0 || root_.sleepFor(delay)) idle();
}

// Cancels one turn, the playing one or else the first in the queue, and drops the prompts behind
// it without events for them. A session with nothing to abort still gets 200. The reply does not
// wait for the abort's events.
void Harness::handleAbort(const std::string& sessionID, base::http::ResponseWriter& writer) {
  auto document = store_.load(sessionID);
  if (!document.ok()) return replyError(writer, 500, "UnknownError", document.error().text());
  if (!*document) return replyError(writer, 404, "NotFoundError", "Session not found: " + sessionID);
  std::optional<base::Context> victim;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = turns_.find(sessionID);
    if (it != turns_.end()) {
      SessionTurns& session = it->second;
      if (session.current) {
        victim = session.current;
        session.queue.clear();
      } else if (!session.queue.empty()) {
        // The runner has not picked up its first prompt yet: that one still ends with the
        // abort events, the rest are dropped.
        victim = session.queue.front().ctx;
        session.queue.erase(session.queue.begin() + 1, session.queue.end());
      }
    }
  }
  // Outside mu_: cancelling runs callbacks that take it.
  if (victim) victim->cancel();
  replyJSON(writer, 200, "true");
}

// Only clears the flag: turns that play or wait are left alone, and the next one to start is
// played normally again.
void Harness::handleDispose(base::http::ResponseWriter& writer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    instanceBroken_ = false;
  }
  replyJSON(writer, 200, "true");
}

std::optional<boost::json::value> Harness::awaitReply(const std::string& questionID,
                                                      const base::Context& ctx) {
  // The callback takes mu_ before it notifies, so a cancel cannot slip in between the waiter's
  // check and its sleep and be missed. It is registered before mu_ is locked here because it needs
  // that lock itself.
  auto wake = ctx.onCancel([this] {
    std::lock_guard<std::mutex> lock(mu_);
    questionsChanged_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  // All questions share one condition variable, so a wake-up may be meant for another one; the
  // predicate sorts that out.
  questionsChanged_.wait(lock, [&] { return ctx.done() || questions_[questionID].answers.has_value(); });
  std::optional<boost::json::value> answers = std::move(questions_[questionID].answers);
  // Removing the entry closes the question, so a later reply gets 404. When a cancel and a reply
  // come together, the cancel wins and the answers are dropped.
  questions_.erase(questionID);
  if (ctx.done()) return std::nullopt;
  return answers;
}

void Harness::handleReply(const std::string& questionID, base::http::ServerRequest& request,
                          base::http::ResponseWriter& writer) {
  auto body = base::json::parseFirst(request.body);
  const auto* answers = body.ok() && body->is_object() ? body->get_object().if_contains("answers") : nullptr;
  // `valid` is also in the loop conditions, so checking stops at the first bad entry and missing
  // answers are not dereferenced. [["yes"], []] passes, as does an empty outer array; ["yes"] does
  // not.
  bool valid = answers != nullptr && answers->is_array();
  for (std::size_t i = 0; valid && i < answers->get_array().size(); ++i) {
    const auto& answer = answers->get_array()[i];
    valid = answer.is_array();
    for (std::size_t j = 0; valid && j < answer.get_array().size(); ++j)
      valid = answer.get_array()[j].is_string();
  }
  if (!valid)
    return replyError(writer, 400, "BadRequest", "body must be {\"answers\": [[string, ...], ...]}");
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = questions_.find(questionID);
    // An answered question stays in the map until its waiter wakes and erases it; a second reply
    // in that gap gets 404 and cannot replace the first.
    if (it == questions_.end() || it->second.answers) {
      return replyError(writer, 404, "NotFoundError", "Question not found: " + questionID);
    }
    it->second.answers = *answers;
    questionsChanged_.notify_all();
  }
  replyJSON(writer, 200, "true");
}

// The order matters. The flag and the emptied queues keep a runner from going on to another turn,
// and the cancel ends the one it plays. Cancelling and joining happen outside mu_, since cancel
// callbacks and runners both take it. The hub closes last because runners publish until they are
// joined.
void Harness::stop() {
  std::vector<std::thread> runners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [id, session] : turns_) {
      session.queue.clear();
      if (session.runner.joinable()) runners.push_back(std::move(session.runner));
    }
  }
  root_.cancel();
  for (std::thread& runner : runners) runner.join();
  hub_.close();
}

}  // namespace travik::tools
