#include "harness.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "base/json.h"

namespace travik::tools {
namespace {

std::string basicAuthorization(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // Base64 turns every started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a closing NUL, hence the extra 1. For "a:b" that is 4 * (5 / 3) + 1 = 5 bytes, of which 4 are
  // text.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The returned length leaves out the NUL, so this cuts it off; left in, it would make the
  // comparison in guarded() fail.
  encoded.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

void replyText(base::http::ResponseWriter& writer, int status, const std::string& text) {
  writer.headers().set("Content-Type", "text/plain; charset=utf-8");
  writer.writeHeader(status);
  (void)writer.write(text);
}

std::string encodeOr(const boost::json::value& v, const char* fallback) {
  auto text = base::json::encode(v);
  return text.ok() ? *text : fallback;
}

// Splits "/<head>/<id>[/<tail>]" into id and tail; false for any other shape.
bool splitIDPath(const std::string& path, std::string_view head, std::string& id, std::string& tail) {
  // "/session/abc/abort" gives id "abc" and tail "abort"; "/session/abc" and "/session/abc/" both
  // give an empty tail. An empty id or a second slash in the tail is refused, but id and tail may
  // have been overwritten by then, so use them only after true.
  const std::string prefix = "/" + std::string(head) + "/";
  if (path.rfind(prefix, 0) != 0) return false;
  const std::string rest = path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  id = rest.substr(0, slash);
  tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
  return !id.empty() && tail.find('/') == std::string::npos;
}

}  // namespace

void replyJSON(base::http::ResponseWriter& writer, int status, std::string_view body) {
  writer.headers().set("Content-Type", "application/json");
  writer.writeHeader(status);
  (void)writer.write(body);
}

void replyError(base::http::ResponseWriter& writer, int status, std::string_view name,
                std::string_view message) {
  // The body has the shape {"name": N, "data": {"message": M}}.
  base::json::Writer w;
  w.beginObject();
  w.key("name");
  w.string(name);
  w.key("data");
  w.beginObject();
  w.key("message");
  w.string(message);
  w.endObject();
  w.endObject();
  replyJSON(writer, status, w.view());
}

// Only the last path component counts: "/usr/bin/kilo" is kilo, and any other name, "kilo2"
// included, falls to opencode.
HarnessIdentity identityFor(const std::string& argv0) {
  const std::size_t slash = argv0.rfind('/');
  const std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  HarnessIdentity identity;
  // Versions at the native-artifact minimums of the two harnesses, so that every
  // capability is on unless a test asks for an older one.
  if (base == "kilo") {
    identity = {"kilo", "7.3.21"};
  } else {
    identity = {"opencode", "1.18.1"};
  }
  // Overrides the version of either identity but not its name; an empty variable counts as unset.
  if (const char* v = std::getenv("TRAVIK_STANDIN_HARNESS_VERSION"); v != nullptr && v[0] != '\0') {
    identity.version = v;
  }
  return identity;
}

// Only when both username and password are empty does the expected header stay empty, which turns
// the check off. store_ and hub_ read settings_ rather than the moved-from parameter, so settings_
// must stay declared before them in the class.
Harness::Harness(HarnessIdentity identity, Credentials credentials, Settings settings)
    : identity_(std::move(identity)),
      expectedAuthorization_(credentials.username.empty() && credentials.password.empty()
                                 ? std::string()
                                 : basicAuthorization(credentials.username, credentials.password)),
      settings_(std::move(settings)),
      store_(settings_.stateDirectory),
      hub_(settings_.heartbeat, settings_.directory, "global") {}

Harness::~Harness() { stop(); }

void Harness::installRoutes(base::http::Server& server) {
  server.route("/global/health",
               entry([this](auto& request, auto& writer) { handleHealth(request, writer); }));
  server.route("/global/event", entry([this](auto& request, auto& writer) {
                 if (request.method != "GET") return replyError(writer, 405, "MethodNotAllowed", "use GET");
                 hub_.serve(request, writer);
               }));
  server.route("/session",
               entry([this](auto& request, auto& writer) { handleCreateSession(request, writer); }));
  for (const char* path : {"/_standin/scenario", "/_standin/emit", "/_standin/subscribers",
                           "/_standin/script", "/_standin/log", "/_standin/reset"}) {
    // Without entry(), a script can't shadow the endpoints that replace or reset it, and reading
    // the log adds nothing to it.
    server.route(path, [this](auto& request, auto& writer) { handleControl(request, writer); });
  }
  // Paths that carry an id can't be registered as fixed strings, so dispatch() takes them apart.
  server.setFallback(entry([this](auto& request, auto& writer) { dispatch(request, writer); }));
}

// The guard is wrapped around the handler once, at registration. The returned handler captures
// this, so the harness must outlive its use by the server.
base::http::Handler Harness::entry(base::http::Handler handler) {
  return [this, handler = guarded(std::move(handler))](base::http::ServerRequest& request,
                                                       base::http::ResponseWriter& writer) {
    std::fprintf(stderr, "%s stand-in: %s %s\n", identity_.name.c_str(), request.method.c_str(),
                 request.path.c_str());
    if (control_.intercept(request, writer)) return;
    handler(request, writer);
  };
}

base::http::Handler Harness::guarded(base::http::Handler handler) const {
  return [this, handler = std::move(handler)](base::http::ServerRequest& request,
                                              base::http::ResponseWriter& writer) {
    // The whole header value is compared as text, so even a different case in "Basic" is refused.
    if (!expectedAuthorization_.empty() && request.headers.get("Authorization") != expectedAuthorization_) {
      writer.headers().set("WWW-Authenticate", "Basic realm=\"" + identity_.name + "\"");
      writer.writeHeader(401);
      (void)writer.write("Unauthorized");
      return;
    }
    handler(request, writer);
  };
}

void Harness::dispatch(base::http::ServerRequest& request, base::http::ResponseWriter& writer) {
  std::string id, tail;
  const std::string& method = request.method;
  if (splitIDPath(request.path, "session", id, tail)) {
    const char* allowed = tail.empty() ? "GET" : "POST";
    // An unknown tail is rejected before the method is looked at: GET /session/abc/other gets 404,
    // while GET /session/abc/abort gets 405.
    if (!tail.empty() && tail != "prompt_async" && tail != "abort") {
      return replyError(writer, 404, "NotFoundError", "no such endpoint: " + request.path);
    }
    if (method != allowed) return replyError(writer, 405, "MethodNotAllowed", std::string("use ") + allowed);
    if (tail.empty()) return handleGetSession(id, writer);
    if (tail == "prompt_async") return handlePrompt(id, request, writer);
    return handleAbort(id, writer);
  }
  if (request.path == "/instance/dispose") {
    if (method != "POST") return replyError(writer, 405, "MethodNotAllowed", "use POST");
    return handleDispose(writer);
  }
  if (splitIDPath(request.path, "question", id, tail) && tail == "reply") {
    if (method != "POST") return replyError(writer, 405, "MethodNotAllowed", "use POST");
    return handleReply(id, request, writer);
  }
  replyError(writer, 404, "NotFoundError", "no such endpoint: " + request.path);
}

void Harness::handleHealth(base::http::ServerRequest& request, base::http::ResponseWriter& writer) const {
  if (request.method != "GET") {
    writer.writeHeader(405);
    return;
  }
  base::json::Writer w;
  w.beginObject();
  w.key("healthy");
  w.boolean(true);
  w.key("version");
  w.string(identity_.version);
  w.endObject();
  replyJSON(writer, 200, w.view());
}

void Harness::handleCreateSession(base::http::ServerRequest& request, base::http::ResponseWriter& writer) {
  if (request.method != "POST") return replyError(writer, 405, "MethodNotAllowed", "use POST");
  std::string title = "New session - " + std::to_string(nowMillis());
  // A body that is empty or only whitespace is accepted and keeps the default title. An explicit
  // null title is not the same as an absent one: it gets 400.
  if (request.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto body = base::json::parseFirst(request.body);
    if (!body.ok() || !body->is_object())
      return replyError(writer, 400, "BadRequest", "body must be a JSON object");
    if (const auto* t = body->get_object().if_contains("title")) {
      if (!t->is_string()) return replyError(writer, 400, "BadRequest", "title must be a string");
      title = std::string(t->get_string());
    }
  }
  boost::json::object info = newSessionInfo(randomID("ses_"), title, settings_.directory, identity_.version);
  // Saved before the event goes out, so a client that reacts to session.created can already fetch
  // the session, and a failed save announces nothing.
  if (auto saved = store_.save(boost::json::object{{"info", info}, {"messages", boost::json::array{}}});
      !saved.ok()) {
    return replyError(writer, 500, "UnknownError", saved.error().text());
  }
  publish(Framing::payload, "session.created", boost::json::object{{"info", info}});
  replyJSON(writer, 200, encodeOr(info, "{}"));
}

void Harness::handleGetSession(const std::string& id, base::http::ResponseWriter& writer) {
  auto document = store_.load(id);
  if (!document.ok()) return replyError(writer, 500, "UnknownError", document.error().text());
  // A failed load was answered with 500 above; no document, or one without "info", becomes 404
  // here.
  const auto* info = *document ? (*document)->if_contains("info") : nullptr;
  if (info == nullptr) return replyError(writer, 404, "NotFoundError", "Session not found: " + id);
  replyJSON(writer, 200, encodeOr(*info, "{}"));
}

void Harness::handleControl(base::http::ServerRequest& request, base::http::ResponseWriter& writer) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  if (path == "/_standin/subscribers" && method == "GET") {
    return replyJSON(writer, 200, std::to_string(hub_.subscribers()));
  }
  if (path == "/_standin/log" && method == "GET") return replyJSON(writer, 200, control_.logJSON());
  if (path == "/_standin/emit" && method == "POST") {
    // The body is queued byte for byte, so the sender must supply the event framing and its
    // closing blank line. The answer is the number of clients reached.
    return replyJSON(writer, 200, std::to_string(hub_.publish(request.body)));
  }
  if (path == "/_standin/reset" && method == "POST") {
    control_.reset();
    std::lock_guard<std::mutex> lock(mu_);
    postedScenario_.reset();
    instanceBroken_ = false;
    writer.writeHeader(204);
    return;
  }
  if ((path == "/_standin/scenario" || path == "/_standin/script") && method == "POST") {
    auto doc = base::json::parseStrict(request.body);
    if (!doc.ok()) return replyText(writer, 400, doc.error().text() + "\n");
    const bool scenario = path == "/_standin/scenario";
    // A scenario is only checked here and stored below, so a rejected one leaves the earlier
    // scenario in place; applyScript() both checks and applies.
    const std::string err = scenario ? checkScenario(*doc) : control_.applyScript(*doc);
    if (!err.empty()) return replyText(writer, 400, err + "\n");
    if (scenario) {
      std::lock_guard<std::mutex> lock(mu_);
      postedScenario_ = std::move(*doc);
    }
    writer.writeHeader(204);
    return;
  }
  // A known control path with the wrong method also ends here, as 404 rather than 405.
  replyText(writer, 404, "404 page not found\n");
}

void Harness::publish(Framing framing, std::string_view type, const boost::json::value& properties) {
  hub_.publish(hub_.frame(framing, type, properties));
}

}  // namespace travik::tools
