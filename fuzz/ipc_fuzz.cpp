// Requests on the daemon's control socket, from any local process of the user. The
// framing finds where the first JSON value ends: never past the bytes received, and a
// value it frames frames the same way on its own (unless it is a number that may grow). Whatever the bytes,
// the answer (here from a manager with no tasks) is one JSON object and a line feed, with a boolean
// "success": true only for `list`, since every task action names a task that does not
// exist; a refusal carries its "error".
#include <string>

#include "base/json.h"
#include "fuzz_support.h"
#include "process/ipc.h"
#include "process/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace travik;
  using fuzz::check;
  const std::string_view received = fuzz::text(data, size);

  const size_t length = process::jsonValueLength(received);
  check(length <= received.size());
  if (length > 0 && length < received.size()) {
    // Alone, a number that ends the bytes may still grow.
    const size_t again = process::jsonValueLength(received.substr(0, length));
    const char last = received[length - 1];
    check(again == length || (again == 0 && last >= '0' && last <= '9'));
  }
  const std::string_view request = length > 0 ? received.substr(0, length) : received;

  static process::Manager manager;
  const std::string answer = process::handleConn(request, length > 0, manager);
  check(!answer.empty() && answer.back() == '\n');
  check(answer.find('\n') == answer.size() - 1);
  auto parsed = base::json::parseStrict(std::string_view(answer).substr(0, answer.size() - 1));
  check(parsed.ok() && parsed->is_object());
  const boost::json::object& object = parsed->get_object();
  const boost::json::value* success = object.if_contains("success");
  check(success != nullptr && success->is_bool());
  const boost::json::value* error = object.if_contains("error");
  check(success->get_bool() == (error == nullptr));
  if (error != nullptr) check(error->is_string() && !error->get_string().empty());
  if (success->get_bool()) {
    const boost::json::value* list = object.if_contains("data");
    check(list != nullptr && list->is_array() && list->get_array().empty());
  }

  // What answerNow answers is what the whole handling answers.
  if (auto now = process::answerNow(request, manager)) check(*now == answer);
  return 0;
}
