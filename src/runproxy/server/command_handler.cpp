/*
 * Wraps a handler in a closure that tests the run mode first and the generation header second, and
 * calls `next` only for a request that clears both.
 */
#include "runproxy/server/command_handler.h"

#include <charconv>
#include <string>

namespace travik::runproxy::server {
namespace {

void refuse(base::http::ResponseWriter& w, const char* message) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(409);
  (void)w.write(std::string(message) + "\n");
}

// A whole decimal integer (optional sign) equal to `want`.
bool sameGeneration(const std::string& value, int64_t want) {
  // from_chars takes a minus but no plus, so one leading plus is skipped here: "+7" equals 7,
  // while "7x" fails because parsing must stop exactly at the last character.
  const char* first = value.data();
  const char* last = value.data() + value.size();
  if (first != last && *first == '+') ++first;
  if (first == last || *first == '+') return false;
  int64_t got = 0;
  auto [end, ec] = std::from_chars(first, last, got);
  return ec == std::errc() && end == last && got == want;
}

}  // namespace

base::http::Handler commandHandler(bool interactive, int64_t generation, base::http::Handler next) {
  return [interactive, generation, next = std::move(next)](base::http::ServerRequest& req,
                                                           base::http::ResponseWriter& w) {
    if (!interactive) return refuse(w, "interactive commands are disabled");
    const std::string header = req.headers.get("X-Travik-Wrapper-Generation").value_or("");
    // A header sent empty counts as absent and passes.
    if (!header.empty() && !sameGeneration(header, generation)) return refuse(w, "stale wrapper generation");
    next(req, w);
  };
}

}  // namespace travik::runproxy::server
