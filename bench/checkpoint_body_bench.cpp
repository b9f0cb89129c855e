// The cost of a checkpoint body and the transcript hash beside the JSON writer's own
// speed: 100,000 recorded events of about 300 bytes each (a text delta with a few
// members), medians of several runs.
//   writer   the events alone through the JSON writer (the floor)
//   body     the whole checkpoint body (encodeCheckpoint)
//   hash     TranscriptHash of the same events
//   both     body + hash, what a completion costs; MB/s counted over the body's bytes
//
//   build/bench/checkpoint_body_bench [--events N] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "runproxy/checkpoint/client.h"

using namespace travik;
using runproxy::checkpoint::NormalizedEvent;

namespace {

long flag(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::stol(argv[i + 1]);
  }
  return fallback;
}

template <class F>
double medianSeconds(int runs, F f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

volatile size_t sink;

}  // namespace

int main(int argc, char** argv) {
  const int n = static_cast<int>(flag(argc, argv, "--events", 100000));
  const int runs = static_cast<int>(flag(argc, argv, "--runs", 7));
  std::vector<NormalizedEvent> events;
  events.reserve(n);
  for (int i = 1; i <= n; ++i) {
    NormalizedEvent e;
    e.Seq = i;
    e.Kind = "message_delta";
    e.Payload = boost::json::object{{"messageId", "msg_01HZX3K9Q2"},
                                    {"partId", "prt_" + std::to_string(i)},
                                    {"text", std::string(150, 'a' + i % 26) + " <b> & \"q\""},
                                    {"index", i % 17},
                                    {"final", false}};
    e.CreatedAt = base::Timestamp{1767225600 + i, 123456789, 0};
    events.push_back(std::move(e));
  }
  runproxy::checkpoint::CheckpointRequest request;
  request.DeliveryID = runproxy::checkpoint::newUUIDv4();
  request.BatchSeq = 1;
  request.WrapperVersion = "dev";
  request.Events = events;
  request.Generation = 1;

  size_t bodyBytes = 0, writerBytes = 0;
  const double writer = medianSeconds(runs, [&] {
    base::json::Writer w;
    w.beginArray();
    for (const auto& e : events) harnessruntime::writeJSON(w, e);
    w.endArray();
    writerBytes = w.view().size();
    sink = writerBytes;
  });
  const double body = medianSeconds(runs, [&] {
    auto b = runproxy::checkpoint::encodeCheckpoint(request);
    bodyBytes = b->size();
    sink = bodyBytes;
  });
  const double hash =
      medianSeconds(runs, [&] { sink = runproxy::checkpoint::TranscriptHash(events).size(); });
  const double both = medianSeconds(runs, [&] {
    auto b = runproxy::checkpoint::encodeCheckpoint(request);
    sink = b->size() + runproxy::checkpoint::TranscriptHash(events).size();
  });
  auto mbps = [](size_t bytes, double s) { return static_cast<double>(bytes) / s / 1e6; };
  std::printf("events %d, body %.1f MB (%.0f bytes/event), median of %d runs\n", n, bodyBytes / 1e6,
              static_cast<double>(bodyBytes) / n, runs);
  std::printf("writer %8.1f ms %8.1f MB/s\n", writer * 1e3, mbps(writerBytes, writer));
  std::printf("body   %8.1f ms %8.1f MB/s\n", body * 1e3, mbps(bodyBytes, body));
  std::printf("hash   %8.1f ms %8.1f MB/s (of body bytes)\n", hash * 1e3, mbps(bodyBytes, hash));
  std::printf("both   %8.1f ms %8.1f MB/s  ratio to writer %.2fx\n", both * 1e3, mbps(bodyBytes, both),
              both / writer);
  return 0;
}
