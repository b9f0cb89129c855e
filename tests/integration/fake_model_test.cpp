// The fake model (tools/fake_model) keeps the chat-completions contract the real
// harnesses rely on: streamed chunks ending in "data: [DONE]", tool calls, usage, rules
// chosen by the last message, and a log that tells answered requests from cut-off ones.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/net/http_client.h"
#include "real_harness.h"
#include "travik_run.h"

namespace travik::testing {
namespace {

using namespace std::chrono_literals;
using boost::json::object;

struct Streamed {
  std::string content, finish, toolName, toolArguments;
  int64_t totalTokens = -1;
  bool done = false;
};

// Reads a streamed answer the way an OpenAI-compatible client does.
Streamed readStream(const std::string& body) {
  Streamed s;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\n\n", at);
    if (end == std::string::npos) end = body.size();
    std::string event = body.substr(at, end - at);
    at = end + 2;
    if (event.rfind("data: ", 0) != 0) continue;
    const std::string data = event.substr(6);
    if (data == "[DONE]") {
      s.done = true;
      continue;
    }
    auto chunk = base::json::parseStrict(data);
    EXPECT_TRUE(chunk.ok() && chunk->is_object()) << data;
    if (!chunk.ok() || !chunk->is_object()) continue;
    const object& c = chunk->as_object();
    EXPECT_EQ(c.at("object"), "chat.completion.chunk");
    if (c.contains("usage")) s.totalTokens = c.at("usage").at("total_tokens").to_number<int64_t>();
    for (auto& choice : c.at("choices").as_array()) {
      const object& delta = choice.at("delta").as_object();
      if (auto* text = base::json::member(delta, "content"); text && text->is_string())
        s.content += text->as_string();
      if (auto* calls = base::json::member(delta, "tool_calls"); calls && calls->is_array()) {
        s.toolName = std::string(calls->as_array().at(0).at("function").at("name").as_string());
        s.toolArguments = std::string(calls->as_array().at(0).at("function").at("arguments").as_string());
      }
      if (choice.at("finish_reason").is_string())
        s.finish = std::string(choice.at("finish_reason").as_string());
    }
  }
  return s;
}

std::string chatBody(const std::string& lastRole, const std::string& userText, bool tools,
                     bool stream = true) {
  boost::json::array messages{
      object{{"role", "system"}, {"content", "You are a test."}},
      object{{"role", "user"},
             {"content", boost::json::array{object{{"type", "text"}, {"text", userText}}}}}};
  if (lastRole == "tool") {
    messages.push_back(object{{"role", "assistant"}, {"content", ""}});
    messages.push_back(object{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "done"}});
  }
  object body{{"model", "fake-model"}, {"stream", stream}, {"messages", messages}};
  if (tools) body["tools"] = boost::json::array{object{{"type", "function"}}};
  return *base::json::encode(body);
}

TEST(FakeModelTest, AnswersByRule) {
  FakeModelServer model;
  model.script(R"({"rules":[
    {"match":"once","times":1,"text":"Only once.","usage":{"prompt_tokens":7,"completion_tokens":3}},
    {"match":"deploy","text":"Deploying.","toolCalls":[{"name":"bash","arguments":{"command":"make deploy"}}]},
    {"match":"deploy","on":"tool","text":"Deployed.","chunkBytes":2},
    {"match":"broken","status":503}]})");
  struct Case {
    std::string name, lastRole, user;
    bool tools;
    int status;
    std::string content, finish, tool;
    int64_t tokens;
  };
  const Case cases[] = {
      {"a rule with a limit", "user", "do it once", true, 200, "Only once.", "stop", "", 10},
      {"the limit reached: the default answer", "user", "do it once", true, 200, "Fake model reply.", "stop",
       "", 120},
      {"a tool call", "user", "please deploy", true, 200, "Deploying.", "tool_calls", "bash", 120},
      {"the tool's result comes back", "tool", "please deploy", true, 200, "Deployed.", "stop", "", 120},
      {"a title request (no tools)", "user", "please deploy", false, 200, "Fake title", "stop", "", 0},
      {"a scripted failure", "user", "broken", true, 503, "", "", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("POST", model.url() + "/v1/chat/completions", chatBody(c.lastRole, c.user, c.tools));
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) continue;
    EXPECT_EQ(r.headers.get("Content-Type"), "text/event-stream");
    Streamed s = readStream(r.body);
    EXPECT_TRUE(s.done) << "no data: [DONE]";
    EXPECT_EQ(s.content, c.content);
    EXPECT_EQ(s.finish, c.finish);
    EXPECT_EQ(s.toolName, c.tool);
    if (!c.tool.empty()) {
      EXPECT_EQ(s.toolArguments, R"({"command":"make deploy"})");
    }
    EXPECT_EQ(s.totalTokens, c.tokens);
  }
  // Without "stream" the answer is one chat.completion object.
  auto whole =
      request("POST", model.url() + "/v1/chat/completions", chatBody("user", "please deploy", true, false));
  auto parsed = base::json::parseStrict(whole.body);
  ASSERT_TRUE(parsed.ok()) << whole.body;
  const object& message = parsed->at("choices").at(0).at("message").as_object();
  EXPECT_EQ(message.at("content"), "Deploying.");
  EXPECT_EQ(message.at("tool_calls").at(0).at("function").at("name"), "bash");
  EXPECT_EQ(parsed->at("usage").at("total_tokens"), 120);

  auto log = model.log();
  ASSERT_EQ(log.size(), std::size(cases) + 1);
  EXPECT_EQ(log[0].at("rule"), 0);
  EXPECT_EQ(log[1].at("rule"), -1);
  EXPECT_EQ(log[3].at("lastRole"), "tool");
  EXPECT_EQ(log[3].at("lastUser"), "please deploy");
  EXPECT_EQ(log[4].at("agent"), false);
  EXPECT_EQ(model.agentRequests().size(), std::size(cases));
}

TEST(FakeModelTest, ClientThatGoesAwayIsLoggedCutOff) {
  FakeModelServer model;
  model.script(R"({"rules":[{"text":"slow slow slow slow","chunkBytes":5,"delayMs":300}]})");
  base::http::Request r;
  r.method = "POST";
  r.url = model.url() + "/v1/chat/completions";
  const std::string body = chatBody("user", "anything", true);
  r.body = body;
  auto gone = base::http::Client().send(base::Context::withTimeout(base::Context::background(), 400ms), r);
  EXPECT_FALSE(gone.ok()) << "the answer takes about 900 ms";
  auto answered = request("POST", r.url, body);
  EXPECT_EQ(readStream(answered.body).content, "slow slow slow slow");
  ASSERT_TRUE(waitFor([&] { return model.log().size() == 2; }));
  auto log = model.log();
  EXPECT_EQ(log[0].at("completed"), false);
  EXPECT_EQ(log[1].at("completed"), true);
}

TEST(FakeModelTest, RejectsBadScripts) {
  FakeModelServer model;
  for (const char* script : {R"({"rules":{}})", R"({"rules":[{"on":"assistant"}]})",
                             R"({"rules":[{"toolCalls":[{"arguments":{}}]}]})", "not json"}) {
    SCOPED_TRACE(script);
    auto r = request("POST", model.url() + "/_fake/script", script);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("\"error\""), std::string::npos);
  }
}

}  // namespace
}  // namespace travik::testing
