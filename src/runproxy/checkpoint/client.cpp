/*
 * Posts a run's checkpoints and its completion as JSON to two URLs fixed at construction,
 * authorised by the sandbox token. Both checkpoint entry points fill a request and meet in one
 * function that stamps the shared fields, encodes it once and hands the text to a retry loop;
 * completions go through a similar loop that asks a callback for the body on each attempt.
 * Transport errors and statuses of 500 and above are retried with growing pauses, while any other
 * answer ends the call. The delivery ID is settled before the first attempt, so repeats of one
 * call carry the same ID.
 */
#include "runproxy/checkpoint/client.h"

#include "base/json_reader.h"
#include "base/net/url.h"
#include "base/strings.h"

namespace travik::runproxy::checkpoint {
namespace {

// Lets the base URL be joined to a path that starts with a slash without doubling it: "base//"
// becomes "base", and a string of slashes alone becomes empty.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

base::Error afterAttempts(const char* what, int attempts, const base::Error& last) {
  return base::Error::wrap(std::string(what) + " failed after " + std::to_string(attempts) + " attempts",
                           last);
}

}  // namespace

CheckpointClient::CheckpointClient(const command::RunConfig& config, ClientOptions options)
    : sandboxToken_(config.SandboxToken),
      wrapperVersion_(config.WrapperVersion),
      generation_(config.Generation),
      // The run ID is one path segment, whatever it holds.
      checkpointURL_(trimTrailingSlashes(config.APIURL) + "/sandbox-self/runs/" +
                     base::http::escapePathSegment(config.RunID) + "/checkpoint"),
      completionURL_(trimTrailingSlashes(config.APIURL) + "/sandbox-self/runs/" +
                     base::http::escapePathSegment(config.RunID) + "/complete"),
      http_([&] {
        base::http::ClientOptions o;
        o.timeout = options.requestTimeout;
        return o;
      }()),
      sleep_(options.sleep ? std::move(options.sleep)
                           : SleepFunc([](const base::Context& ctx, auto d) { return ctx.sleepFor(d); })) {}

// Pauses before a retry and tells whether to go on. The first attempt never waits and does not
// look at the context; attempt n then waits 1000 << (n - 2) ms, so 1 s, 2 s, 4 s and 8 s before
// attempts 2 to 5. That is at most 3 s of pauses for a checkpoint and 15 s for a completion.
bool CheckpointClient::waitBefore(const base::Context& ctx, int attempt) const {
  if (attempt < 2) return true;
  if (ctx.done()) return false;
  // The context is checked again after the sleep because a sleep function supplied through the
  // options may report success although the context was cancelled meanwhile.
  return sleep_(ctx, std::chrono::milliseconds(1000LL << (attempt - 2))) && !ctx.done();
}

base::Result<base::http::Response> CheckpointClient::post(const base::Context& ctx, const std::string& url,
                                                          const std::string& body) const {
  base::http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Authorization", "Bearer " + sandboxToken_);
  request.body = body;
  return http_.send(ctx, request);
}

base::Result<CheckpointResponse> CheckpointClient::SendCheckpoint(
    const base::Context& ctx, int64_t batchSeq, std::vector<NormalizedEvent> events, int64_t tokensConsumed,
    int64_t iterationsConsumed, std::vector<NativeArtifact> artifacts, std::string phase) {
  CheckpointRequest request;
  request.Events = std::move(events);
  return sendCheckpoint(ctx, std::move(request), batchSeq, tokensConsumed, iterationsConsumed,
                        std::move(artifacts), std::move(phase), "");
}

base::Result<CheckpointResponse> CheckpointClient::SendEncodedCheckpoint(
    const base::Context& ctx, int64_t batchSeq, std::vector<std::string_view> eventTexts,
    int64_t tokensConsumed, int64_t iterationsConsumed, std::vector<NativeArtifact> artifacts,
    std::string phase, std::string deliveryID) {
  CheckpointRequest request;
  // These are views, not copies: the text they point to must stay alive and unchanged until the
  // request has been encoded further down this call.
  request.EventTexts = std::move(eventTexts);
  return sendCheckpoint(ctx, std::move(request), batchSeq, tokensConsumed, iterationsConsumed,
                        std::move(artifacts), std::move(phase), std::move(deliveryID));
}

base::Result<CheckpointResponse> CheckpointClient::sendCheckpoint(const base::Context& ctx,
                                                                  CheckpointRequest request, int64_t batchSeq,
                                                                  int64_t tokensConsumed,
                                                                  int64_t iterationsConsumed,
                                                                  std::vector<NativeArtifact> artifacts,
                                                                  std::string phase, std::string deliveryID) {
  // A caller that passes its own ID can repeat a delivery under the same ID in a later call; an
  // empty one gets a fresh UUID per call.
  request.DeliveryID = deliveryID.empty() ? newUUIDv4() : std::move(deliveryID);
  request.BatchSeq = batchSeq;
  request.WrapperVersion = wrapperVersion_;
  request.TokensConsumed = tokensConsumed;
  request.IterationsConsumed = iterationsConsumed;
  request.Artifacts = std::move(artifacts);
  request.Phase = std::move(phase);
  request.Generation = generation_;
  request.HarnessSessionID = harnessSessionID_;
  auto body = encodeCheckpoint(request);
  if (!body.ok()) return base::Error::wrap("marshal", body.error());
  return postWithRetry(ctx, checkpointURL_, *body, 3);
}

base::Result<CheckpointResponse> CheckpointClient::postWithRetry(const base::Context& ctx,
                                                                 const std::string& url,
                                                                 const std::string& body, int attempts) {
  // A malformed URL would fail the same way each time, so it is reported before any attempt or
  // pause.
  if (auto parsed = base::http::parseUrl(url); !parsed.ok())
    return base::Error::wrap("build request", parsed.error());
  std::optional<base::Error> last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (!waitBefore(ctx, attempt)) return ctx.err().value_or(base::Error("context canceled"));
    auto response = post(ctx, url, body);
    if (!response.ok()) {
      last = response.error();
      continue;
    }
    const int status = response->status;
    if (status == 200) {
      auto decoded = decodeCheckpointResponse(response->body);
      // A 200 whose body cannot be decoded is final: the request is not sent again.
      if (!decoded.ok()) return base::Error::wrap("decode checkpoint response", decoded.error());
      return std::move(*decoded);
    }
    if (status == 422) {
      std::string message;
      // The server's message is optional detail. If the body is not JSON, not an object or has no
      // usable "error" string, the rejection is still returned, with nothing after the colon.
      if (auto v = base::json::parseFirst(response->body); v.ok()) {
        if (auto r = base::json::ObjectReader::from(*v, "errorResponse"); r.ok()) {
          if (!r->string("error", message).ok()) message.clear();
        }
      }
      return base::Error("checkpoint rejected (422): " + message);
    }
    last = base::Error("checkpoint endpoint returned " + std::to_string(status));
    // A 404 returns here after one request, while a 503 is kept as the last error and the loop
    // goes on.
    if (status < 500) return *last;
  }
  // Dereferencing is valid because an attempt that reaches the next round has set the last error,
  // and the caller passes 3 attempts.
  return afterAttempts("checkpoint", attempts, *last);
}

base::Status CheckpointClient::SendCompletion(const base::Context& ctx, CompletionRequest request) {
  if (request.DeliveryID.empty()) request.DeliveryID = newUUIDv4();
  request.WrapperVersion = wrapperVersion_;
  // The callback holds a reference to this function's own copy of the request, which outlives the
  // synchronous loop.
  return postCompletion(ctx, [&request] { return encodeCompletion(request); });
}

base::Status CheckpointClient::SendCompletionBody(const base::Context& ctx, const std::string& body) {
  // The text is posted as given: no delivery ID or wrapper version is added, so it must already
  // hold what the endpoint needs.
  return postCompletion(ctx, [&body] { return base::Result<std::string>(body); });
}

base::Status CheckpointClient::postCompletion(const base::Context& ctx,
                                              const std::function<base::Result<std::string>()>& encode) {
  constexpr int kAttempts = 5;
  if (auto parsed = base::http::parseUrl(completionURL_); !parsed.ok()) {
    return base::Error::wrap("build completion request", parsed.error());
  }
  std::optional<base::Error> last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (!waitBefore(ctx, attempt)) return ctx.err().value_or(base::Error("context canceled"));
    auto body = encode();
    if (!body.ok()) return base::Error::wrap("marshal completion", body.error());
    auto response = post(ctx, completionURL_, *body);
    if (!response.ok()) {
      last = response.error();
      continue;
    }
    const int status = response->status;
    if (status == 200) {
      auto decoded = decodeCheckpointResponse(response->body);
      if (!decoded.ok()) return base::Error::wrap("decode completion response", decoded.error());
      // Unlike a checkpoint, whose decoded response goes back to the caller, a completion returns
      // only a status, so a 200 that does not accept it must become an error here. It is not
      // retried.
      if (!decoded->Accepted) return base::Error("completion endpoint did not accept completion");
      return base::okStatus();
    }
    last = base::Error("completion endpoint returned " + std::to_string(status) + ": " +
                       std::string(base::trimSpace(response->body)));
    if (status < 500) return *last;
  }
  return afterAttempts("completion", kAttempts, *last);
}

}  // namespace travik::runproxy::checkpoint
