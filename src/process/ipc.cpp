#include "process/ipc.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/net/http_server.h"
#include "base/net/unix_client.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "runtimepath/runtimepath.h"

namespace travik::process {
namespace {

std::string encodeTasks(const std::vector<TaskInfo>& tasks) {
  base::json::Writer w;
  w.beginArray();
  for (const TaskInfo& t : tasks) {
    w.beginObject();
    w.key("name");
    w.string(t.Name);
    w.key("pid");
    w.integer(t.PID);
    w.key("pgid");
    w.integer(t.PGID);
    w.key("state");
    w.string(t.State);
    w.endObject();
  }
  w.endArray();
  return w.take();
}

std::string respond(const base::Status& status) {
  return status.ok() ? writeResp(true, {}) : writeResp(false, status.error().text());
}

base::Result<IPCRequest> decodeRequest(std::string_view text) {
  TRAVIK_TRY_ASSIGN(const boost::json::value v, base::json::parseFirst(text));
  TRAVIK_TRY_ASSIGN(const base::json::ObjectReader r,
                    base::json::ObjectReader::from(v, "process.IPCRequest"));
  IPCRequest request;
  TRAVIK_TRY(r.string("action", request.Action));
  TRAVIK_TRY(r.string("name", request.Name));
  return request;
}

base::Result<IPCResponse> decodeResponse(std::string_view text) {
  TRAVIK_TRY_ASSIGN(const boost::json::value v, base::json::parseFirst(text));
  TRAVIK_TRY_ASSIGN(const base::json::ObjectReader r,
                    base::json::ObjectReader::from(v, "process.IPCResponse"));
  IPCResponse response;
  TRAVIK_TRY(r.boolean("success", response.Success));
  TRAVIK_TRY(r.string("error", response.Error));
  if (const boost::json::value* data = r.find("data"); data != nullptr && !data->is_null())
    response.Data = *data;
  return response;
}

}  // namespace

base::Result<std::string> SocketPath() { return runtimepath::SocketPath(); }

std::string writeResp(bool success, std::string_view error, std::string_view data) {
  base::json::Writer w;
  w.beginObject();
  w.key("success");
  w.boolean(success);
  if (!error.empty()) {
    w.key("error");
    w.string(error);
  }
  if (!data.empty()) {
    w.key("data");
    // Spliced in unescaped, so data must already be valid JSON: "[]" gives
    // {"success":true,"data":[]}. An empty task list thus still has a data key, while an empty
    // text leaves it out.
    w.raw(data);
  }
  w.endObject();
  std::string out = w.take();
  out += '\n';
  return out;
}

std::size_t jsonValueLength(std::string_view received) {
  // Not JSON: the whole text, which the handler answers as such.
  return base::json::firstValueLength(received);
}

std::optional<std::string> answerNow(std::string_view request, Manager& manager) {
  auto decoded = decodeRequest(request);
  if (!decoded.ok()) return writeResp(false, "invalid JSON request");
  const IPCRequest& req = *decoded;
  if (req.Action == "list") return writeResp(true, {}, encodeTasks(manager.List()));
  const bool named = req.Action == "stop" || req.Action == "start" || req.Action == "restart";
  if (!named) return writeResp(false, "unknown action " + base::quote(req.Action));
  if (req.Name.empty()) return writeResp(false, "name is required");
  // Reaching this point means that the request decodes, asks for one of the three task actions and
  // has a name; handleConn builds on that.
  return std::nullopt;
}

std::string handleConn(std::string_view request, bool complete, Manager& manager) {
  if (!complete && request.size() >= kMaxRequestBytes) return writeResp(false, "request too large");
  // Otherwise an incomplete value fails to decode.
  if (std::optional<std::string> answer = answerNow(request, manager)) return std::move(*answer);
  const IPCRequest req = *decodeRequest(request);
  if (req.Action == "stop") return respond(manager.StopTask(req.Name));
  if (req.Action == "restart") return respond(manager.RestartTask(req.Name));
  auto def = manager.GetTaskDefAndEnv(req.Name);
  if (!def) return writeResp(false, "task " + base::quote(req.Name) + " not found");
  return respond(manager.StartTask(def->task, def->env));
}

base::Status ServeIPC(const base::Context& ctx, Manager& manager, const std::function<void()>& listening) {
  TRAVIK_TRY_ASSIGN(const std::string path, SocketPath());
  const std::string dir = path.substr(0, path.rfind('/'));
  if (auto made = base::ensureDir(dir, 0700); !made.ok()) {
    return base::Error::wrap("failed to create IPC directory", made.error());
  }
  // Another daemon may still listen here: it keeps its listener but is no longer reachable.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::wrap("failed to remove stale IPC socket", base::osError("remove", path, errno));
  }
  auto protocol = std::make_shared<base::http::MessageProtocol>();
  protocol->frame = jsonValueLength;
  protocol->maxRequestBytes = kMaxRequestBytes;
  // Every connection gets one answer: a failure inside is answered as such, and when
  // every worker is taken the connection is told so.
  protocol->busyAnswer = writeResp(false, "daemon busy; try again");
  protocol->handle = [&manager](std::string_view request, bool complete) {
    try {
      return handleConn(request, complete, manager);
    } catch (const std::exception& e) {
      return writeResp(false, std::string("internal error: ") + e.what());
    }
  };
  // `list` and the refusals are answered on the I/O thread; the task actions, which may
  // wait (a restart up to its grace period), go to a worker.
  protocol->answerNow = [&manager](std::string_view request, bool complete) -> std::optional<std::string> {
    try {
      if (!complete && request.size() >= kMaxRequestBytes) return writeResp(false, "request too large");
      return answerNow(request, manager);
    } catch (const std::exception& e) {
      return writeResp(false, std::string("internal error: ") + e.what());
    }
  };
  base::http::ServerOptions options;
  options.unixSocketPath = path;
  options.unixSocketMode = 0600;
  options.messageProtocol = protocol;
  auto server = base::http::Server::create(options);
  if (!server.ok()) return base::Error::wrap("failed to listen on " + path, server.error());
  if (auto started = (*server)->start(); !started.ok())
    return base::Error::wrap("failed to listen on " + path, started.error());
  if (listening) listening();

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  {
    base::Context::Registration onCancel = ctx.onCancel([&] {
      std::lock_guard<std::mutex> lock(mu);
      ended = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ended; });
  }
  // Closes the listener and removes the socket file while it is still this server's.
  (void)(*server)->shutdown(std::chrono::milliseconds(100));
  return {};
}

base::Result<IPCResponse> SendCommand(const std::string& action, const std::string& name) {
  TRAVIK_TRY_ASSIGN(const std::string path, SocketPath());
  base::json::Writer w;
  w.beginObject();
  w.key("action");
  w.string(action);
  if (!name.empty()) {
    w.key("name");
    w.string(name);
  }
  w.endObject();
  base::net::UnixExchange exchange;
  exchange.path = path;
  exchange.request = w.take() + "\n";
  exchange.frame = jsonValueLength;
  exchange.spin = std::chrono::milliseconds(1);
  // The background Context sets no limit, so the caller waits as long as the daemon takes, for
  // instance through a restart's grace period.
  auto answer = base::net::unixRoundTrip(base::Context::background(), exchange);
  if (!answer.ok()) {
    const std::string text = answer.error().text();
    // The failed stage is told from the start of the error text, so these prefixes must stay in
    // step with the wording of unixRoundTrip. A text that matches neither is reported as a failed
    // read.
    if (text.rfind("dial unix ", 0) == 0) {
      return base::Error::withCause(
          "could not connect to daemon socket (" + path + "): " + text + "\nIs the daemon running?",
          answer.error());
    }
    if (text.rfind("write unix ", 0) == 0) return base::Error::wrap("failed to send command", answer.error());
    return base::Error::wrap("failed to read response", answer.error());
  }
  auto response = decodeResponse(*answer);
  if (!response.ok()) return base::Error::wrap("failed to read response", response.error());
  // A refusal by the daemon is not an error result: it arrives as a response with Success false
  // and a text in Error, so callers must test both.
  return std::move(*response);
}

}  // namespace travik::process
