// Normalize for ACP agents: session updates, permission requests and the prompt's
// answer become the program's event kinds.
//
//   agent_message_chunk     message_delta  role assistant, part {id, type "text", messageID}, delta
//   agent_thought_chunk     message_delta  the same with part type "reasoning"
//   tool_call               tool_call      callID, name, tool, title, kind, status, input/arguments
//   tool_call (completed or failed at once), tool_call_update completed or failed
//                           tool_result    callID, name, tool, status, output/content, isError,
//                                          input (the latest rawInput, which an update may
//                                          bring after a tool_call without it)
//   plan                    plan           entries
//   current_mode_update     mode_change    currentModeId
//   token_usage, usage_update with token counts, a chunk's _meta.usage (Qwen Code reports
//   each model request so), the prompt's usage
//                           message_delta  tokensConsumed, messageID (each token once)
//   session/request_permission
//                           agent_question requestType "question", one question whose
//                                          options are the request's options
//   prompt answer end_turn  session_complete  stopReason, text (the last text part), tokens
//   cancelled               nothing after an abort (the interrupt path); else session_error
//   refusal, max_tokens, max_turn_requests, others, an error answer
//                           session_error  error, reason, message
// Updates of another session, user message chunks (a loaded session's replay) and the
// kinds not listed give nothing.
#include "base/json.h"
#include "harnessruntime/acp/adapter.h"

namespace travik::harnessruntime::acp {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

const object* objectAt(const object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const value* v = o->if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

std::string_view stringAt(const object* o, std::string_view key) {
  if (o == nullptr) return {};
  const value* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

value valueAt(const object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const value* v = o->if_contains(key);
  return v != nullptr ? *v : value(nullptr);
}

int64_t positive(const object* o, std::string_view key) {
  if (o == nullptr) return 0;
  const value* v = o->if_contains(key);
  if (v == nullptr || !v->is_number()) return 0;
  const double d = v->to_number<double>();
  return d > 0 && d < 9.0e18 ? static_cast<int64_t>(d) : 0;
}

// The tokens a usage report counts, as {input, output, reasoning}; nullopt when it holds
// no token counts at all.
std::optional<object> usageTokens(const object* usage) {
  if (usage == nullptr) return std::nullopt;
  const bool any = usage->contains("inputTokens") || usage->contains("outputTokens") ||
                   usage->contains("thoughtTokens") || usage->contains("totalTokens");
  if (!any) return std::nullopt;
  int64_t input = positive(usage, "inputTokens");
  const int64_t output = positive(usage, "outputTokens");
  const int64_t reasoning = positive(usage, "thoughtTokens");
  // Only a total: counted as input, so that the sum is right.
  if (input + output + reasoning == 0) input = positive(usage, "totalTokens");
  return object{{"input", input}, {"output", output}, {"reasoning", reasoning}};
}

bool finished(std::string_view status) { return status == "completed" || status == "failed"; }

std::string stopMessage(std::string_view reason) {
  if (reason == "refusal") return "The agent refused to continue the turn.";
  if (reason == "max_tokens") return "The agent reached its maximum number of tokens.";
  if (reason == "max_turn_requests")
    return "The agent reached its maximum number of model requests for one turn.";
  return "The agent ended the turn with stop reason \"" + std::string(reason) + "\".";
}

}  // namespace

void Adapter::beginTurn(int64_t turn) {
  turn_ = TurnState{};
  turn_.turn = turn;
  turn_.messageID = "acp-msg-" + std::to_string(turn);
  turnEnded_ = false;
}

base::Result<std::vector<NormalizedEvent>> Adapter::Normalize(const RawEvent& raw) {
  auto parsed = base::json::parseStrict(raw.Data);
  if (!parsed.ok()) return base::Error::wrap("unmarshal event", parsed.error());
  const object* message = parsed->if_object();
  if (message == nullptr) return base::Error("unmarshal event: not an object");
  if (raw.Type == kPromptEndEvent) return normalizePromptEnd(*message);
  if (raw.Type != kUpdateEvent && raw.Type != kPermissionEvent) return std::vector<NormalizedEvent>{};
  // What follows a turn's end (or comes before the first) is the next prompt's.
  if (turn_.turn == 0 || turnEnded_) beginTurn(turn_.turn + 1);
  turn_.seen = true;
  if (raw.Type == kPermissionEvent) return normalizePermission(*message);
  const object* params = objectAt(message, "params");
  if (params == nullptr) return std::vector<NormalizedEvent>{};
  return normalizeUpdate(*params, *parsed);
}

std::vector<NormalizedEvent> Adapter::creditUsage(const object* usage, bool turnTotal) {
  const std::optional<object> tokens = usageTokens(usage);
  if (!tokens) return {};
  {
    std::lock_guard lock(mu_);
    usageReported_ = true;
  }
  turn_.usageSeen = true;
  const int64_t amount = TokenTotal(&*tokens);
  int64_t target = 0;
  if (turnTotal) {
    target = std::max(amount, turn_.stepTokens);
  } else {
    turn_.stepTokens += amount;
    target = turn_.stepTokens;
  }
  if (target <= turn_.countedTokens) return {};
  const int64_t delta = target - turn_.countedTokens;
  turn_.countedTokens = target;
  return {
      NormalizedEvent{0, "message_delta", object{{"tokensConsumed", delta}, {"messageID", turn_.messageID}}}};
}

std::vector<NormalizedEvent> Adapter::normalizeUpdate(const object& params, const value& raw) {
  const std::string_view session = stringAt(&params, "sessionId");
  if (!sessionID_.empty() && !session.empty() && session != sessionID_) return {};
  const object* update = objectAt(&params, "update");
  if (update == nullptr) return {};
  const std::string_view kind = stringAt(update, "sessionUpdate");

  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    const std::string type = kind == "agent_message_chunk" ? "text" : "reasoning";
    const object* content = objectAt(update, "content");
    const std::string_view chunk = stringAt(content, "type") == "text" ? stringAt(content, "text") : "";
    if (turn_.partType != type) {
      turn_.partType = type;
      turn_.partID = turn_.messageID + "-part-" + std::to_string(++turn_.parts);
      // A thought leaves the last text part standing as the final text.
      if (type == "text") turn_.text.clear();
    }
    if (type == "text") turn_.text.append(chunk);
    object payload{{"role", "assistant"},
                   {"messageID", turn_.messageID},
                   {"sessionID", session},
                   {"part", object{{"id", turn_.partID}, {"type", type}, {"messageID", turn_.messageID}}},
                   {"delta", chunk}};
    if (content != nullptr && stringAt(content, "type") != "text") payload["content"] = *content;
    std::vector<NormalizedEvent> out{NormalizedEvent{0, "message_delta", std::move(payload)}};
    for (NormalizedEvent& e : creditUsage(objectAt(objectAt(update, "_meta"), "usage"), false))
      out.push_back(std::move(e));
    return out;
  }

  if (kind == "tool_call" || kind == "tool_call_update") {
    turn_.partType.clear();  // text after a tool is a part of its own
    const std::string id(stringAt(update, "toolCallId"));
    auto& known = turn_.tools[id];
    if (const auto title = stringAt(update, "title"); !title.empty()) known.first = title;
    if (const auto k = stringAt(update, "kind"); !k.empty()) known.second = k;
    const std::string name = known.first.empty() ? known.second : known.first;
    const std::string tool = known.second.empty() ? known.first : known.second;
    if (const value* input = update->if_contains("rawInput")) turn_.toolInputs[id] = *input;
    const std::string_view status = stringAt(update, "status");
    std::vector<NormalizedEvent> out;
    if (kind == "tool_call") {
      object call{
          {"callID", id},         {"name", name},     {"tool", tool},        {"title", known.first},
          {"kind", known.second}, {"status", status}, {"role", "assistant"}, {"messageID", turn_.messageID},
          {"sessionID", session}, {"raw", *update}};
      if (update->contains("rawInput")) {
        call["input"] = update->at("rawInput");
        call["arguments"] = update->at("rawInput");
      }
      out.push_back(NormalizedEvent{0, "tool_call", std::move(call)});
    }
    if (finished(status) && turn_.toolsDone.insert(id).second) {
      object result{{"callID", id},         {"name", name},        {"tool", tool},
                    {"status", status},     {"role", "assistant"}, {"messageID", turn_.messageID},
                    {"sessionID", session}, {"raw", *update}};
      if (update->contains("rawOutput")) {
        result["output"] = update->at("rawOutput");
      } else if (update->contains("content")) {
        result["output"] = update->at("content");
      }
      if (update->contains("content")) result["content"] = update->at("content");
      if (auto input = turn_.toolInputs.find(id); input != turn_.toolInputs.end())
        result["input"] = input->second;
      if (status == "failed") result["isError"] = true;
      out.push_back(NormalizedEvent{0, "tool_result", std::move(result)});
    }
    return out;
  }

  if (kind == "plan") {
    return {NormalizedEvent{
        0, "plan",
        object{{"entries", valueAt(update, "entries")}, {"sessionID", session}, {"raw", *update}}}};
  }
  if (kind == "current_mode_update") {
    return {
        NormalizedEvent{0, "mode_change",
                        object{{"currentModeId", valueAt(update, "currentModeId")}, {"sessionID", session}}}};
  }
  if (kind == "token_usage") return creditUsage(update, false);
  if (kind == "usage_update") return creditUsage(objectAt(update, "usage"), false);
  (void)raw;
  return {};
}

std::vector<NormalizedEvent> Adapter::normalizePermission(const object& message) {
  const value id = valueAt(&message, "id");
  const object* params = objectAt(&message, "params");
  const object* toolCall = objectAt(params, "toolCall");
  std::string question(stringAt(toolCall, "title"));
  if (question.empty()) question = "The agent asks for permission to go on.";
  array options;
  const value* given = params != nullptr ? params->if_contains("options") : nullptr;
  if (given != nullptr && given->is_array()) {
    for (const value& option : given->get_array()) {
      const object* o = option.if_object();
      std::string label(stringAt(o, "name"));
      if (label.empty()) label = std::string(stringAt(o, "optionId"));
      if (label.empty()) continue;
      object entry{{"label", label}};
      if (const auto kind = stringAt(o, "kind"); !kind.empty()) entry["description"] = kind;
      options.push_back(std::move(entry));
    }
  }
  object payload{{"requestType", "question"},
                 {"questionId", questionIDFor(id)},
                 {"sessionID", stringAt(params, "sessionId")},
                 {"questions", array{object{{"header", "Permission"},
                                            {"question", question},
                                            {"multiple", false},
                                            {"options", std::move(options)}}}},
                 {"permission", true},
                 {"raw", params != nullptr ? value(*params) : value(nullptr)}};
  if (const auto callID = stringAt(toolCall, "toolCallId"); !callID.empty()) {
    payload["tool"] = object{{"callID", callID}};
  }
  return {NormalizedEvent{0, "agent_question", std::move(payload)}};
}

std::vector<NormalizedEvent> Adapter::normalizePromptEnd(const object& message) {
  const int64_t turn = positive(&message, "turn");
  // The end of a turn already over (an aborted turn's late answer) ends nothing.
  if (turn < turn_.turn || (turn == turn_.turn && turnEnded_)) return {};
  // A turn whose end was never normalised (dropped by a drain) runs into the next: its
  // events so far count as this turn's.
  turn_.turn = turn;
  turn_.seen = true;
  turnEnded_ = true;
  const bool aborted = valueAt(&message, "aborted").is_bool() && message.at("aborted").get_bool();
  if (const object* error = objectAt(&message, "error")) {
    if (aborted) return {};
    object payload{{"error", "harness.prompt_failed"},
                   {"message", std::string(stringAt(error, "message"))},
                   {"raw", *error}};
    return {NormalizedEvent{0, "session_error", std::move(payload)}};
  }
  const object* result = objectAt(&message, "result");
  const std::string_view reason = stringAt(result, "stopReason");
  std::vector<NormalizedEvent> out = creditUsage(objectAt(result, "usage"), true);
  const value raw = result != nullptr ? value(*result) : value(nullptr);
  if (reason == "end_turn") {
    object payload{{"stopReason", reason},
                   {"text", turn_.text},
                   {"messageID", turn_.messageID},
                   {"sessionID", sessionID_},
                   {"raw", raw}};
    if (auto tokens = usageTokens(objectAt(result, "usage"))) payload["tokens"] = std::move(*tokens);
    out.push_back(NormalizedEvent{0, "session_complete", std::move(payload)});
    return out;
  }
  if (reason == "cancelled" && aborted) return out;
  if (reason.empty()) {
    out.push_back(NormalizedEvent{0, "session_error",
                                  object{{"error", "harness.prompt_failed"},
                                         {"message", "The agent answered the prompt without a stop reason."},
                                         {"raw", raw}}});
    return out;
  }
  out.push_back(
      NormalizedEvent{0, "session_error",
                      object{{"error", reason == "cancelled" ? "harness.cancelled" : "harness.stop_reason"},
                             {"reason", reason},
                             {"message", reason == "cancelled" ? std::string("The agent cancelled the turn.")
                                                               : stopMessage(reason)},
                             {"raw", raw}}});
  return out;
}

}  // namespace travik::harnessruntime::acp
