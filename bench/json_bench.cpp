// JSON throughput on a ~1 MiB stream of event-like records: Boost.JSON's own parse as
// the reference, our first-value parse, and our writer on the same events written as
// free-form values (sorted keys) and as records (members in declared order).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

namespace json = travik::base::json;

// One integer and one floating-point member, so that writing a record goes through both integer()
// and number().
struct Tokens {
  int64_t input;
  double output;
};

// events() fills this by position. Several strings stand side by side, so swapping two of them
// here would still compile but put values under the wrong keys.
struct Event {
  int64_t seq;
  std::string kind;
  std::string createdAt;
  std::string text;
  std::string messageId;
  Tokens tokens;
};

// Built once, on the first call, and shared by reference afterwards. The benchmarks reach it
// before their timed loops, so generating the events is not measured.
const std::vector<Event>& events() {
  static const std::vector<Event> all = [] {
    // ~200 characters with the escapes a chat transcript carries: quotes, HTML
    // characters, a newline and non-ASCII text.
    const std::string base =
        "Here is the change you asked for: in <src/main.cpp> the loop now checks `a < b && c > d` before "
        "\"retrying\" the request.\nIt also logs the caf\xC3\xA9 menu \xE2\x9C\x93 and keeps the old "
        "behaviour for ids like 'x-42'.";
    std::vector<Event> out;
    // The offsets keep the digit counts fixed: the fraction runs from 100000 to 102999 and the id
    // suffix from 7000000 to 7002999. For i = 2999 the record has seq 3000, input 12 + 49 = 61 and
    // output 34.5 + 3 = 37.5.
    for (int64_t i = 0; i < 3000; ++i) {
      out.push_back(Event{i + 1, "assistant_text_delta",
                          "2026-12-15T07:06:33." + std::to_string(100000 + i % 900000) + "Z",
                          base + " #" + std::to_string(i), "msg_01HZX8Q3" + std::to_string(7000000 + i),
                          Tokens{12 + i % 50, 34.5 + static_cast<double>(i % 7)}});
    }
    return out;
  }();
  return all;
}

// The order of the calls is the order of the members in the text. The flat Event becomes nested
// here: text, messageId and tokens go under "payload", and the three endObject() calls close
// tokens, payload and the event, in that order.
void writeRecords(json::Writer& w, const std::vector<Event>& all) {
  w.beginArray();
  for (const Event& e : all) {
    w.beginObject();
    w.key("seq");
    w.integer(e.seq);
    w.key("kind");
    w.string(e.kind);
    w.key("createdAt");
    w.string(e.createdAt);
    w.key("payload");
    w.beginObject();
    w.key("text");
    w.string(e.text);
    w.key("messageId");
    w.string(e.messageId);
    w.key("tokens");
    w.beginObject();
    w.key("input");
    w.integer(e.tokens.input);
    w.key("output");
    w.number(e.tokens.output);
    w.endObject();
    w.endObject();
    w.endObject();
  }
  w.endArray();
}

// The input of both parse benchmarks comes from our own writer, so a change in the writer's output
// also changes what they parse.
const std::string& payload() {
  static const std::string text = [] {
    json::Writer w;
    writeRecords(w, events());
    return w.take();
  }();
  return text;
}

void BM_BoostParse(benchmark::State& state) {
  const std::string& text = payload();
  for (auto _ : state) {
    // The tree lives for one iteration, so the time includes freeing it as well as building it.
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostParse)->Unit(benchmark::kMillisecond);

void BM_ParseFirst(benchmark::State& state) {
  const std::string& text = payload();
  for (auto _ : state) {
    auto v = json::parseFirst(text);
    if (!v.ok()) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseFirst)->Unit(benchmark::kMillisecond);

void BM_WriteValue(benchmark::State& state) {
  // Parsed before the loop, so that only writing is timed.
  const boost::json::value v = boost::json::parse(payload());
  size_t bytes = 0;
  for (auto _ : state) {
    json::Writer w;
    w.value(v);
    std::string out = w.take();
    // Each iteration writes the same value, so the size from the last one holds for all of them
    // when the total is computed.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteValue)->Unit(benchmark::kMillisecond);

void BM_WriteRecords(benchmark::State& state) {
  const std::vector<Event>& all = events();
  size_t bytes = 0;
  for (auto _ : state) {
    json::Writer w;
    writeRecords(w, all);
    std::string out = w.take();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);

// One event at a time, as a stream publishes them: the per-call overhead shows here.
void BM_WriteOneEvent(benchmark::State& state) {
  // Held by value because the parsed array is a temporary that ends with this statement; a
  // reference to its first element would dangle.
  const boost::json::value event = boost::json::parse(payload()).as_array()[0];
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = json::encode(event);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteOneEvent);

}  // namespace

BENCHMARK_MAIN();
