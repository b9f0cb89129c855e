// The harness server's event stream (server-sent events) as the opencode and kilo
// adapters read it, the body arriving in pieces of 1 to 8 bytes. The events delivered
// must be the stream's events as the format defines them ("event:" and "data:" lines up
// to a blank line, several data lines joined by line feeds, values trimmed), in order,
// none made up: all of them when no line names a session event (nothing then ends the
// turn early or holds an event back), else some of them in order. A body that reads
// without fault gives no stream error.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "fuzz_support.h"
#include "harnessruntime/opencode/adapter.h"
#include "harnessruntime/opencode/transport.h"

namespace {

using namespace travik;
using fuzz::check;
using harnessruntime::RawEvent;

class PiecesBody final : public base::http::BodyReader {
 public:
  explicit PiecesBody(std::string body) : body_(std::move(body)), pieces_(fuzz::pieces(body_)) {}
  int status() const override { return 200; }
  const base::http::Headers& headers() const override { return headers_; }
  base::Result<std::string_view> read(std::size_t max) override {
    if (closed_) return base::Error("body closed");
    if (next_ == pieces_.size()) return std::string_view();
    std::string_view& piece = pieces_[next_];
    const std::string_view out = piece.substr(0, max);
    piece.remove_prefix(out.size());
    if (piece.empty()) ++next_;
    return out;
  }
  void close() override { closed_ = true; }

 private:
  std::string body_;
  std::vector<std::string_view> pieces_;
  std::size_t next_ = 0;
  base::http::Headers headers_;
  std::atomic<bool> closed_{false};
};

class StreamTransport final : public harnessruntime::opencode::Transport {
 public:
  std::string body;
  base::Result<std::unique_ptr<base::http::BodyReader>> request(const base::Context&,
                                                                const base::http::Request&) const override {
    return base::Error("no requests here");
  }
  base::Result<std::unique_ptr<base::http::BodyReader>> open(const base::Context&,
                                                             const base::http::Request&) const override {
    return std::unique_ptr<base::http::BodyReader>(new PiecesBody(body));
  }
};

// The events of a stream by the format alone.
std::vector<RawEvent> expectedEvents(std::string_view stream) {
  std::vector<RawEvent> out;
  std::string name, data;
  bool haveData = false;
  while (!stream.empty()) {
    // A line ends at a line feed or, the last one, at the end of the stream; a carriage
    // return before that end is dropped.
    const size_t end = std::min(stream.find('\n'), stream.size());
    std::string_view line = stream.substr(0, end);
    stream.remove_prefix(std::min(end + 1, stream.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (haveData) out.push_back({name, data});
      name.clear();
      data.clear();
      haveData = false;
    } else if (line.starts_with("event:")) {
      name = base::trimSpace(line.substr(6));
    } else if (line.starts_with("data:")) {
      if (haveData) data += '\n';
      data += base::trimSpace(line.substr(5));
      haveData = true;
    }
  }
  return out;
}

struct Harness {
  std::shared_ptr<StreamTransport> transport = std::make_shared<StreamTransport>();
  std::unique_ptr<harnessruntime::opencode::Adapter> adapter;
};

Harness make(const char* name) {
  Harness h;
  h.adapter = harnessruntime::opencode::Adapter::forTesting(name, 1, h.transport);
  check(h.adapter->Start(base::Context::background(), "/p").ok());
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TRAVIK_SERVER_URL", "http://127.0.0.1:1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harnesses[] = {make("opencode"), make("kilo")};
  const std::string_view input = fuzz::text(data, size);
  const std::vector<RawEvent> expected = expectedEvents(input);
  const bool plain = input.find("session.") == std::string_view::npos;

  for (Harness& h : harnesses) {
    h.transport->body = std::string(input);
    const harnessruntime::EventStream stream =
        h.adapter->Events(base::Context::background(), harnessruntime::SessionRef{"ses_1", {}});
    std::vector<RawEvent> got;
    while (std::optional<RawEvent> event = stream.events->receive()) got.push_back(std::move(*event));
    check(!stream.errors->receive().has_value());
    // After a session error the reader reads on for the idle with both channels closed:
    // its lines are its own until it stops, not a leak of this input.
    if (stream.idle)
      (void)stream.idle->waitIdle(base::Context::background(),
                                  std::chrono::steady_clock::now() + std::chrono::seconds(10));

    size_t at = 0;
    for (const RawEvent& event : got) {
      while (at < expected.size() && (expected[at].Type != event.Type || expected[at].Data != event.Data))
        ++at;
      check(at < expected.size());
      ++at;
    }
    if (plain) check(got.size() == expected.size());
  }
  return 0;
}
