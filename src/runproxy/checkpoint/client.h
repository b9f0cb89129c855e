// CheckpointClient: the run proxy's client for the platform's two run endpoints,
//   POST <api>/sandbox-self/runs/<run>/checkpoint   (3 attempts)
//   POST <api>/sandbox-self/runs/<run>/complete     (5 attempts)
// authenticated with the sandbox token, retrying transport failures and 5xx answers
// with waits of 1 s, 2 s, 4 s, ... before the second, third, ... attempt. Each
// delivery carries one random deliveryId, kept across its retries, so the platform can
// drop duplicates. The client logs nothing and never puts the token into an error.
//
// Threads: checkpoints come from the run loop and the completion from the thread that
// ends the run, never at once; the client holds no lock. setHarnessSessionID is called
// by the run loop between deliveries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http_client.h"
#include "runproxy/checkpoint/wire.h"
#include "runproxy/command/config.h"

namespace travik::runproxy::checkpoint {

// Waits d unless ctx ends first; false when it ended. Tests pass one that records the
// waits and returns at once.
using SleepFunc = std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)>;

struct ClientOptions {
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
  SleepFunc sleep;  // Context::sleepFor when unset
};

class CheckpointClient {
 public:
  CheckpointClient(const command::RunConfig& config, ClientOptions options = {});

  void setHarnessSessionID(std::string id) { harnessSessionID_ = std::move(id); }
  const std::string& harnessSessionID() const { return harnessSessionID_; }

  // Sends one checkpoint with a new deliveryId; the platform's answer (whatever its
  // `accepted` says) or the error of the last attempt.
  base::Result<CheckpointResponse> SendCheckpoint(const base::Context& ctx, int64_t batchSeq,
                                                  std::vector<NormalizedEvent> events, int64_t tokensConsumed,
                                                  int64_t iterationsConsumed,
                                                  std::vector<NativeArtifact> artifacts, std::string phase);
  // The same with the events already in compact JSON (see CheckpointRequest::EventTexts;
  // an empty list is sent as null, as no events are), and with the given deliveryId when
  // one is passed (a checkpoint whose delivery was recorded before it was sent).
  base::Result<CheckpointResponse> SendEncodedCheckpoint(const base::Context& ctx, int64_t batchSeq,
                                                         std::vector<std::string_view> eventTexts,
                                                         int64_t tokensConsumed, int64_t iterationsConsumed,
                                                         std::vector<NativeArtifact> artifacts,
                                                         std::string phase, std::string deliveryID = "");
  // Fills the deliveryId when empty and the wrapper version always; succeeds only on
  // 200 with "accepted": true.
  base::Status SendCompletion(const base::Context& ctx, CompletionRequest request);
  // A completion body encoded before (kept on disk), posted as it is, as SendCompletion
  // posts its own.
  base::Status SendCompletionBody(const base::Context& ctx, const std::string& body);

  // One body posted up to `attempts` times; success is status 200 with a decodable answer.
  base::Result<CheckpointResponse> postWithRetry(const base::Context& ctx, const std::string& url,
                                                 const std::string& body, int attempts);

  const std::string& checkpointURL() const { return checkpointURL_; }
  const std::string& completionURL() const { return completionURL_; }

 private:
  // Fills in everything but the events (already in `request`), encodes and posts.
  base::Result<CheckpointResponse> sendCheckpoint(const base::Context& ctx, CheckpointRequest request,
                                                  int64_t batchSeq, int64_t tokensConsumed,
                                                  int64_t iterationsConsumed,
                                                  std::vector<NativeArtifact> artifacts, std::string phase,
                                                  std::string deliveryID);
  // The completion's attempts, each with the body `encode` gives.
  base::Status postCompletion(const base::Context& ctx,
                              const std::function<base::Result<std::string>()>& encode);
  base::Result<base::http::Response> post(const base::Context& ctx, const std::string& url,
                                          const std::string& body) const;
  // The wait before attempt n (n >= 2): 2^(n-2) seconds.
  bool waitBefore(const base::Context& ctx, int attempt) const;

  const std::string sandboxToken_;
  const std::string wrapperVersion_;
  const int64_t generation_;
  const std::string checkpointURL_;
  const std::string completionURL_;
  std::string harnessSessionID_;
  base::http::Client http_;
  SleepFunc sleep_;
};

// SHA-256 over "<seq>:<kind>:<compact payload JSON>\n" for every event in order (null for
// an absent payload, nothing for one that cannot be encoded), as 64 lower-case hex digits.
std::string TranscriptHash(const std::vector<NormalizedEvent>& events);
// The same over events as recorded (encodeJSON's texts), byte for byte as they are sent.
std::string TranscriptHashOfTexts(const std::vector<std::string_view>& texts);

// A random version-4 UUID from the operating system's cryptographic source, in the
// canonical 36-character lower-case form.
std::string newUUIDv4();

}  // namespace travik::runproxy::checkpoint
