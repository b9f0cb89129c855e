// Normalize of the opencode-family adapter: raw harness events in, normalised events out.
// Payloads are compared in the program's canonical JSON (sorted keys, numbers as doubles),
// so the expected values below are written as JSON text in any key order.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "harnessruntime/final_text.h"
#include "harnessruntime/harnessruntime.h"
#include "harnessruntime/opencode/adapter.h"

namespace travik::harnessruntime::opencode {
namespace {

// Both the actual payload and the expected one pass through this writer before they are compared
// as strings, so key order or an integer written where a double is held cannot fail a test. For
// the same reason these comparisons cannot tell the two number types apart;
// TokensConsumedIsADouble looks at the stored value itself to cover that.
std::string canonical(const boost::json::value& v) {
  base::json::Writer w;
  w.value(v);
  return w.take();
}

// "kind <canonical payload>", the way the expectations are written.
std::string expected(const std::string& kind, const std::string& payloadJSON) {
  // The parse throws on malformed JSON, so a typing mistake in an expectation ends the test with
  // an exception instead of being compared as if it were a payload. The single space must match
  // the one normalize puts between kind and payload.
  return kind + " " + canonical(boost::json::parse(payloadJSON));
}

// Every event as "kind <canonical payload>"; also checks the fields an adapter leaves
// to the recorder.
std::vector<std::string> normalize(Adapter& adapter, const std::string& type, const std::string& data) {
  // The call changes the adapter: it remembers roles, token totals and turn state from one event
  // to the next. Passing the same adapter again therefore continues a story, and the order of
  // calls is part of what a test says.
  base::Result<std::vector<NormalizedEvent>> events = adapter.Normalize(RawEvent{type, data});
  // EXPECT is used because gtest's ASSERT macros return without a value and so only work in void
  // functions. The early return below takes over that job and keeps a failed result from being
  // dereferenced.
  EXPECT_TRUE(events.ok()) << (events.ok() ? "" : events.error().text());
  std::vector<std::string> out;
  if (!events.ok()) return out;
  for (const NormalizedEvent& e : *events) {
    // Sequence number and creation time must still be at their zero values when an event leaves
    // Normalize. An adapter that filled them in would fail here in every test that uses this
    // helper.
    EXPECT_EQ(e.Seq, 0);
    EXPECT_EQ(e.CreatedAt, base::Timestamp::zero());
    EXPECT_TRUE(e.Payload.has_value()) << e.Kind;
    // A missing payload has already failed the check above; writing "null" here avoids
    // dereferencing an empty optional and still leaves a readable line in the comparison output.
    out.push_back(e.Kind + " " + (e.Payload ? canonical(boost::json::value(*e.Payload)) : "null"));
  }
  return out;
}

// An empty type is common in the cases: the event's type then has to come from the "type" member
// inside data.
struct Step {
  std::string type;  // the raw event's name
  std::string data;
};

// Runs the steps before the last one, then returns what the last one gives.
std::vector<std::string> lastOf(Adapter& adapter, const std::vector<Step>& steps) {
  // Results of the earlier steps are thrown away, but the checks inside normalize still run on
  // them, so a set-up event that fails to parse is reported. The loop stops one short of the end,
  // and back() below needs at least one step.
  for (size_t i = 0; i + 1 < steps.size(); ++i) normalize(adapter, steps[i].type, steps[i].data);
  return normalize(adapter, steps.back().type, steps.back().data);
}

// Order is kept, because a raw event can give several events and their sequence matters: a
// finished tool part must give its tool_call before its tool_result.
std::vector<std::string> expectAll(const std::vector<std::pair<std::string, std::string>>& events) {
  std::vector<std::string> out;
  for (const auto& [kind, payload] : events) out.push_back(expected(kind, payload));
  return out;
}

// Set-up events that tie a message id to a role. Parts arrive with a messageID but no role, so the
// adapter can only label msg_u or msg_a after it has seen one of these.
const std::string kUserRole =
    R"({"type":"message.updated","properties":{"info":{"id":"msg_u","role":"user"}}})";
const std::string kAssistantRole =
    R"({"type":"message.updated","properties":{"info":{"id":"msg_a","role":"assistant"}}})";

// Only the events given by the last step are compared with want; an empty want means that the last
// step must give no event at all.
struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::pair<std::string, std::string>> want;
};

// A table of single mappings, one raw event (after optional set-up) to its normalised events. It
// fixes three things besides the kinds: where the type is read from, when the payload envelope is
// removed, and which malformed shapes are silently dropped instead of being reported as errors.
TEST(Normalize, Catalogue) {
  // For a turn close the payload starts as {"raw": properties} and the members of properties.part
  // are then laid over it. With part {"messageID":"m","tokens":{...},"raw":"p"} the part's own raw
  // replaces the properties, giving raw "p". With part {"text":"done"} nothing collides, so raw
  // stays the whole properties object. Missing properties give an empty object as raw.
  const std::vector<Case> cases = {
      {"text part carries the recorded role",
       {{"", kUserRole},
        {"",
         R"({"type":"message.part.updated","properties":{"part":{"type":"text","messageID":"msg_u","text":"hi"},"delta":"hi"}})"}},
       {{"message_delta",
         R"({"part":{"type":"text","messageID":"msg_u","text":"hi"},"delta":"hi","role":"user"})"}}},
      {"reasoning part of an unknown message has no role",
       {{"", kUserRole},
        {"",
         R"({"type":"message.part.updated","properties":{"part":{"type":"reasoning","messageID":"msg_x"}}})"}},
       {{"message_delta", R"({"part":{"type":"reasoning","messageID":"msg_x"}})"}}},
      {"tool-use part",
       {{"", R"({"type":"message.part.updated","properties":{"part":{"type":"tool-use","id":"p1"}}})"}},
       {{"tool_call", R"({"part":{"type":"tool-use","id":"p1"}})"}}},
      {"tool-result part",
       {{"", R"({"type":"message.part.updated","properties":{"part":{"type":"tool-result","id":"p2"}}})"}},
       {{"tool_result", R"({"part":{"type":"tool-result","id":"p2"}})"}}},
      {"unknown part type",
       {{"", R"({"type":"message.part.updated","properties":{"part":{"type":"snapshot"}}})"}},
       {}},
      {"part not an object", {{"", R"({"type":"message.part.updated","properties":{"part":"text"}})"}}, {}},
      {"part event without properties", {{"", R"({"type":"message.part.updated"})"}}, {}},
      {"step-finish without tokens",
       {{"",
         R"({"type":"message.part.updated","properties":{"part":{"type":"step-finish","messageID":"m"}}})"}},
       {}},
      {"payload envelope unwrapped, type from inside",
       {{"message",
         R"({"payload":{"type":"session.error","properties":{"error":{"message":"boom"}}},"directory":"/p","project":"x"})"}},
       {{"session_error", R"({"message":"boom","raw":{"error":{"message":"boom"}}})"}}},
      {"type from the event name when the data has none",
       {{"session.turn.close", R"({"properties":{"sessionID":"s"}})"}},
       {{"session_complete", R"({"raw":{"sessionID":"s"}})"}}},
      {"type from the data over the event name",
       {{"session.turn.close", R"({"type":"server.connected","properties":{}})"}},
       {}},
      {"empty type text falls back to the event name",
       {{"session.turn.close", R"({"type":"","properties":{}})"}},
       {{"session_complete", R"({"raw":{}})"}}},
      {"payload that is not an object is not unwrapped",
       {{"", R"({"type":"session.turn.close","payload":"x"})"}},
       {{"session_complete", R"({"raw":{}})"}}},
      {"turn close: part keys over raw",
       {{"",
         R"({"type":"session.turn.close","properties":{"sessionID":"s","part":{"messageID":"m","tokens":{"input":3},"raw":"p"}}})"}},
       {{"session_complete", R"({"raw":"p","messageID":"m","tokens":{"input":3}})"}}},
      {"turn close: raw holds the properties when the part has no raw",
       {{"", R"({"type":"session.turn.close","properties":{"sessionID":"s","part":{"text":"done"}}})"}},
       {{"session_complete", R"({"raw":{"sessionID":"s","part":{"text":"done"}},"text":"done"})"}}},
      {"turn close: part not an object",
       {{"", R"({"type":"session.turn.close","properties":{"part":7}})"}},
       {{"session_complete", R"({"raw":{"part":7}})"}}},
      {"permission with id and permission",
       {{"",
         R"({"type":"permission.asked","properties":{"id":"per_1","permission":"bash","sessionID":"s"}})"}},
       {{"agent_question",
         R"({"requestType":"permission","supported":false,"requestId":"per_1","permission":"bash",
          "raw":{"type":"permission.asked","properties":{"id":"per_1","permission":"bash","sessionID":"s"}}})"}}},
      {"permission: empty id left out, empty permission kept, other types left out",
       {{"", R"({"type":"permission.asked","properties":{"id":"","permission":""}})"}},
       {{"agent_question", R"({"requestType":"permission","supported":false,"permission":"",
          "raw":{"type":"permission.asked","properties":{"id":"","permission":""}}})"}}},
      {"permission: id and permission of other types left out",
       {{"", R"({"type":"permission.asked","properties":{"id":5,"permission":["x"]}})"}},
       {{"agent_question", R"({"requestType":"permission","supported":false,
          "raw":{"type":"permission.asked","properties":{"id":5,"permission":["x"]}}})"}}},
      {"message.updated of a user message gives nothing",
       {{"",
         R"({"type":"message.updated","properties":{"info":{"id":"m","role":"user","tokens":{"input":5}}}})"}},
       {}},
      {"message.updated without info", {{"", R"({"type":"message.updated","properties":{"info":[]}})"}}, {}},
      {"session.complete",
       {{"session.complete", R"({"type":"session.complete","properties":{"sessionID":"s"}})"}},
       {}},
      {"unknown type", {{"", R"({"type":"file.edited","properties":{"file":"a"}})"}}, {}},
      {"null data with a known event name",
       {{"session.turn.close", "null"}},
       {{"session_complete", R"({"raw":{}})"}}},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure below, including those raised inside normalize, which
    // would otherwise not show which row of the table was running.
    SCOPED_TRACE(c.name);
    // A new adapter for each case keeps roles and totals from leaking: the case about the unknown
    // message msg_x, for instance, relies on nothing but its own kUserRole having been seen.
    std::unique_ptr<Adapter> adapter = NewAdapter();
    EXPECT_EQ(lastOf(*adapter, c.steps), expectAll(c.want));
  }
}

// A step-finish part reports what one step used, so the amounts of several such parts for the same
// message add up. The tokens argument is pasted in as JSON text, not as a quoted string, which
// lets cases pass a non-object such as [5].
std::string stepFinish(const std::string& messageID, const std::string& tokens) {
  return R"({"type":"message.part.updated","properties":{"part":{"type":"step-finish","messageID":")" +
         messageID + R"(","tokens":)" + tokens + "}}}";
}
// An assistant's message.updated reports the running total of the whole message, not an increment.
// The role matters: the same tokens on a user message give no event, as the Catalogue test shows.
std::string assistantUpdate(const std::string& messageID, const std::string& tokens) {
  return R"({"type":"message.updated","properties":{"info":{"id":")" + messageID +
         R"(","role":"assistant","tokens":)" + tokens + "}}}";
}

// Each step with the token deltas (as message_delta payloads) it must give.
struct LedgerCase {
  std::string name;
  // Unlike Case, each step is checked, not just the last. An empty list of deltas means that the
  // step must give no event, so a delta of zero must not be sent either.
  std::vector<std::pair<std::string, std::vector<std::string>>> steps;  // data, deltas
};

// Two sources report the same usage: steps, which are summed, and the message's cumulative total.
// The adapter sends only the amount by which the larger of the two exceeds what it has already
// reported, so nothing is counted twice. With a total of 10 reported, steps of 8 and 8 sum to 8,
// giving nothing, then to 16, giving 6; a later cumulative 12 is below 16 and gives nothing.
TEST(Normalize, TokenLedger) {
  auto delta = [](const std::string& messageID, const std::string& n) {
    return expected("message_delta", R"({"tokensConsumed":)" + n + R"(,"messageID":")" + messageID + R"("})");
  };
  // The first case also shows which keys count: input 100 plus output 20 gives 120, and the 500
  // cache reads are left out. The later total of 150 then adds 30. In the case with fractions,
  // truncation comes before adding: 12.9 counts as 12, 0.5 as 0 and 1.5 as 1. Summing first would
  // reach 13.4 at the second of these and wrongly give a delta there.
  const std::vector<LedgerCase> cases = {
      {"step then a larger cumulative total",
       {{stepFinish("m", R"({"input":100,"output":20,"cache":{"read":500}})"), {delta("m", "120")}},
        {assistantUpdate("m", R"({"input":120,"output":30})"), {delta("m", "30")}}}},
      {"cumulative total first, then steps that stay below it",
       {{assistantUpdate("m", R"({"input":100,"output":50})"), {delta("m", "150")}},
        {stepFinish("m", R"({"input":100,"output":20})"), {}},
        {assistantUpdate("m", R"({"input":100,"output":50})"), {}}}},
      {"steps add up past the cumulative total",
       {{assistantUpdate("m", R"({"output":10})"), {delta("m", "10")}},
        {stepFinish("m", R"({"output":8})"), {}},
        {stepFinish("m", R"({"output":8})"), {delta("m", "6")}},
        {assistantUpdate("m", R"({"output":12})"), {}}}},
      {"ledgers are per message",
       {{stepFinish("a", R"({"input":5})"), {delta("a", "5")}},
        {stepFinish("b", R"({"input":7})"), {delta("b", "7")}},
        {assistantUpdate("a", R"({"input":6})"), {delta("a", "1")}}}},
      {"fractions truncated; zero, negative, non-numeric and other keys add nothing",
       {{stepFinish("m", R"({"input":12.9,"output":0,"reasoning":-4,"cache":99})"), {delta("m", "12")}},
        {stepFinish("m", R"({"input":"50","output":null,"reasoning":true})"), {}},
        {stepFinish("m", R"({"reasoning":0.5})"), {}},
        {stepFinish("m", R"({"reasoning":1.5})"), {delta("m", "1")}}}},
      {"empty message id and non-object tokens are ignored",
       {{stepFinish("", R"({"input":5})"), {}},
        {stepFinish("m", "[5]"), {}},
        {assistantUpdate("", R"({"input":5})"), {}},
        {assistantUpdate("m", "5"), {}}}},
  };
  for (const LedgerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The adapter is made once per case and kept for all its steps, because the ledger under test
    // lives in it.
    std::unique_ptr<Adapter> adapter = NewAdapter();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      // The event name is empty on purpose, so each step's type is read from its data. The whole
      // list is compared, which also catches an extra event beside the expected delta.
      EXPECT_EQ(normalize(*adapter, "", c.steps[i].first), c.steps[i].second);
    }
  }
}

// Guards the number type, which the string comparisons elsewhere cannot see. The input 3 is parsed
// from JSON as an integer, yet the payload must hold a double.
TEST(Normalize, TokensConsumedIsADouble) {
  std::unique_ptr<Adapter> adapter = NewAdapter();
  auto events = adapter->Normalize(RawEvent{"", stepFinish("m", R"({"input":3})")});
  ASSERT_TRUE(events.ok());
  // These checks are fatal because the next lines index the list and follow the pointer; going on
  // after a failure would read an element or a member that is not there.
  ASSERT_EQ(events->size(), 1u);
  const boost::json::value* n = (*events)[0].Payload->if_contains("tokensConsumed");
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->is_double());
  EXPECT_EQ(n->as_double(), 3.0);
}

// A tool part as it arrives on the wire. The sessionID sits in properties, beside the part, and
// messageID msg_a matches kAssistantRole so that the role can be looked up. The state is pasted in
// as JSON text.
std::string toolPart(const std::string& state) {
  return R"({"type":"message.part.updated","properties":{"sessionID":"s","part":{"type":"tool","messageID":"msg_a","callID":"c1","tool":"bash","state":)" +
         state + "}}}";
}

// One tool part gives a tool_call in each state tested, and a tool_result after it once the status
// is completed or error. The two payloads differ: the call carries the members of properties, such
// as sessionID, while the result does not. Input is given twice in the call, as input and
// arguments, and output twice in the result, as output and content.
TEST(Normalize, ToolParts) {
  // Every case runs after kAssistantRole, so the tool's message has the role "assistant".
  const std::string props = R"("sessionID":"s","role":"assistant")";
  // Must stay identical to the part built by toolPart, since both payloads are expected to carry
  // the received part unchanged.
  auto part = [](const std::string& state) {
    return R"({"type":"tool","messageID":"msg_a","callID":"c1","tool":"bash","state":)" + state + "}";
  };
  // Builds the expected tool_call for a state. The input argument is a ready piece of JSON
  // starting with a comma, or empty when the state has no input; in that case neither input nor
  // arguments may appear.
  auto call = [&](const std::string& state, const std::string& input) {
    return std::make_pair(std::string("tool_call"), "{" + props + R"(,"part":)" + part(state) +
                                                        R"(,"name":"bash","tool":"bash","callID":"c1")" +
                                                        input + "}");
  };
  const std::string pendingState = R"({"status":"pending","input":{"cmd":"ls"}})";
  const std::string runningState = R"({"status":"running","input":{"cmd":"ls"},"title":"ls"})";
  const std::string doneState = R"({"status":"completed","input":{"cmd":"ls"},"output":"a\nb"})";
  const std::string errorState = R"({"status":"error","input":{"cmd":"ls"},"error":"denied"})";
  // Covers an error that brings neither input nor an error text: isError must still be set from
  // the status alone, the error member is left out, and the partial output is kept.
  const std::string errorNoInput = R"({"status":"error","output":"partial"})";
  const std::string args = R"(,"input":{"cmd":"ls"},"arguments":{"cmd":"ls"})";
  // The case with an empty tool name and no call id shows how the two payloads treat gaps. The
  // tool_call leaves out name, tool and callID, while the tool_result has them as "", "" and null.
  // An input that is present but null is passed on as null, in both input and arguments. A state
  // that is not an object has no status to read, so only the call is given.
  const std::vector<Case> cases = {
      {"pending", {{"", kAssistantRole}, {"", toolPart(pendingState)}}, {call(pendingState, args)}},
      {"running", {{"", kAssistantRole}, {"", toolPart(runningState)}}, {call(runningState, args)}},
      {"completed",
       {{"", kAssistantRole}, {"", toolPart(doneState)}},
       {call(doneState, args),
        {"tool_result",
         R"({"part":)" + part(doneState) +
             R"(,"callID":"c1","name":"bash","tool":"bash","role":"assistant","output":"a\nb","content":"a\nb"})"}}},
      {"error",
       {{"", kAssistantRole}, {"", toolPart(errorState)}},
       {call(errorState, args),
        {"tool_result",
         R"({"part":)" + part(errorState) +
             R"(,"callID":"c1","name":"bash","tool":"bash","role":"assistant","isError":true,"error":"denied"})"}}},
      {"error without input or error, with output",
       {{"", kAssistantRole}, {"", toolPart(errorNoInput)}},
       {call(errorNoInput, ""),
        {"tool_result",
         R"({"part":)" + part(errorNoInput) +
             R"(,"callID":"c1","name":"bash","tool":"bash","role":"assistant","isError":true,"output":"partial","content":"partial"})"}}},
      {"completed part without tool, call id or role",
       {{"",
         R"({"type":"message.part.updated","properties":{"part":{"type":"tool","tool":"","state":{"status":"completed","input":null}}}})"}},
       {{"tool_call",
         R"({"part":{"type":"tool","tool":"","state":{"status":"completed","input":null}},"input":null,"arguments":null})"},
        {"tool_result",
         R"({"part":{"type":"tool","tool":"","state":{"status":"completed","input":null}},"callID":null,"name":"","tool":""})"}}},
      {"state not an object",
       {{"",
         R"({"type":"message.part.updated","properties":{"part":{"type":"tool","callID":"c","state":"completed"}}})"}},
       {{"tool_call", R"({"part":{"type":"tool","callID":"c","state":"completed"},"callID":"c"})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Adapter> adapter = NewAdapter();
    EXPECT_EQ(lastOf(*adapter, c.steps), expectAll(c.want));
  }
}

// A question that cannot be answered becomes a session_error instead of an agent_question: either
// it has no usable id, or its questions hold no object. Everything else that is wrong in a
// question is repaired with defaults or dropped. In all cases raw carries the whole inner event,
// including its type, unlike session.error, where raw is only the properties.
TEST(Normalize, Questions) {
  const std::string missingID =
      R"("error":"harness.question_missing_id","message":"The agent asked a question without a request id; the run cannot be answered. Aborting.")";
  const std::string missingPayload =
      R"("error":"harness.question_missing_payload","message":"The agent asked a question with no question body; the run cannot be answered. Aborting.")";
  // The expected payload is kept as bare members without braces, because the loop adds raw from
  // the same text that it sends; writing raw out in each row would repeat the input.
  struct QuestionCase {
    std::string name;
    std::string properties;  // of a question.asked event
    std::string kind;
    std::string payloadWithoutRaw;  // members of the payload other than raw
  };
  // In the full question the text "skipped" is dropped from questions, and of five options two
  // remain: an empty label, a missing label and the bare "C" are removed. B's empty description is
  // left out, as are custom and the tool's extra member. Mistyped values fall back: header 1
  // becomes "", multiple "yes" becomes false, options "x" becomes an empty list. The tool is kept
  // when at least one of its ids is a non-empty text.
  const std::vector<QuestionCase> cases = {
      {"no id", R"({"questions":[{"question":"q"}]})", "session_error", missingID},
      {"id not a text", R"({"id":7,"questions":[{"question":"q"}]})", "session_error", missingID},
      {"questions not an array", R"({"id":"que_1","questions":{"question":"q"}})", "session_error",
       missingPayload},
      {"no object among the questions", R"({"id":"que_1","questions":["q",1,null]})", "session_error",
       missingPayload},
      {"full question",
       R"({"id":"que_1","sessionID":"ses_1","tool":{"callID":"c1","messageID":"m1","extra":1},"questions":[
           "skipped",
           {"header":"Pick","question":"Which?","multiple":true,"custom":false,"options":[
             {"label":"A","description":"first"},{"label":"B","description":""},{"label":""},{"description":"no label"},"C"]}]})",
       "agent_question",
       R"("requestType":"question","questionId":"que_1","sessionID":"ses_1","tool":{"callID":"c1","messageID":"m1"},
          "questions":[{"header":"Pick","question":"Which?","multiple":true,
                        "options":[{"label":"A","description":"first"},{"label":"B"}]}])"},
      {"defaults for missing and mistyped members; tool with one usable id",
       R"({"id":"que_2","sessionID":9,"tool":{"callID":"","messageID":"m1"},"questions":[{"header":1,"multiple":"yes","options":"x"}]})",
       "agent_question",
       R"("requestType":"question","questionId":"que_2","sessionID":"","tool":{"messageID":"m1"},
          "questions":[{"header":"","question":"","multiple":false,"options":[]}])"},
      {"tool without a usable id is left out",
       R"({"id":"que_3","tool":{"callID":"","messageID":5},"questions":[{"question":"q"}]})",
       "agent_question",
       R"("requestType":"question","questionId":"que_3","sessionID":"",
          "questions":[{"header":"","question":"q","multiple":false,"options":[]}])"},
      {"tool not an object is left out", R"({"id":"que_4","tool":"c1","questions":[{"question":"q"}]})",
       "agent_question",
       R"("requestType":"question","questionId":"que_4","sessionID":"",
          "questions":[{"header":"","question":"q","multiple":false,"options":[]}])"},
  };
  for (const QuestionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Adapter> adapter = NewAdapter();
    // Wrapped as the server frames it: raw is the inner object.
    const std::string inner = R"({"type":"question.asked","properties":)" + c.properties + "}";
    // The directory beside the payload must not show up in raw, so these cases also check that the
    // envelope is removed before raw is taken.
    const std::string data = R"({"payload":)" + inner + R"(,"directory":"/p"})";
    EXPECT_EQ(
        normalize(*adapter, "", data),
        std::vector<std::string>{expected(c.kind, "{" + c.payloadWithoutRaw + R"(,"raw":)" + inner + "}")});
  }

  // Without properties at all the id is missing.
  std::unique_ptr<Adapter> adapter = NewAdapter();
  // Both the id and the questions are absent here, and the missing id is what gets reported, so
  // the id has to be checked first. The type comes from the event name, and raw is the empty
  // object that was sent.
  EXPECT_EQ(normalize(*adapter, "question.asked", "{}"),
            std::vector<std::string>{expected("session_error", "{" + missingID + R"(,"raw":{}})")});
}

// The message is taken from error.data.message when data is an object, and only otherwise from
// error.message. The choice depends on data alone: with data {"code":5} and an outer message the
// result is the unknown error text, not "outer", while data "text" does lead to "outer". A chosen
// message that is not a string also gives the unknown text.
TEST(Normalize, SessionErrorMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // properties, expected message
      {R"({"error":{"name":"APIError","data":{"message":"rate limited"},"message":"outer"}})",
       "rate limited"},
      {R"({"error":{"message":"outer"}})", "outer"},
      {R"({"error":{"data":{"code":5},"message":"outer"}})", "Unknown session error"},
      {R"({"error":{"data":{"message":42}}})", "Unknown session error"},
      {R"({"error":{"data":"text","message":"outer"}})", "outer"},
      {R"({"error":{"message":["x"]}})", "Unknown session error"},
      {R"({"error":"plain text"})", "Unknown session error"},
      {R"({"sessionID":"s"})", "Unknown session error"},
  };
  for (const auto& [properties, message] : cases) {
    SCOPED_TRACE(properties);
    std::unique_ptr<Adapter> adapter = NewAdapter();
    // The expected payload is built as an object, not pasted together as text, so the message
    // needs no JSON escaping. Here raw is the properties object, without the event's type around
    // it.
    boost::json::object payload;
    payload["message"] = message;
    payload["raw"] = boost::json::parse(properties);
    EXPECT_EQ(normalize(*adapter, "", R"({"type":"session.error","properties":)" + properties + "}"),
              std::vector<std::string>{"session_error " + canonical(payload)});
  }
  std::unique_ptr<Adapter> adapter = NewAdapter();
  // Properties that are present but not an object give raw as null. This differs from absent
  // properties, for which the turn close in the Catalogue test gets an empty object.
  EXPECT_EQ(normalize(*adapter, "session.error", R"({"properties":"x"})"),
            std::vector<std::string>{
                expected("session_error", R"({"message":"Unknown session error","raw":null})")});
}

// Errors are kept for data that is not one JSON object; an object with odd contents is mapped or
// ignored instead. The texts are compared exactly, so rewording an error breaks this test. The
// plain value null is not among these cases: the Catalogue test shows it being accepted as an
// event without members.
TEST(Normalize, DataThatIsNotAnObjectIsAnError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1]", "unmarshal event: json: cannot unmarshal array into value of type object"},
      {R"("text")", "unmarshal event: json: cannot unmarshal string into value of type object"},
      {"", "unmarshal event: unexpected end of JSON input"},
      {R"({"type":)", "unmarshal event: unexpected end of JSON input"},
      {"{}\n{}", "unmarshal event: invalid character '{' after top-level value"},
  };
  for (const auto& [data, message] : cases) {
    SCOPED_TRACE(data);
    std::unique_ptr<Adapter> adapter = NewAdapter();
    // Normalize is called directly because the normalize helper records a test failure for an
    // error result, and an error is what is wanted here.
    base::Result<std::vector<NormalizedEvent>> events = adapter->Normalize(RawEvent{"session.error", data});
    ASSERT_FALSE(events.ok());
    EXPECT_EQ(events.error().text(), message);
  }
}

// The end of an opencode turn is the idle of the driven session after it was busy.
TEST(Normalize, OpencodeTurnEndsOnIdleAfterBusy) {
  // Reports the session as busy or idle. It gives no event itself: busy only arms the turn's end,
  // and the separate session.idle event is what closes it.
  auto status = [](const std::string& session, const std::string& type) {
    return R"({"type":"session.status","properties":{"sessionID":")" + session + R"(","status":{"type":")" +
           type + R"("}}})";
  };
  auto idle = [](const std::string& session) {
    return R"({"type":"session.idle","properties":{"sessionID":")" + session + R"("}})";
  };
  const std::string closed = expected("session_complete", R"({"raw":{"sessionID":"ses_1"}})");
  struct TurnCase {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> steps;  // data, events
  };
  // Closing uses up the busy mark. In the first case busy arms it, the idle status leaves it
  // armed, the first session.idle closes the turn and the second finds nothing armed. Without
  // that, a late idle from one turn could end the next one before it began. The busy of ses_2 must
  // not arm ses_1, which the third case checks with an idle of ses_1 at its end.
  const std::vector<TurnCase> cases = {
      {"idle after busy closes, a late second idle does nothing",
       {{status("ses_1", "busy"), {}},
        {status("ses_1", "idle"), {}},
        {idle("ses_1"), {closed}},
        {idle("ses_1"), {}}}},
      {"idle without busy does nothing", {{status("ses_1", "idle"), {}}, {idle("ses_1"), {}}}},
      {"another session's busy and idle do nothing",
       {{status("ses_2", "busy"), {}}, {idle("ses_2"), {}}, {idle("ses_1"), {}}}},
      {"the next turn closes again after a new busy",
       {{status("ses_1", "busy"), {}},
        {idle("ses_1"), {closed}},
        {status("ses_1", "busy"), {}},
        {idle("ses_1"), {closed}}}},
  };
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Adapter> adapter = NewAdapter();
    // Names the driven session before the first event. Turn ends are judged against this id, so
    // the later steps depend on it.
    adapter->beginTurnTracking("ses_1");
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(normalize(*adapter, "", c.steps[i].first), c.steps[i].second);
    }
  }

  // kilo closes its turns with session.turn.close and ignores idle.
  std::unique_ptr<Adapter> kilo = NewKiloAdapter();
  // The same busy and idle pair that closes a turn in the other adapter must give nothing here;
  // otherwise the turn would be closed twice, once by the idle and again by session.turn.close.
  kilo->beginTurnTracking("ses_1");
  EXPECT_EQ(normalize(*kilo, "", status("ses_1", "busy")), std::vector<std::string>{});
  EXPECT_EQ(normalize(*kilo, "", idle("ses_1")), std::vector<std::string>{});
  EXPECT_EQ(normalize(*kilo, "", R"({"type":"session.turn.close","properties":{"sessionID":"ses_1"}})"),
            std::vector<std::string>{closed});
}

TEST(Normalize, OnlyTheDrivenSessionsEventsCount) {
  // Each event names a session in one of the three places; for ses_2 it gives nothing,
  // for ses_1 (and naming none) what it always gives.
  auto text = [](const std::string& session) {
    // With an empty session the sessionID member is left out altogether, which is a different
    // thing from sending it empty; the last check of this test uses that form.
    return R"({"type":"message.part.updated","properties":{"part":{"id":"p","messageID":"m","type":"text","text":"hi")" +
           (session.empty() ? std::string() : R"(,"sessionID":")" + session + "\"") + "}}}";
  };
  auto tokens = [](const std::string& session) {
    // The session becomes part of the message id, so ses_2 gives message m_ses_2. The second half
    // of the test uses that id to look for traces of an ignored message.
    return R"({"type":"message.updated","properties":{"info":{"id":"m_)" + session +
           R"(","role":"assistant","sessionID":")" + session + R"(","tokens":{"input":10,"output":5}}}})";
  };
  auto error = [](const std::string& session) {
    return R"({"type":"session.error","properties":{"sessionID":")" + session +
           R"(","error":{"message":"x"}}})";
  };
  auto question = [](const std::string& session) {
    return R"({"type":"question.asked","properties":{"id":"q","sessionID":")" + session +
           R"(","questions":[{"question":"?"}]}})";
  };
  auto close = [](const std::string& session) {
    return R"({"type":"session.turn.close","properties":{"sessionID":")" + session + R"("}})";
  };
  // Each row pairs a builder with the place where it puts the session id: in the part, in the
  // message info, or directly in properties. All three have to be looked at for the filter to
  // work.
  struct FilterCase {
    std::string name;
    std::function<std::string(const std::string&)> event;
    std::string kind;  // of the one event it gives when it counts
  } cases[] = {
      {"text (part.sessionID)", text, "message_delta"},
      {"tokens (info.sessionID)", tokens, "message_delta"},
      {"error (sessionID)", error, "session_error"},
      {"question (sessionID)", question, "agent_question"},
      {"turn close (sessionID)", close, "session_complete"},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Adapter> adapter = NewKiloAdapter();
    adapter->beginTurnTracking("ses_1");
    // The foreign event goes first and the driven session's event follows on the same adapter, so
    // the check also shows that an ignored event does not disturb the next one.
    EXPECT_EQ(normalize(*adapter, "", c.event("ses_2")), std::vector<std::string>{});
    std::vector<std::string> own = normalize(*adapter, "", c.event("ses_1"));
    ASSERT_EQ(own.size(), 1u);
    // Takes the text before the first space, which is the kind. The payloads are compared in other
    // tests; here it is enough that the event came through as the right kind.
    EXPECT_EQ(own[0].substr(0, own[0].find(' ')), c.kind);
  }
  // The roles and tokens of another session's messages are not taken either: its
  // message's parts carry no role, and its later total counts nothing.
  std::unique_ptr<Adapter> adapter = NewAdapter();
  adapter->beginTurnTracking("ses_1");
  EXPECT_EQ(normalize(*adapter, "", tokens("ses_2")), std::vector<std::string>{});
  // Switching the driven session to ses_2 makes its events visible, so that anything wrongly
  // remembered from the ignored update would now show. The part that follows must carry no role,
  // although that update said "assistant".
  adapter->beginTurnTracking("ses_2");
  EXPECT_EQ(
      normalize(
          *adapter, "",
          R"({"type":"message.part.updated","properties":{"part":{"id":"p","messageID":"m_ses_2","sessionID":"ses_2","type":"text","text":"t"}}})"),
      expectAll(
          {{"message_delta",
            R"({"part":{"id":"p","messageID":"m_ses_2","sessionID":"ses_2","type":"text","text":"t"}})"}}));
  // The full 10 + 5 = 15 is reported, so at this point the ledger holds nothing for m_ses_2 from
  // the update that was ignored.
  EXPECT_EQ(normalize(*adapter, "", tokens("ses_2")),
            expectAll({{"message_delta", R"({"messageID":"m_ses_2","tokensConsumed":15})"}}));
  // Events that name no session count for whichever session is driven.
  EXPECT_EQ(normalize(*adapter, "", text("")).size(), 1u);
}

// A text part of the assistant's message msg_a, in opencode's shape.
std::string assistantText(const std::string& id, const std::string& text, bool synthetic = false) {
  // The text is pasted in without escaping, so callers must write JSON escapes themselves: "\\n"
  // in a case is a newline once the data is parsed. The synthetic member appears only when it is
  // true.
  return R"({"type":"message.part.updated","properties":{"part":{"id":")" + id +
         R"(","sessionID":"ses_1","messageID":"msg_a","type":"text","text":")" + text + "\"" +
         (synthetic ? R"(,"synthetic":true)" : "") + "}}}";
}
std::string removed(const std::string& id) {
  // Unlike a part update, a removal names its session, message and part directly in properties and
  // has no part object.
  return R"({"type":"message.part.removed","properties":{"sessionID":"ses_1","messageID":"msg_a","partID":")" +
         id + R"("}})";
}

// The answer is worked out in two ways that must agree: by the adapter, which adds it as text to
// the closing event, and by latestAssistantText, which reads it from the events given before the
// close. A change to the rules for removed, synthetic or blank parts has to be made in both, or a
// run read back later would show a different answer.
TEST(Normalize, TheTurnsFinalTextIsItsLastAssistantTextNeitherSyntheticNorRemoved) {
  const std::string close = R"({"type":"session.turn.close","properties":{"sessionID":"ses_1"}})";
  const std::string userText =
      R"({"type":"message.part.updated","properties":{"part":{"id":"pu","sessionID":"ses_1","messageID":"msg_u","type":"text","text":"the prompt"}}})";
  const std::string reasoning =
      R"({"type":"message.part.updated","properties":{"part":{"id":"pr","sessionID":"ses_1","messageID":"msg_a","type":"reasoning","text":"thinking"}}})";
  struct TextCase {
    std::string name;
    std::vector<std::string> events;  // after the roles, before the close
    std::string close;
    std::string want;  // the close's text; "" for none
  } cases[] = {
      // kilo: a synthetic spinner, taken back, then the answer
      {"spinner then answer",
       {assistantText("p0", "Initializing snapshot…", true), removed("p0"), assistantText("p1", "Do"),
        assistantText("p1", "Done.")},
       close,
       "Done."},
      {"spinner alone", {assistantText("p0", "Initializing snapshot…", true)}, close, ""},
      {"removed without the synthetic mark", {assistantText("p0", "Working"), removed("p0")}, close, ""},
      {"a part marked synthetic in a later update",
       {assistantText("p0", "Working"), assistantText("p0", "Working", true)},
       close,
       ""},
      {"the last part removed: the one before",
       {assistantText("p1", "  First answer \\n"), assistantText("p2", "Second"), removed("p2")},
       close,
       "First answer"},
      {"the most recently updated part wins",
       {assistantText("p1", "One"), assistantText("p2", "Two"), assistantText("p1", "One, longer")},
       close,
       "One, longer"},
      {"blank text does not hide the text before",
       {assistantText("p1", "Answer"), assistantText("p2", "  ")},
       close,
       "Answer"},
      {"user text and reasoning are not the answer", {userText, reasoning}, close, ""},
      {"a close with its own text keeps it",
       {assistantText("p1", "streamed")},
       R"({"type":"session.turn.close","properties":{"sessionID":"ses_1","part":{"content":"from the close"}}})",
       ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Adapter> adapter = NewKiloAdapter();
    adapter->beginTurnTracking("ses_1");
    std::vector<NormalizedEvent> all;
    // The roles must be known before any text arrives, since user text and assistant text look the
    // same apart from their message id. What these two events give is not added to the recorded
    // list.
    for (const std::string& data : std::vector<std::string>{kUserRole, kAssistantRole}) {
      ASSERT_TRUE(adapter->Normalize(RawEvent{"", data}).ok());
    }
    for (const std::string& data : c.events) {
      auto events = adapter->Normalize(RawEvent{"", data});
      ASSERT_TRUE(events.ok());
      // Events are kept in the order they were given, because the latest update of a part decides
      // and a removal only has meaning after the text it takes back.
      all.insert(all.end(), events->begin(), events->end());
    }
    auto closing = adapter->Normalize(RawEvent{"", c.close});
    ASSERT_TRUE(closing.ok());
    // The payload reference below points into this result, so there has to be exactly one event
    // before it is taken, and closing must stay alive while payload is used.
    ASSERT_EQ(closing->size(), 1u);
    const boost::json::object& payload = *(*closing)[0].Payload;
    const boost::json::value* text = payload.if_contains("text");
    // A missing text member reads as an empty string, so want "" covers both a turn without an
    // answer and a close that brings its own content and must not be given a text beside it.
    EXPECT_EQ(text != nullptr ? std::string(text->as_string()) : std::string(), c.want);
    // The same answer from the recorded events, as a run reads them back.
    if (!payload.contains("content")) {
      // A close with its own content is left out of this comparison: the recorded events still
      // hold "streamed" there, while want describes only the text member of the close.
      EXPECT_EQ(latestAssistantText(all), c.want);
    }
  }

  // The removal itself is recorded, with the role of its message.
  std::unique_ptr<Adapter> adapter = NewKiloAdapter();
  // The role is sent first so that the removal, which names only the message id, can be given a
  // role in its payload.
  ASSERT_TRUE(adapter->Normalize(RawEvent{"", kAssistantRole}).ok());
  EXPECT_EQ(
      normalize(*adapter, "", removed("p0")),
      expectAll(
          {{"message_delta",
            R"({"messageID":"msg_a","partID":"p0","removed":true,"role":"assistant","sessionID":"ses_1"})"}}));
  // Without a partID there is nothing to take back, so the event is dropped instead of being
  // recorded as an incomplete removal.
  EXPECT_EQ(normalize(*adapter, "", R"({"type":"message.part.removed","properties":{"messageID":"msg_a"}})"),
            std::vector<std::string>{});
}

// The final text belongs to one turn. Calling beginTurnTracking again, even for the same session,
// must forget it; otherwise a turn that gives no text would close with the answer of the turn
// before.
TEST(Normalize, EachSubscriptionStartsTheFinalTextAfresh) {
  std::unique_ptr<Adapter> adapter = NewKiloAdapter();
  adapter->beginTurnTracking("ses_1");
  // The role comes before the text so that "first turn" really counts as an assistant's answer. If
  // it did not, there would be nothing to forget and the test would prove nothing.
  ASSERT_TRUE(adapter->Normalize(RawEvent{"", kAssistantRole}).ok());
  ASSERT_TRUE(adapter->Normalize(RawEvent{"", assistantText("p1", "first turn")}).ok());
  adapter->beginTurnTracking("ses_1");
  auto closing =
      adapter->Normalize(RawEvent{"", R"({"type":"session.turn.close","properties":{"sessionID":"ses_1"}})"});
  ASSERT_TRUE(closing.ok());
  ASSERT_EQ(closing->size(), 1u);
  // The member has to be absent, not merely empty, which is stricter than the comparison in the
  // test above.
  EXPECT_FALSE((*closing)[0].Payload->contains("text"));
}

}  // namespace
}  // namespace travik::harnessruntime::opencode
