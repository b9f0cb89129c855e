#include "base/thread.h"

#include <system_error>

#include "base/log.h"
#include "base/oserror.h"

namespace travik::base {

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace thread_detail {

Error startError(std::string_view what) {
  const std::string prefix = "cannot start " + std::string(what);
  try {
    throw;
  } catch (const std::system_error& e) {
    if (e.code().category() == std::generic_category() || e.code().category() == std::system_category())
      return Error::wrap(prefix, osError("pthread_create", "", e.code().value()));
    return Error(prefix + ": " + e.what());
  } catch (...) {
    return Error(prefix + ": " + currentExceptionText());
  }
}

void reportUncaught(const std::string& what, const ThreadReport& report) noexcept {
  // Out of memory, even the line may not be made: nothing more can be done then.
  try {
    const std::string line = what + " ended by an exception: " + currentExceptionText();
    if (report) {
      report(line);
    } else {
      logLine(line);
    }
  } catch (...) {
  }
}

}  // namespace thread_detail

}  // namespace travik::base
