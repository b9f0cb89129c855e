// Normalize: one raw harness event in, zero or more normalised events out.
//
// The data of a raw event is parsed once; its properties object is then read in place
// and copied only into the payloads that carry it. The role map and the token ledgers
// are adapter state, touched only from the run's control loop (no locks).
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "harnessruntime/opencode/adapter_internal.h"

namespace travik::harnessruntime::opencode {

namespace {

namespace json = boost::json;

NormalizedEvent event(std::string kind, json::object payload) {
  NormalizedEvent e;
  e.Kind = std::move(kind);
  e.Payload = std::move(payload);
  return e;
}

std::vector<NormalizedEvent> one(std::string kind, json::object payload) {
  std::vector<NormalizedEvent> out;
  // push_back takes the payload by move; an initializer list would copy it.
  out.push_back(event(std::move(kind), std::move(payload)));
  return out;
}

// The member `key` when it is an object, else nullptr.
const json::object* objectAt(const json::object* o, std::string_view key) {
  // A null object is accepted and answered with null, so lookups chain without checks:
  // objectAt(objectAt(p, "error"), "data") is null as soon as one link is absent or not an object.
  if (o == nullptr) return nullptr;
  const json::value* v = o->if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

// The member `key` when it is a string, else nullptr.
const json::string* stringAt(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const json::value* v = o->if_contains(key);
  return v != nullptr ? v->if_string() : nullptr;
}

// The member `key` when it is a string, else the empty text.
std::string_view textAt(const json::object* o, std::string_view key) {
  // Absent, of another type and empty all read the same to the caller. The view points into the
  // object and lasts only while that member is unchanged.
  const json::string* s = stringAt(o, key);
  return s != nullptr ? std::string_view(s->data(), s->size()) : std::string_view();
}

json::value valueOrNull(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr ? *v : json::value(nullptr);
}

json::object questionError(std::string_view code, std::string_view message, const json::object& envelope) {
  json::object payload;
  payload["error"] = code;
  payload["message"] = message;
  payload["raw"] = envelope;
  return payload;
}

}  // namespace

bool Adapter::followTurn(std::string_view type, const boost::json::object* properties) {
  if (type == "message.updated") {
    const json::object* info = objectAt(properties, "info");
    const std::string_view role = textAt(info, "role");
    const std::string id(textAt(info, "id"));
    if (role == "user" && !id.empty() && userMessages_.emplace(id, true).second &&
        view_.current < view_.prompts) {
      // The next prompt's own user message: its turn begins here.
      ++view_.current;
      view_.ended = false;
      view_.brokenInstance = false;
      view_.aborted = view_.current <= abortedThrough_;
      assistantSeen_ = false;
      turnText_.reset();
    } else if (role == "assistant" && view_.current == view_.prompts) {
      assistantSeen_ = true;
    }
    return true;
  }
  if (type == "session.status") {
    const json::object* status = objectAt(properties, "status");
    if (textAt(status, "type") == "busy") view_.busy = true;
    return true;
  }
  // opencode ends a turn with session.idle; kilo reports idle too, but ends the turn with
  // session.turn.close, after it.
  const bool idleEnds = harnessName == "opencode";
  if (type == "session.idle" && !idleEnds) return true;
  if (type != "session.idle" && type != "session.error" && type != "session.turn.close") return true;
  // An end that comes before the latest prompt's user message belongs to the turn before;
  // so does a second end of one turn.
  if (view_.prompts == 0 || view_.current != view_.prompts || view_.ended) return false;
  view_.ended = true;
  // What an aborted turn still sends is its tail: the loop has moved on.
  if (view_.aborted) return false;
  if (lastPromptRecovered_) return true;  // a second failure is the turn's own
  if (type == "session.error") {
    const json::object* error = objectAt(properties, "error");
    std::string_view message = textAt(objectAt(error, "data"), "message");
    if (message.empty()) message = textAt(error, "message");
    if (message.starts_with("Error: All fibers interrupted without error")) {
      view_.brokenInstance = true;
      return false;
    }
  } else if (type == "session.turn.close" && harnessName == "kilo") {
    std::string_view reason = textAt(properties, "reason");
    if (reason.empty()) reason = textAt(objectAt(properties, "part"), "reason");
    if (reason == "interrupted" && view_.busy && !assistantSeen_) {
      view_.brokenInstance = true;
      return false;
    }
  }
  return true;
}

base::Result<std::vector<NormalizedEvent>> Adapter::Normalize(const RawEvent& raw) {
  base::Result<json::value> parsed = base::json::parseStrict(raw.Data);
  if (!parsed.ok()) return base::Error::wrap("unmarshal event", parsed.error());
  json::value& data = parsed.value();
  // A literal null decodes as an event without members, like an empty object.
  json::object empty;
  json::object* envelope = &empty;
  if (json::object* o = data.if_object()) {
    envelope = o;
  } else if (!data.is_null()) {
    return base::Error::wrap("unmarshal event",
                             base::Error("json: cannot unmarshal " + std::string(base::json::typeWord(data)) +
                                         " into value of type object"));
  }
  if (json::value* inner = envelope->if_contains("payload"); inner != nullptr && inner->is_object()) {
    envelope = &inner->get_object();
  }

  std::string_view type = textAt(envelope, "type");
  if (type.empty()) type = raw.Type;
  json::object* properties = nullptr;
  if (json::value* p = envelope->if_contains("properties")) properties = p->if_object();
  // The stream is the server's, shared by every session on it: another session's text,
  // tokens, questions, errors and turn ends are not this run's.
  if (!drivenSessionID_.empty()) {
    const std::string_view session = eventSessionID(properties);
    if (!session.empty() && session != drivenSessionID_) return std::vector<NormalizedEvent>{};
  }

  // On the run's one stream (Subscribe), the turns are told apart by order.
  if (runStream_) {
    if (!followTurn(type, properties)) return std::vector<NormalizedEvent>{};
    if (type == "session.idle") {
      return harnessName == "opencode" ? normalizeTurnClose(properties) : std::vector<NormalizedEvent>{};
    }
    if (type == "session.status") return std::vector<NormalizedEvent>{};
  }

  if (type == "message.part.updated") {
    if (const json::object* part = objectAt(properties, "part")) {
      if (const json::string* messageID = stringAt(part, "messageID")) {
        auto known = messageRoles.find(std::string(messageID->data(), messageID->size()));
        if (known != messageRoles.end()) (*properties)["role"] = known->second;
      }
    }
    return normalizePartUpdated(properties);
  }
  if (type == "message.updated") {
    const json::object* info = objectAt(properties, "info");
    if (info == nullptr) return std::vector<NormalizedEvent>{};
    std::string id(textAt(info, "id"));
    std::string_view role = textAt(info, "role");
    if (!id.empty() && !role.empty()) messageRoles[id] = std::string(role);
    if (role == "assistant" && !id.empty()) {
      if (const json::object* tokens = objectAt(info, "tokens")) return creditCumulativeUsage(id, tokens);
    }
    return std::vector<NormalizedEvent>{};
  }
  if (type == "message.part.removed") return normalizePartRemoved(properties);
  if (type == "session.error") return normalizeSessionError(properties);
  if (type == "question.asked") return normalizeQuestionAsked(*envelope, properties);
  if (type == "permission.asked") return normalizePermissionAsked(*envelope, properties);
  if (type == "session.turn.close") return normalizeTurnClose(properties);
  if (type == "session.status" || type == "session.idle") {
    // opencode never sends session.turn.close: its turn ends with session.idle right
    // after an idle status. The tracker only closes on an idle that follows a busy status
    // of the driven session, so an idle of another session, or a late second idle after
    // an abort, cannot end the next turn early. kilo closes its turns itself.
    if (harnessName == "opencode" && normalizeTurn_.observe(type, properties)) {
      return normalizeTurnClose(properties);
    }
    return std::vector<NormalizedEvent>{};
  }
  // Everything else, session.complete included, carries nothing of interest.
  return std::vector<NormalizedEvent>{};
}

std::vector<NormalizedEvent> Adapter::normalizePartUpdated(const json::object* properties) {
  const json::object* part = objectAt(properties, "part");
  // A non-null part also proves that properties is non-null, which the dereferences below rely on.
  if (part == nullptr) return {};
  const std::string_view partType = textAt(part, "type");
  if (partType == "text") {
    std::vector<NormalizedEvent> out = one("message_delta", *properties);
    // Text is remembered for normalizeTurnClose. Reasoning gives the same event kind but is not
    // observed, so it cannot become the remembered answer.
    turnText_.observe(out.front());
    return out;
  }
  if (partType == "reasoning") return one("message_delta", *properties);
  if (partType == "tool-use") return one("tool_call", *properties);
  if (partType == "tool-result") return one("tool_result", *properties);
  if (partType == "tool") return normalizeToolPart(*properties, *part);
  if (partType == "step-finish") {
    const json::string* messageID = stringAt(part, "messageID");
    const json::object* tokens = objectAt(part, "tokens");
    if (messageID == nullptr || tokens == nullptr) return {};
    return creditStepUsage(std::string(messageID->data(), messageID->size()), tokens);
  }
  return {};
}

// Turns one state update of a tool part into a tool_call and, once the tool has ended, a
// tool_result after it. Updates with status pending, running and completed thus give three
// tool_call events with the same callID and one tool_result, so a consumer must expect repeated
// calls.
std::vector<NormalizedEvent> normalizeToolPart(const json::object& properties, const json::object& part) {
  const json::object* state = objectAt(&part, "state");
  const std::string_view status = textAt(state, "status");

  json::object call = properties;
  if (std::string_view tool = textAt(&part, "tool"); !tool.empty()) {
    // The name goes under two keys, as the input does under "input" and "arguments" and the output
    // under "output" and "content"; keep each pair equal.
    call["name"] = tool;
    call["tool"] = tool;
  }
  if (std::string_view callID = textAt(&part, "callID"); !callID.empty()) call["callID"] = callID;
  if (state != nullptr) {
    if (const json::value* input = state->if_contains("input")) {
      call["input"] = *input;
      call["arguments"] = *input;
    }
  }
  std::vector<NormalizedEvent> out;
  out.push_back(event("tool_call", std::move(call)));
  // Past this line state is non-null: status can equal one of these words only when it was read
  // from a state object. The unguarded uses of state below depend on that.
  if (status != "completed" && status != "error") return out;

  json::object result;
  result["part"] = part;
  // Unlike in the call, these three keys are present even when the part lacks the value, then as
  // null.
  result["callID"] = valueOrNull(part, "callID");
  result["name"] = valueOrNull(part, "tool");
  result["tool"] = valueOrNull(part, "tool");
  if (const json::value* role = properties.if_contains("role")) result["role"] = *role;
  if (const json::value* output = state->if_contains("output")) {
    result["output"] = *output;
    result["content"] = *output;
  }
  if (status == "error") {
    result["isError"] = true;
    if (const json::value* error = state->if_contains("error")) result["error"] = *error;
  }
  out.push_back(event("tool_result", std::move(result)));
  return out;
}

// Lists pointers to the elements without copying them; they are valid only while the array stays
// unchanged. Null or a non-array gives an empty list, so callers loop without a check.
std::vector<const json::value*> questionsAsSlice(const json::value* value) {
  std::vector<const json::value*> out;
  if (value == nullptr || !value->is_array()) return out;
  const json::array& array = value->get_array();
  out.reserve(array.size());
  for (const json::value& element : array) out.push_back(&element);
  return out;
}

// Builds one agent_question from the usable parts of the request. A request without an id, or
// without a single question object, becomes a session_error instead.
std::vector<NormalizedEvent> Adapter::normalizeQuestionAsked(const json::object& envelope,
                                                             const json::object* properties) {
  const json::object none;
  if (properties == nullptr) properties = &none;
  const std::string_view id = textAt(properties, "id");
  if (id.empty()) {
    return one("session_error",
               questionError(
                   "harness.question_missing_id",
                   "The agent asked a question without a request id; the run cannot be answered. Aborting.",
                   envelope));
  }

  json::array questions;
  for (const json::value* element : questionsAsSlice(properties->if_contains("questions"))) {
    const json::object* q = element->if_object();
    if (q == nullptr) continue;
    json::array options;
    for (const json::value* option : questionsAsSlice(q->if_contains("options"))) {
      const json::object* o = option->if_object();
      // An option that is not an object makes o null; textAt then gives an empty label and the
      // option is dropped, so a bare string does not count as an option.
      const std::string_view label = textAt(o, "label");
      if (label.empty()) continue;
      json::object entry;
      entry["label"] = label;
      if (std::string_view description = textAt(o, "description"); !description.empty()) {
        entry["description"] = description;
      }
      options.push_back(std::move(entry));
    }
    const json::value* multiple = q->if_contains("multiple");
    json::object entry;
    entry["header"] = textAt(q, "header");
    entry["question"] = textAt(q, "question");
    // Only a JSON true counts: absent, null, 1 or "true" gives false.
    entry["multiple"] = multiple != nullptr && multiple->is_bool() && multiple->get_bool();
    entry["options"] = std::move(options);
    questions.push_back(std::move(entry));
  }
  // This counts question objects, not their text: an element {} still passes, with an empty header
  // and question and no options.
  if (questions.empty()) {
    return one("session_error",
               questionError(
                   "harness.question_missing_payload",
                   "The agent asked a question with no question body; the run cannot be answered. Aborting.",
                   envelope));
  }

  json::object payload;
  payload["requestType"] = "question";
  payload["questionId"] = id;
  payload["sessionID"] = textAt(properties, "sessionID");
  payload["questions"] = std::move(questions);
  payload["raw"] = envelope;
  if (const json::object* tool = objectAt(properties, "tool")) {
    json::object ref;
    for (const char* key : {"callID", "messageID"}) {
      if (std::string_view text = textAt(tool, key); !text.empty()) ref[key] = text;
    }
    if (!ref.empty()) payload["tool"] = std::move(ref);
  }
  return one("agent_question", std::move(payload));
}

// Reports a permission request as an unsupported question. Unlike for a question, a missing id is
// no error here: the event goes out without requestId.
std::vector<NormalizedEvent> Adapter::normalizePermissionAsked(const json::object& envelope,
                                                               const json::object* properties) {
  json::object payload;
  payload["requestType"] = "permission";
  payload["supported"] = false;
  payload["raw"] = envelope;
  if (std::string_view id = textAt(properties, "id"); !id.empty()) payload["requestId"] = id;
  if (const json::string* permission = stringAt(properties, "permission"))
    payload["permission"] = *permission;
  return one("agent_question", std::move(payload));
}

// The message is error.data.message when data is an object, else error.message; a value that is
// not a string gives the fixed text. Example: {"error":{"message":"quota"}} gives "quota".
std::vector<NormalizedEvent> Adapter::normalizeSessionError(const json::object* properties) {
  const json::value* message = nullptr;
  if (const json::object* error = objectAt(properties, "error")) {
    if (const json::object* data = objectAt(error, "data")) {
      message = data->if_contains("message");
    } else {
      message = error->if_contains("message");
    }
  }
  json::object payload;
  if (message != nullptr && message->is_string()) {
    payload["message"] = message->get_string();
  } else {
    payload["message"] = "Unknown session error";
  }
  if (properties != nullptr) {
    payload["raw"] = *properties;
  } else {
    payload["raw"] = nullptr;
  }
  return one("session_error", std::move(payload));
}

std::vector<NormalizedEvent> Adapter::normalizePartRemoved(const json::object* properties) {
  // A part taken back (a spinner, say): recorded, so that whoever reads the text parts
  // back knows it is gone.
  if (textAt(properties, "partID").empty()) return {};
  // The non-empty partID above proves that properties is non-null. The flag and the role go into a
  // copy because properties is const here.
  json::object payload = *properties;
  payload["removed"] = true;
  if (const json::string* messageID = stringAt(properties, "messageID")) {
    auto known = messageRoles.find(std::string(messageID->data(), messageID->size()));
    if (known != messageRoles.end()) payload["role"] = known->second;
  }
  std::vector<NormalizedEvent> out = one("message_delta", std::move(payload));
  // Observed once removed and role are set, so that the tracker sees the same payload as the
  // consumers.
  turnText_.observe(out.front());
  return out;
}

std::vector<NormalizedEvent> Adapter::normalizeTurnClose(const json::object* properties) {
  json::object payload;
  payload["raw"] = properties != nullptr ? *properties : json::object();
  if (const json::object* part = objectAt(properties, "part")) {
    // The part's members are copied to the top level: a part {"type":"text","text":"done"} gives
    // the payload the text "done". This has to come before the hasFinalText test, which looks at
    // the payload.
    for (const json::key_value_pair& entry : *part) payload[entry.key()] = entry.value();
  }
  // The real servers close a turn without its text: the answer is the turn's last
  // assistant text that was neither synthetic nor taken back.
  if (!hasFinalText(payload)) {
    if (std::string text = turnText_.text(); !text.empty()) payload["text"] = text;
  }
  return one("session_complete", std::move(payload));
}

std::vector<NormalizedEvent> Adapter::creditStepUsage(const std::string& messageID,
                                                      const json::object* tokens) {
  if (messageID.empty() || tokens == nullptr) return {};
  UsageLedger& ledger = ledgerFor(messageID);
  // Steps add up here, while creditCumulativeUsage keeps a maximum; the two figures stay apart in
  // the ledger until emitLedgerDelta compares them.
  ledger.stepSum += TokenTotal(tokens);
  return emitLedgerDelta(messageID, ledger);
}

std::vector<NormalizedEvent> Adapter::creditCumulativeUsage(const std::string& messageID,
                                                            const json::object* tokens) {
  if (messageID.empty() || tokens == nullptr) return {};
  UsageLedger& ledger = ledgerFor(messageID);
  // A running total is not added to the last one; the maximum keeps a repeated or smaller total
  // from lowering it.
  ledger.cumSeen = std::max(ledger.cumSeen, TokenTotal(tokens));
  return emitLedgerDelta(messageID, ledger);
}

UsageLedger& Adapter::ledgerFor(const std::string& messageID) { return usageLedgers[messageID]; }

// Steps and running totals are two counts of the same message, so the larger one is the target and
// only what was not yet reported goes out. Steps of 100 and 50 emit 100 and 50; a running total of
// 150 then emits nothing, and one of 180 emits 30.
std::vector<NormalizedEvent> Adapter::emitLedgerDelta(const std::string& messageID, UsageLedger& ledger) {
  const int64_t target = std::max(ledger.cumSeen, ledger.stepSum);
  if (ledger.counted >= target) return {};
  const int64_t delta = target - ledger.counted;
  // counted only moves up, so the deltas emitted for a message add up to its highest target.
  ledger.counted = target;
  json::object payload;
  // Payload numbers are doubles throughout, as every consumer reads them.
  payload["tokensConsumed"] = static_cast<double>(delta);
  payload["messageID"] = messageID;
  return one("message_delta", std::move(payload));
}

}  // namespace travik::harnessruntime::opencode
