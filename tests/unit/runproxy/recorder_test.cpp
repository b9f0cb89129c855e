// The event recorder: numbering, the observer's place, oversized events, and checkpoint
// batches bounded by count and bytes.
#include "runproxy/server/recorder.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace travik::runproxy::server {
namespace {

using boost::json::object;
using harnessruntime::NormalizedEvent;

class Recorder : public ::testing::Test {
 protected:
  sse::SSEBroadcaster broadcaster_{""};
};

TEST_F(Recorder, NumbersInRecordingOrderAndShowsEachEventToTheObserverFirst) {
  EventRecorder r(broadcaster_);
  std::vector<std::pair<int64_t, std::size_t>> seen;  // seq, pending when observed
  r.setObserver([&](const NormalizedEvent& e, std::string_view json) {
    EXPECT_NE(json.find("\"seq\":" + std::to_string(e.Seq)), std::string_view::npos);
    seen.emplace_back(e.Seq, r.pendingEvents());
  });
  EXPECT_EQ(r.record(NormalizedEvent{0, "a", object{}}), 1);
  EXPECT_EQ(r.record(NormalizedEvent{r.nextSeq(), "b", object{}}), 2);
  EXPECT_EQ(r.record(NormalizedEvent{0, "c", std::nullopt}), 3);
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, static_cast<int64_t>(i + 1));
    EXPECT_EQ(seen[i].second, i) << "the observer runs before the event is pending";
  }
  EXPECT_EQ(r.lastSeq(), 3);
}

TEST_F(Recorder, AnOversizedEventIsCutToFitAndMarked) {
  const struct {
    const char* name;
    object payload;
  } cases[] = {
      {"one 2 MB output", object{{"output", std::string(2 << 20, 'x')}, {"callID", "c1"}}},
      {"two long strings and escapes",
       object{{"a", std::string(300 << 10, '<')}, {"b", std::string(200 << 10, 'y')}, {"n", 5}}},
      {"multi-byte text", object{{"text",
                                  [] {
                                    std::string s;
                                    for (int i = 0; i < 200000; ++i) s += "\xc3\xa9";
                                    return s;
                                  }()}}},
  };
  for (const auto& c : cases) {
    EventRecorder r(broadcaster_);
    r.record(NormalizedEvent{0, "tool_result", c.payload});
    const auto texts = r.transcriptTexts();
    ASSERT_EQ(texts.size(), 1u) << c.name;
    EXPECT_LE(texts[0].size(), 256u * 1024) << c.name;
    auto back = harnessruntime::decodeNormalizedEvent(texts[0]);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text();
    EXPECT_EQ(back->Payload->at("truncated"), true) << c.name;
    // Non-string members stay; every string is a prefix of what it was.
    for (const auto& kv : c.payload) {
      ASSERT_TRUE(back->Payload->contains(kv.key())) << c.name;
      if (kv.value().is_string()) {
        const std::string before(kv.value().get_string());
        const std::string after(back->Payload->at(kv.key()).get_string());
        EXPECT_EQ(before.substr(0, after.size()), after) << c.name;
      } else {
        EXPECT_EQ(back->Payload->at(kv.key()), kv.value()) << c.name;
      }
    }
    // The batch carries the recorded (cut) text.
    auto batch = r.takeBatch();
    ASSERT_EQ(batch.eventTexts().size(), 1u);
    EXPECT_EQ(batch.eventTexts()[0], texts[0]);
  }
  EventRecorder r(broadcaster_);
  r.record(NormalizedEvent{0, "message_delta", object{{"text", "small"}}});
  EXPECT_FALSE(r.allEvents()[0].Payload->contains("truncated")) << "a small event is left alone";
}

TEST_F(Recorder, BatchesHoldAtMost100EventsAndAtMostTheByteBound) {
  const struct {
    const char* name;
    int events;
    std::size_t textBytes;
    std::vector<std::size_t> want;  // events per batch
  } cases[] = {
      {"count", 250, 10, {100, 100, 50}},
      {"exactly 100", 100, 10, {100}},
      {"bytes", 12, 200 * 1024, {5, 5, 2}},
  };
  for (const auto& c : cases) {
    EventRecorder r(broadcaster_);
    for (int i = 0; i < c.events; ++i)
      r.record(NormalizedEvent{0, "message_delta", object{{"text", std::string(c.textBytes, 'a')}}});
    std::vector<std::size_t> got;
    int64_t nextSeq = 1;
    int64_t lastBatch = 0;
    while (r.pendingEvents() > 0) {
      auto b = r.takeBatch();
      EXPECT_GT(b.batchSeq, lastBatch);
      lastBatch = b.batchSeq;
      got.push_back(b.ends.size());
      EXPECT_LE(b.texts.size(), 1024u * 1024 - 16 * 1024) << c.name;
      for (auto text : b.eventTexts()) {
        auto e = harnessruntime::decodeNormalizedEvent(text);
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e->Seq, nextSeq++) << c.name;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(Recorder, ARestoredBatchGoesBackInFrontWithItsArtifacts) {
  EventRecorder r(broadcaster_);
  for (int i = 0; i < 150; ++i) r.record(NormalizedEvent{0, "e", object{}});
  checkpoint::NativeArtifact first;
  first.Kind = "first";
  r.setArtifact(first);
  auto failed = r.takeBatch();  // 1..100 and the artifact
  ASSERT_EQ(failed.artifacts.size(), 1u);
  r.record(NormalizedEvent{0, "e", object{}});  // 151
  r.restore(std::move(failed));
  std::vector<int64_t> seqs;
  int64_t batchSeq = 1;
  std::size_t artifacts = 0;
  while (r.pendingEvents() > 0) {
    auto b = r.takeBatch();
    EXPECT_EQ(b.batchSeq, ++batchSeq) << "a batch number is never given back";
    artifacts += b.artifacts.size();
    for (auto text : b.eventTexts()) seqs.push_back(harnessruntime::decodeNormalizedEvent(text)->Seq);
  }
  ASSERT_EQ(seqs.size(), 151u);
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i + 1));
  EXPECT_EQ(artifacts, 1u);
  EXPECT_EQ(r.completionArtifacts().size(), 1u) << "the latest artifact stays for the completion";
}

}  // namespace
}  // namespace travik::runproxy::server
