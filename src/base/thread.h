// Starting threads without exceptions.
//
// std::thread's constructor throws when the system refuses a thread (a process or
// thread limit, no memory for a stack); sandboxes commonly set such limits, so a refusal
// is an error to handle, not an abort. startThread() returns it as
// "cannot start <what>: pthread_create: resource temporarily unavailable", with the
// number reachable through an OsError node.
//
// An exception that leaves a thread's body ends the process (std::terminate). The body
// runs under a last guard that catches it and writes one line,
// "<what> ended by an exception: <text>", to `report` (base::logLine when empty). A body
// whose end others wait for still catches for itself, to tell them why it ended.
//
// Threads: any thread; `report` is called on the started thread.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace travik::base {

using ThreadReport = std::function<void(const std::string& line)>;
// Makes the thread that runs the body it is given; a test seam for a refused thread.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// The text of the exception in flight: its what(), or "unknown exception". Call it
// inside a catch block only.
std::string currentExceptionText();

namespace thread_detail {

Error startError(std::string_view what);
void reportUncaught(const std::string& what, const ThreadReport& report) noexcept;

template <class F>
auto guarded(std::string_view what, F&& fn, ThreadReport report) {
  return [what = std::string(what), fn = std::forward<F>(fn), report = std::move(report)]() mutable noexcept {
    try {
      fn();
    } catch (...) {
      reportUncaught(what, report);
    }
  };
}

}  // namespace thread_detail

// Starts a thread that runs fn(); `what` names it in errors and reports ("the journal
// committer").
template <class F>
Result<std::thread> startThread(std::string_view what, F&& fn, ThreadReport report = {}) {
  try {
    return std::thread(thread_detail::guarded(what, std::forward<F>(fn), std::move(report)));
  } catch (...) {
    return thread_detail::startError(what);
  }
}

// As above, with the thread made by `starter` (std::thread when empty); fn must be copyable.
template <class F>
Result<std::thread> startThread(std::string_view what, F&& fn, const ThreadStarter& starter,
                                ThreadReport report = {}) {
  static_assert(std::is_copy_constructible_v<std::decay_t<F>>, "a starter takes a std::function");
  if (!starter) return startThread(what, std::forward<F>(fn), std::move(report));
  try {
    return starter(
        std::function<void()>(thread_detail::guarded(what, std::forward<F>(fn), std::move(report))));
  } catch (...) {
    return thread_detail::startError(what);
  }
}

}  // namespace travik::base
