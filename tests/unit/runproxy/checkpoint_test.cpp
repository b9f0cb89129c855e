#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/digest.h"
#include "runproxy/checkpoint/client.h"

namespace travik::runproxy::checkpoint {
namespace {

NormalizedEvent event(int64_t seq, std::string kind, std::optional<boost::json::object> payload) {
  NormalizedEvent e;
  e.Seq = seq;
  e.Kind = std::move(kind);
  e.Payload = std::move(payload);
  return e;
}

// The completion hashes the recorded texts: the same lines as over the events, with a
// kind that holds JSON-looking text, escapes, no payload, and a negative zero (which the
// texts keep as written, so checkpoints and completion agree).
TEST(TranscriptHash, OfRecordedTextsAsOfEvents) {
  const base::Timestamp at{1767225600, 5, 0};
  std::vector<NormalizedEvent> events = {
      event(1, "user_message", boost::json::object{{"text", "abc"}}),
      event(2, R"(odd,"payload":kind\)", boost::json::object{{"t", R"(x,"createdAt":"y)"}, {"u", " <&>"}}),
      event(3, "none", std::nullopt),
      event(4, "zero", boost::json::object{{"z", -0.0}, {"n", 1.5}}),
  };
  std::vector<std::string> texts;
  for (auto& e : events) {
    e.CreatedAt = at;
    texts.push_back(harnessruntime::encodeJSON(e));
  }
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  EXPECT_EQ(TranscriptHashOfTexts(views), TranscriptHash(events));
  EXPECT_EQ(TranscriptHashOfTexts({}), TranscriptHash({}));
  // The completion body carries the texts unchanged.
  CompletionRequest request;
  request.EventTexts = views;
  auto body = encodeCompletion(request);
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find("\"events\":[" + texts[0] + "," + texts[1] + "," + texts[2] + "," + texts[3] + "]"),
            std::string::npos)
      << *body;
  EXPECT_NE(texts[3].find("\"z\":-0"), std::string::npos) << texts[3];
}

TEST(TranscriptHash, Vectors) {
  EXPECT_EQ(TranscriptHash({event(1, "user_message", boost::json::object{{"text", "abc"}})}),
            "2d95e6463f2a1cd2b570268feadd1e3a5f05105637b167bb1fe4a3105cfd3601");
  EXPECT_EQ(TranscriptHash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // "1:a:null\n2:b:\n3:c:{\"k\":1}\n": an absent payload is null, an unencodable one is nothing.
  EXPECT_EQ(
      TranscriptHash({event(1, "a", std::nullopt), event(2, "b", boost::json::object{{"x", std::nan("")}}),
                      event(3, "c", boost::json::object{{"k", 1}})}),
      base::sha256Hex("1:a:null\n2:b:\n3:c:{\"k\":1}\n"));
  // Many events cross the hashing buffer's boundary.
  std::vector<NormalizedEvent> many;
  std::string text;
  for (int i = 1; i <= 2000; ++i) {
    many.push_back(event(i, "message_delta", boost::json::object{{"text", std::string(100, 'a' + i % 26)}}));
    text += std::to_string(i) + ":message_delta:{\"text\":\"" + std::string(100, 'a' + i % 26) + "\"}\n";
  }
  EXPECT_EQ(TranscriptHash(many), base::sha256Hex(text));
}

TEST(NewUUIDv4, CanonicalRandomVersion4) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newUUIDv4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(WireFormat, CheckpointMemberOrderAndOmissions) {
  CheckpointRequest r;
  r.DeliveryID = "d";
  r.BatchSeq = 3;
  r.WrapperVersion = "dev";
  r.Generation = 0;
  EXPECT_EQ(*encodeCheckpoint(r),
            R"({"deliveryId":"d","batchSeq":3,"wrapperVersion":"dev","events":null,"tokensConsumed":0,)"
            R"("iterationsConsumed":0,"generation":0})");

  NormalizedEvent e = event(4, "tool_result", boost::json::object{{"b", 2}, {"a", "<x>"}});
  e.CreatedAt = base::Timestamp{1767225600, 500000000, 3600};
  r.Events = {e};
  r.TokensConsumed = 10;
  r.IterationsConsumed = 2;
  r.Phase = "idle";
  r.HarnessSessionID = "ses_1";
  harnessruntime::SessionArtifact art;
  art.Kind = "k";
  art.HarnessSessionID = "ses_1";
  art.Content = "hello";
  art.Restorable = true;
  r.Artifacts = {makeNativeArtifact(art, "1.2", 4)};
  EXPECT_EQ(
      *encodeCheckpoint(r),
      R"({"deliveryId":"d","batchSeq":3,"wrapperVersion":"dev","events":[{"seq":4,"kind":"tool_result",)"
      R"("payload":{"a":"\u003cx\u003e","b":2},"createdAt":"2026-01-01T01:00:00.5+01:00"}],"tokensConsumed":10,)"
      R"("iterationsConsumed":2,"artifacts":[{"kind":"k","harnessSessionId":"ses_1","contentHash":)"
      R"("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","contentBase64":"aGVsbG8=",)"
      R"("sizeBytes":5,"wrapperVersion":"1.2","sourceSeq":4,"restorable":true}],"phase":"idle",)"
      R"("generation":0,"harnessSessionId":"ses_1"})");
  r.Events[0].Payload = boost::json::object{{"n", std::nan("")}};
  EXPECT_FALSE(encodeCheckpoint(r).ok());
}

TEST(WireFormat, CheckpointFromEventTextsIsTheSameBody) {
  CheckpointRequest r;
  r.DeliveryID = "d";
  r.BatchSeq = 7;
  r.WrapperVersion = "dev";
  r.Phase = "generating";
  for (int64_t s = 1; s <= 3; ++s) {
    NormalizedEvent e = event(s, "message_delta", boost::json::object{{"text", "t<" + std::to_string(s)}});
    e.CreatedAt = base::Timestamp{1767225600 + s, 0, 0};
    r.Events.push_back(e);
  }
  const std::string fromEvents = *encodeCheckpoint(r);
  std::vector<std::string> texts;
  for (const auto& e : r.Events) texts.push_back(harnessruntime::encodeJSON(e));
  r.Events.clear();
  r.EventTexts.assign(texts.begin(), texts.end());
  EXPECT_EQ(*encodeCheckpoint(r), fromEvents);
}

TEST(WireFormat, CompletionMemberOrderAndOmissions) {
  CompletionRequest c;
  c.DeliveryID = "d";
  c.TerminalState = "succeeded";
  c.WrapperVersion = "dev";
  c.Generation = 1;
  EXPECT_EQ(*encodeCompletion(c),
            R"({"deliveryId":"d","terminalState":"succeeded","wrapperVersion":"dev","events":null,)"
            R"("tokensConsumed":0,"iterationsConsumed":0,"generation":1})");
  c.TranscriptHash = "h";
  c.Events = {event(1, "user_message", std::nullopt)};
  c.Events[0].CreatedAt = base::Timestamp{0, 0, 0};
  c.TokensConsumed = 5;
  c.IterationsConsumed = 1;
  c.FinalAssistantMessage = "done";
  c.LastTerminalRecord = {{"kind", "turn_close"}};
  c.ErrorDetails = {{"message", "boom"}};
  c.StartedAt = "2026-01-01T00:00:00Z";
  c.EndedAt = "2026-01-01T00:01:00Z";
  c.HarnessSessionID = "s";
  c.HeadCommit = "abc123";
  EXPECT_EQ(*encodeCompletion(c),
            R"({"deliveryId":"d","terminalState":"succeeded","wrapperVersion":"dev","transcriptHash":"h",)"
            R"("events":[{"seq":1,"kind":"user_message","payload":null,"createdAt":"1970-01-01T00:00:00Z"}],)"
            R"("tokensConsumed":5,"iterationsConsumed":1,"finalAssistantMessage":"done",)"
            R"("lastTerminalRecord":{"kind":"turn_close"},"errorDetails":{"message":"boom"},)"
            R"("startedAt":"2026-01-01T00:00:00Z","endedAt":"2026-01-01T00:01:00Z","generation":1,)"
            R"("harnessSessionId":"s","headCommit":"abc123"})");
}

TEST(WireFormat, ResponseDecoding) {
  auto r =
      decodeCheckpointResponse(R"({"Accepted":true,"directives":{"stop":true,"reason":"user"}} trailing)");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->Accepted);
  EXPECT_EQ(boost::json::serialize(r->Directives), R"({"stop":true,"reason":"user"})");
  EXPECT_FALSE(decodeCheckpointResponse("").ok());
  EXPECT_FALSE(decodeCheckpointResponse(R"({"accepted":"yes"})").ok());
  EXPECT_FALSE(decodeCheckpointResponse(R"({"directives":[1]})").ok());
}

}  // namespace
}  // namespace travik::runproxy::checkpoint
