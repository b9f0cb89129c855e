#include "standin.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/context.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "real_harness.h"
#include "travik_run.h"

namespace travik::testing {

StandinPlatform::StandinPlatform(std::vector<std::string> extraArgs) {
  base::SpawnOptions options;
  options.argv = {standinPlatformBinary(), "--token", kStandinToken, "--sandbox-id", kStandinSandboxID};
  options.argv.insert(options.argv.end(), extraArgs.begin(), extraArgs.end());
  options.stdoutSpec = base::StdioSpec::pipe();
  auto child = base::Child::spawn(options);
  // A failed spawn leaves child_ null and url_ empty; the destructor checks for that. ADD_FAILURE
  // is used because the fatal ASSERT macros cannot be used in a constructor.
  if (!child.ok()) {
    ADD_FAILURE() << "start stand-in: " << child.error().text();
    return;
  }
  child_ = std::make_unique<base::Child>(std::move(*child));
  // The first line of its output is the URL; it is printed only once it accepts.
  const std::string line = readFirstLine(*child_);
  // The line is empty when the child closes its output or stays silent until readFirstLine gives
  // up.
  if (line.empty()) ADD_FAILURE() << "stand-in printed no URL";
  url_ = line;
}

StandinPlatform::~StandinPlatform() {
  if (!child_) return;
  (void)child_->signal(SIGTERM);
  (void)child_->wait(base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10)));
}

std::string StandinPlatform::control(const std::string& method, const std::string& path,
                                     const std::string& body) {
  base::http::Client client;
  base::http::Request req;
  req.method = method;
  req.url = url_ + path;
  if (!body.empty()) req.body = body;
  auto resp =
      client.send(base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10)), req);
  if (!resp.ok()) {
    ADD_FAILURE() << method << " " << path << ": " << resp.error().text();
    return "";
  }
  // An error status fails the test, but the body is still returned to the caller.
  if (resp->status >= 300)
    ADD_FAILURE() << method << " " << path << ": " << resp->status << " " << resp->body;
  return resp->body;
}

void StandinPlatform::script(const std::string& json) { control("POST", "/_standin/script", json); }
void StandinPlatform::state(const std::string& json) { control("POST", "/_standin/state", json); }
void StandinPlatform::reset() { control("POST", "/_standin/reset", ""); }

boost::json::array StandinPlatform::log() {
  // When the request itself failed, control() returned "", so one broken connection can record two
  // failures here.
  auto parsed = base::json::parseFirst(control("GET", "/_standin/log", ""));
  if (!parsed.ok() || !parsed->is_array()) {
    ADD_FAILURE() << "stand-in log is not a JSON array";
    return {};
  }
  return parsed->get_array();
}

namespace {

// The JSON object bodies of the requests to `path`, oldest first.
std::vector<boost::json::object> bodiesTo(const boost::json::array& log, const std::string& path) {
  std::vector<boost::json::object> out;
  for (const auto& entry : log) {
    const auto* e = entry.if_object();
    const auto* at = e != nullptr ? e->if_contains("path") : nullptr;
    const auto* body = e != nullptr ? e->if_contains("body") : nullptr;
    // The path must match exactly, and the logged body is a string that holds JSON, so it needs a
    // second parse below. Entries that don't fit are skipped without failing the test.
    if (at == nullptr || !at->is_string() || at->get_string() != path || body == nullptr ||
        !body->is_string())
      continue;
    auto parsed = base::json::parseFirst(std::string(body->get_string()));
    if (parsed.ok() && parsed->is_object()) out.push_back(std::move(parsed->get_object()));
  }
  return out;
}

}  // namespace

std::vector<boost::json::object> StandinPlatform::checkpointEvents(const std::string& runID) {
  std::vector<boost::json::object> out;
  // Flattens the checkpoints: bodies with events [a, b] and then [c] give [a, b, c]. A body
  // without an events array adds nothing.
  for (const auto& body : bodiesTo(log(), "/sandbox-self/runs/" + runID + "/checkpoint")) {
    const auto* events = body.if_contains("events");
    if (events == nullptr || !events->is_array()) continue;
    for (const auto& event : events->get_array())
      if (event.is_object()) out.push_back(event.get_object());
  }
  return out;
}

boost::json::object StandinPlatform::lastCompletion(const std::string& runID) {
  auto bodies = bodiesTo(log(), "/sandbox-self/runs/" + runID + "/complete");
  return bodies.empty() ? boost::json::object{} : std::move(bodies.back());
}

}  // namespace travik::testing
