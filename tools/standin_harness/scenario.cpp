/*
 * Checks scenario documents, selects the turn that fits a prompt, and plays a turn's steps as
 * events through the callbacks of a TurnHost. checkScenario must have accepted a document before
 * pickTurn reads it, because pickTurn and playTurn access fields and array elements without
 * checking their kinds again. The built-in turns are written in the same step format, so they take
 * the same path through playTurn. Placeholders stay in the steps until playTurn expands them with
 * the ids and prompt of its TurnInput. Nothing here is kept between calls: the collected texts and
 * the outcome are local to one playTurn call.
 */
#include "scenario.h"

#include <map>

#include "base/json.h"
#include "store.h"

namespace travik::tools {
namespace {

// The default turn, with the placeholders of a scenario; the ending is added per harness.
// (The prompt's user message comes before every turn: the server records it.)
constexpr const char* kDefaultSteps = R"([
 {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
 {"type":"message.updated","properties":{"info":{"id":"$MESSAGE","sessionID":"$SESSION","role":"assistant",
   "parentID":"$USER_MESSAGE","time":{"created":"$NOW"}}}},
 {"type":"message.part.updated","properties":{"part":{"id":"prt_$MESSAGE_0","sessionID":"$SESSION",
   "messageID":"$MESSAGE","type":"step-start"}}},
 {"type":"message.part.updated","properties":{"part":{"id":"prt_$MESSAGE_1","sessionID":"$SESSION",
   "messageID":"$MESSAGE","type":"text","text":"Stand-in "},"delta":"Stand-in "}},
 {"type":"message.part.updated","properties":{"part":{"id":"prt_$MESSAGE_1","sessionID":"$SESSION",
   "messageID":"$MESSAGE","type":"text","text":"Stand-in reply: "},"delta":"reply: "}},
 {"type":"message.part.updated","properties":{"part":{"id":"prt_$MESSAGE_1","sessionID":"$SESSION",
   "messageID":"$MESSAGE","type":"text","text":"Stand-in reply: $PROMPT"},"delta":"$PROMPT"}},
 {"type":"message.part.updated","properties":{"part":{"id":"prt_$MESSAGE_2","sessionID":"$SESSION",
   "messageID":"$MESSAGE","type":"tool","tool":"bash","callID":"call_$MESSAGE",
   "state":{"status":"pending","input":{},"raw":""}}}},
 {"type":"message.part.updated","properties":{"part":{"id":"prt_$MESSAGE_2","sessionID":"$SESSION",
   "messageID":"$MESSAGE","type":"tool","tool":"bash","callID":"call_$MESSAGE",
   "state":{"status":"running","input":{"command":"echo stand-in","description":"Print a word"},
   "time":{"start":"$NOW"}}}}},
 {"type":"message.part.updated","properties":{"part":{"id":"prt_$MESSAGE_2","sessionID":"$SESSION",
   "messageID":"$MESSAGE","type":"tool","tool":"bash","callID":"call_$MESSAGE",
   "state":{"status":"completed","input":{"command":"echo stand-in","description":"Print a word"},
   "output":"stand-in\n","title":"echo stand-in","metadata":{"exit":0,"output":"stand-in\n"},
   "time":{"start":"$NOW","end":"$NOW"}}}}},
 {"type":"message.part.updated","properties":{"part":{"id":"prt_$MESSAGE_3","sessionID":"$SESSION",
   "messageID":"$MESSAGE","type":"step-finish","reason":"stop","cost":0,
   "tokens":{"input":120,"output":16,"reasoning":0,"cache":{"read":8,"write":0}}}}},
 {"type":"message.updated","properties":{"info":{"id":"$MESSAGE","sessionID":"$SESSION","role":"assistant",
   "parentID":"$USER_MESSAGE","cost":0,"tokens":{"input":120,"output":16,"reasoning":0,
   "cache":{"read":8,"write":0}},"time":{"created":"$NOW","completed":"$NOW"}}}},
 {"type":"session.updated","properties":{"info":{"id":"ses_other","title":"Another session",
   "directory":"/elsewhere","version":"0.0.0","time":{"created":"$NOW","updated":"$NOW"}}}},
 {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}}
])";

constexpr const char* kOpencodeEnding = R"({"type":"session.idle","properties":{"sessionID":"$SESSION"}})";
// Repeats the final text of part prt_$MESSAGE_1 from the default steps, so the two wordings have
// to change together. The copy does not affect the outcome's texts, which playTurn collects from
// message.part.updated alone.
constexpr const char* kKiloEnding = R"({"type":"session.turn.close","properties":{"sessionID":"$SESSION",
 "part":{"id":"prt_$MESSAGE_1","sessionID":"$SESSION","messageID":"$MESSAGE","type":"text",
 "text":"Stand-in reply: $PROMPT","tokens":{"input":120,"output":16,"reasoning":0,"cache":{"read":8,"write":0}}}}})";

// What a broken instance answers a prompt with; the ending is added per harness.
constexpr const char* kBrokenSteps = R"([
 {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
 {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}}
])";
// The idle event precedes the error, so playTurn calls beforeEnding, with no texts because no part
// was sent, before the error goes out.
constexpr const char* kOpencodeBrokenEnding[] = {
    R"({"type":"session.idle","properties":{"sessionID":"$SESSION"}})",
    R"({"type":"session.error","properties":{"sessionID":"$SESSION","error":{"name":"UnknownError",
 "data":{"message":"Error: All fibers interrupted without error"}}}})"};
// An array of one, so that brokenInstanceTurn can append either harness's ending with the same
// loop.
constexpr const char* kKiloBrokenEnding[] = {
    R"({"type":"session.turn.close","properties":{"sessionID":"$SESSION","reason":"interrupted"}})"};

// One pass over `s`, so that a prompt holding "$SESSION" is not substituted again.
std::string substitute(std::string_view s, const TurnInput& in) {
  // No name is a prefix of another, so their order does not matter. A longer name such as
  // "$MESSAGE_ID" would be taken as $MESSAGE followed by "_ID" unless it were listed first.
  const std::pair<std::string_view, const std::string*> names[] = {{"$USER_MESSAGE", &in.userMessageID},
                                                                   {"$MESSAGE", &in.messageID},
                                                                   {"$SESSION", &in.sessionID},
                                                                   {"$PROMPT", &in.prompt}};
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    bool replaced = false;
    if (s[i] == '$') {
      for (const auto& [name, value] : names) {
        // A name matches without looking at what follows it, which lets ids be built by suffix:
        // with the message id msg_7, "prt_$MESSAGE_0" becomes "prt_msg_7_0".
        if (s.substr(i, name.size()) == name) {
          out += *value;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    // Ordinary characters, and a '$' that starts no known name, are copied unchanged.
    if (!replaced) out += s[i++];
  }
  return out;
}

// Returns a copy of v with the placeholders filled in at every depth. Object keys are copied as
// they are; numbers, booleans and null pass through unchanged.
boost::json::value expand(const boost::json::value& v, const TurnInput& in) {
  if (v.is_string()) {
    // $NOW counts only as the whole string, because it is replaced by the value of nowMillis()
    // rather than by text; "at $NOW" stays literal. The clock is read for each occurrence, so two
    // times in one step may differ.
    if (v.get_string() == "$NOW") return boost::json::value(nowMillis());
    return boost::json::value(substitute(v.get_string(), in));
  }
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& e : v.get_array()) out.push_back(expand(e, in));
    return out;
  }
  if (v.is_object()) {
    boost::json::object out;
    for (const auto& [key, e] : v.get_object()) out[key] = expand(e, in);
    return out;
  }
  return v;
}

// Yields null when the text does not parse. The callers below take the step lists as arrays
// without a check, so the literals above must remain strict JSON of the expected shape.
boost::json::value parse(const char* text) {
  auto v = base::json::parseStrict(text);
  return v.ok() ? std::move(*v) : boost::json::value();
}

// Accepts non-negative integers in either of Boost.JSON's integer kinds. -1 is refused, and so are
// 2.5 and 5.0, which are held as doubles.
bool isCount(const boost::json::value& v) { return (v.is_int64() && v.get_int64() >= 0) || v.is_uint64(); }

// Returns an empty string for a valid step, else the text of the first problem found. playTurn
// relies on these checks when it calls get_string or get_object directly.
std::string checkStep(const boost::json::value& step) {
  if (!step.is_object()) return "a step must be an object";
  const auto& o = step.get_object();
  // A type outranks the other keys here and in playTurn: a step with both type and raw is checked
  // and played as an event, and its raw is ignored.
  if (const auto* t = o.if_contains("type")) {
    if (!t->is_string() || t->get_string().empty()) return "a step's type must be a non-empty string";
    if (const auto* p = o.if_contains("properties"); p != nullptr && !p->is_object()) {
      return "a step's properties must be an object";
    }
    return "";
  }
  if (const auto* v = o.if_contains("raw")) return v->is_string() ? "" : "raw must be a string";
  if (const auto* v = o.if_contains("longLine")) return isCount(*v) ? "" : "longLine must be a byte count";
  if (const auto* v = o.if_contains("delayMs")) return isCount(*v) ? "" : "delayMs must be a count";
  if (const auto* v = o.if_contains("deltas")) {
    if (!isCount(*v)) return "deltas must be a count";
    const auto* text = o.if_contains("text");
    // The text is optional; playTurn falls back to a default word.
    return text == nullptr || text->is_string() ? "" : "text must be a string";
  }
  if (const auto* v = o.if_contains("question")) return v->is_object() ? "" : "question must be an object";
  if (const auto* v = o.if_contains("permission"))
    return v->is_object() ? "" : "permission must be an object";
  return "a step needs one of type, raw, longLine, delayMs, deltas, question, permission";
}

// Requires a value that isCount accepted, since get_int64 must not be called on another kind.
int64_t countOf(const boost::json::value& v) {
  return v.is_uint64() ? static_cast<int64_t>(v.get_uint64()) : v.get_int64();
}

}  // namespace

// Stops at the first problem and returns its text; an empty result means the scenario is valid. An
// empty turns array is valid too, and pickTurn then finds nothing.
std::string checkScenario(const boost::json::value& scenario) {
  const auto* turns = scenario.is_object() ? scenario.get_object().if_contains("turns") : nullptr;
  if (turns == nullptr || !turns->is_array()) return "a scenario must be {\"turns\": [...]}";
  for (const auto& turn : turns->get_array()) {
    if (!turn.is_object()) return "a turn must be an object";
    const auto& t = turn.get_object();
    if (const auto* m = t.if_contains("match"); m != nullptr && !m->is_string())
      return "match must be a string";
    if (const auto* f = t.if_contains("framing")) {
      // pickTurn dereferences the result of parseFraming, which is sound only because unknown
      // names are refused here.
      if (!f->is_string() || !parseFraming(f->get_string())) {
        return "framing must be \"payload\", \"plain\" or \"event-lines\"";
      }
    }
    if (const auto* d = t.if_contains("abortIdleDelayMs"); d != nullptr && !isCount(*d))
      return "abortIdleDelayMs must be a count";
    const auto* steps = t.if_contains("steps");
    if (steps == nullptr || !steps->is_array()) return "a turn needs a steps array";
    for (const auto& step : steps->get_array()) {
      if (std::string err = checkStep(step); !err.empty()) return err;
    }
    // Both lists are optional and hold steps of the same format as the main list.
    for (const char* list : {"abortSteps", "lateSteps"}) {
      const auto* tail = t.if_contains(list);
      if (tail == nullptr) continue;
      if (!tail->is_array()) return std::string(list) + " must be an array";
      for (const auto& step : tail->get_array()) {
        if (std::string err = checkStep(step); !err.empty()) return err;
      }
    }
    if (const auto* b = t.if_contains("breaksInstance"); b != nullptr && !b->is_bool())
      return "breaksInstance must be true or false";
  }
  return "";
}

// The first turn that fits wins. A match is a case-sensitive substring test: "fix" fits the prompt
// "please fix it" but not "Fix it". A turn without match fits every prompt, so it belongs last as
// a fallback; turns after it cannot be reached. Returns nullopt when none fits.
std::optional<Turn> pickTurn(const boost::json::value& scenario, const std::string& prompt) {
  for (const auto& turn : scenario.get_object().at("turns").get_array()) {
    const auto& t = turn.get_object();
    if (const auto* m = t.if_contains("match");
        m != nullptr && prompt.find(m->get_string()) == std::string::npos) {
      continue;
    }
    // Fields the scenario leaves out keep the defaults of Turn. The step arrays are copied, so the
    // result does not depend on the scenario's lifetime.
    Turn out;
    if (const auto* f = t.if_contains("framing")) out.framing = *parseFraming(f->get_string());
    if (const auto* d = t.if_contains("abortIdleDelayMs"))
      out.abortIdleDelay = std::chrono::milliseconds(countOf(*d));
    out.steps = t.at("steps").get_array();
    // playTurn reads neither abortSteps nor lateSteps; they are carried along for the caller.
    if (const auto* tail = t.if_contains("abortSteps")) out.abortSteps = tail->get_array();
    if (const auto* late = t.if_contains("lateSteps")) out.lateSteps = late->get_array();
    if (const auto* b = t.if_contains("breaksInstance")) out.breaksInstance = b->get_bool();
    return out;
  }
  return std::nullopt;
}

Turn defaultTurn(bool kilo) {
  Turn turn;
  turn.steps = parse(kDefaultSteps).get_array();
  // The ending goes last because playTurn hands the texts collected up to that point to
  // beforeEnding.
  turn.steps.push_back(parse(kilo ? kKiloEnding : kOpencodeEnding));
  return turn;
}

Turn brokenInstanceTurn(bool kilo) {
  Turn turn;
  turn.steps = parse(kBrokenSteps).get_array();
  if (kilo) {
    for (const char* step : kKiloBrokenEnding) turn.steps.push_back(parse(step));
  } else {
    for (const char* step : kOpencodeBrokenEnding) turn.steps.push_back(parse(step));
  }
  return turn;
}

// Plays the steps in order on the calling thread and blocks during delays, questions and waits for
// room. When cancellation is noticed before or within a step, it returns early: busy keeps what
// was seen so far, but completed and texts are not filled in.
TurnOutcome playTurn(const Turn& turn, const TurnInput& input, const base::Context& ctx,
                     const TurnHost& host) {
  TurnOutcome outcome;
  std::vector<std::string> partOrder;
  std::map<std::string, std::string> partTexts;
  auto emit = [&](std::string_view type, const boost::json::value& properties) {
    host.publish(host.frame(turn.framing, type, properties));
  };
  auto textsSoFar = [&] {
    std::vector<std::string> texts;
    for (const std::string& key : partOrder) texts.push_back(partTexts[key]);
    return texts;
  };
  // Limits beforeEnding to one call, even if a turn holds both session.idle and session.turn.close
  // or repeats one of them.
  bool endingCalled = false;

  for (const auto& step : turn.steps) {
    if (ctx.done()) return outcome;
    const auto& o = step.get_object();
    if (const auto* type = o.if_contains("type")) {
      const auto* given = o.if_contains("properties");
      // The texts are collected from the expanded properties, so ids and prompt are already filled
      // in when they are compared and stored.
      boost::json::value properties = given != nullptr ? expand(*given, input) : boost::json::object{};
      if (type->get_string() == "message.part.updated") {
        const auto* part = properties.get_object().if_contains("part");
        if (part != nullptr && part->is_object()) {
          const auto& p = part->get_object();
          const auto* kind = p.if_contains("type");
          const auto* id = p.if_contains("id");
          const auto* text = p.if_contains("text");
          const auto* message = p.if_contains("messageID");
          // A part without a messageID counts as this turn's own. One naming another message is
          // still published but stays out of the texts, so a scenario can mix in foreign messages.
          const bool ofThisTurn =
              message == nullptr || (message->is_string() && message->get_string() == input.messageID);
          if (kind != nullptr && kind->is_string() && kind->get_string() == "text" && id != nullptr &&
              id->is_string() && text != nullptr && text->is_string() && ofThisTurn) {
            std::string key(id->get_string());
            if (!partTexts.count(key)) partOrder.push_back(key);
            partTexts[key] = std::string(text->get_string());
          }
        }
      }
      if (type->get_string() == "session.status") {
        const auto* status = properties.get_object().if_contains("status");
        const auto* kind =
            status != nullptr && status->is_object() ? status->get_object().if_contains("type") : nullptr;
        if (kind != nullptr && kind->is_string() && kind->get_string() == "busy") outcome.busy = true;
      }
      const bool ending = type->get_string() == "session.idle" || type->get_string() == "session.turn.close";
      // Runs before the event is published, so a client that reacts to the ending does so after
      // beforeEnding has returned.
      if (ending && !endingCalled && host.beforeEnding) {
        endingCalled = true;
        host.beforeEnding(textsSoFar());
      }
      emit(type->get_string(), properties);
    } else if (const auto* raw = o.if_contains("raw")) {
      // Sent without framing or expansion: placeholders stay literal, and the scenario must supply
      // any line breaks the stream needs.
      host.publish(std::string(raw->get_string()));
    } else if (const auto* length = o.if_contains("longLine")) {
      boost::json::object part{{"id", randomID("prt_")},
                               {"sessionID", input.sessionID},
                               {"messageID", input.messageID},
                               {"type", "text"},
                               {"text", ""}};
      // Framed once with an empty text to measure the overhead, so that longLine gives the size of
      // the whole framed event, not of its text. If the empty event takes 240 bytes, a longLine of
      // 1000 adds 760 characters.
      std::string framed =
          host.frame(turn.framing, "message.part.updated", boost::json::object{{"part", part}});
      const int64_t padding = countOf(*length) - static_cast<int64_t>(framed.size());
      // An 'x' needs no JSON escaping, so each adds one byte. A length below the overhead gives no
      // padding, and the event goes out with an empty text.
      part["text"] = std::string(padding > 0 ? static_cast<std::size_t>(padding) : 0, 'x');
      emit("message.part.updated", boost::json::object{{"part", part}});
    } else if (const auto* deltas = o.if_contains("deltas")) {
      const auto* given = o.if_contains("text");
      const std::string text = given != nullptr ? std::string(given->get_string()) : std::string("token ");
      // The id is fixed for the message, so a second deltas step in the same turn updates the same
      // part and replaces its recorded text.
      const std::string partID = "prt_" + input.messageID + "_d";
      const int64_t n = countOf(*deltas);
      boost::json::object part{{"id", partID},
                               {"sessionID", input.sessionID},
                               {"messageID", input.messageID},
                               {"type", "text"},
                               {"text", ""}};
      for (int64_t i = 1; i <= n; ++i) {
        // Pauses at every 256th event so that a long run can wait for its readers; with 600 deltas
        // that is at 256 and 512. A false result ends the turn.
        if ((i & 255) == 0 && host.waitForRoom && !host.waitForRoom(ctx)) return outcome;
        if (ctx.done()) return outcome;
        // With the default word and three deltas, the part's text is "token 1", "token 2", then
        // "token 3", while delta is "token " each time.
        part["text"] = text + std::to_string(i);
        emit("message.part.updated", boost::json::object{{"part", part}, {"delta", text}});
      }
      // Recorded once after the loop, as the last text is the one that counts. Zero deltas publish
      // nothing and so must not add a part.
      if (n > 0) {
        if (!partTexts.count(partID)) partOrder.push_back(partID);
        partTexts[partID] = text + std::to_string(n);
      }
    } else if (const auto* delay = o.if_contains("delayMs")) {
      // The result is not needed: a cancellation is noticed at the top of the next step, or after
      // the loop if this was the last.
      ctx.sleepFor(std::chrono::milliseconds(countOf(*delay)));
    } else if (const auto* question = o.if_contains("question")) {
      boost::json::object properties = expand(*question, input).get_object();
      const std::string id = randomID("que_");
      // Set after expansion, so these replace any id or sessionID the scenario gives.
      properties["id"] = id;
      properties["sessionID"] = input.sessionID;
      // With over set, the question is published without being registered or waited for, and the
      // remaining steps follow at once.
      if (turn.over) {
        emit("question.asked", properties);
        continue;
      }
      // Registered before it is published, since a client may reply as soon as it sees the event
      // and a reply is accepted only for a pending question.
      host.openQuestion(id, input.sessionID);
      emit("question.asked", properties);
      auto answers = host.awaitReply(id, ctx);
      // No answers means the wait ended without a reply, so the turn stops and question.replied is
      // not sent.
      if (!answers) return outcome;
      emit("question.replied",
           boost::json::object{
               {"sessionID", input.sessionID}, {"requestID", id}, {"answers", std::move(*answers)}});
    } else if (const auto* permission = o.if_contains("permission")) {
      // Unlike a question, a permission is not waited for; the next step follows immediately.
      boost::json::object properties = expand(*permission, input).get_object();
      properties["id"] = randomID("per_");
      properties["sessionID"] = input.sessionID;
      emit("permission.asked", properties);
    }
  }
  // Checked again because a cancellation during the last step has no further step to notice it.
  // The texts are filled in either way.
  outcome.completed = !ctx.done();
  outcome.texts = textsSoFar();
  return outcome;
}

}  // namespace travik::tools
