/*
 * Exercises both outcomes of startThread: a joinable thread, or an error whose text names the
 * thread that could not start. One test provokes a real refusal by the system in a child process,
 * while others pass in their own starter to force a failure, or a report function to collect what
 * a body throws. Tests that get a thread join it before they read what its body wrote, so the join
 * orders those reads after the writes.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/oserror.h"

namespace travik::base {
namespace {

// In a child: drops to an unprivileged user (a process limit does not hold for root),
// caps its processes below what it runs already, then starts a thread. Exits 0 when the
// start failed with the error expected and the body never ran; the error goes to stderr.
void startUnderProcessLimit() {
  // The group goes first: once setuid has given up root, the process may no longer change its
  // group.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    std::fprintf(stderr, "cannot drop to an unprivileged user: %s\n", errnoText(errno).c_str());
    // _Exit skips static destructors and exit handlers. Codes 2 and 3 mark a setup step that
    // failed, 1 a wrong outcome of startThread.
    std::_Exit(2);
  }
  // The soft and hard limits are both 0, and the user already runs this process, so one more
  // thread exceeds them.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(3);
  std::atomic<bool> ran{false};
  auto started = startThread("the test thread", [&ran] { ran = true; });
  if (started.ok()) {
    started->join();
    std::fprintf(stderr, "started (body ran: %d)\n", ran.load() ? 1 : 0);
    std::_Exit(1);
  }
  const OsError* os = started.error().as<OsError>();
  std::fprintf(stderr, "%s\n", started.error().text().c_str());
  std::_Exit(os != nullptr && os->errnum() == EAGAIN && !ran.load() ? 0 : 1);
}

TEST(StartThread, ProcessLimitIsAnError) {
  // The threadsafe style runs the test binary anew for the child instead of going on from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so extra output on stderr fails the test even with exit
  // code 0.
  EXPECT_EXIT(startUnderProcessLimit(), testing::ExitedWithCode(0),
              "^cannot start the test thread: pthread_create: resource temporarily unavailable\n$");
}

TEST(StartThread, RefusedByStarter) {
  struct Case {
    const char* name;
    std::function<std::thread(std::function<void()>)> starter;
    std::string want;
    int errnum;  // of the OsError cause, 0 for none
  };
  const Case cases[] = {
      {"process limit",
       [](std::function<void()>) -> std::thread {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       "cannot start a worker: pthread_create: resource temporarily unavailable", EAGAIN},
      {"no memory", [](std::function<void()>) -> std::thread { throw std::bad_alloc(); },
       "cannot start a worker: std::bad_alloc", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    bool ran = false;
    auto started = startThread(
        "a worker", [&ran] { ran = true; }, tc.starter);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text(), tc.want);
    const OsError* os = started.error().as<OsError>();
    // std::bad_alloc carries no OsError, so as() yields null and the comparison is 0 with 0; the
    // process limit case compares EAGAIN.
    EXPECT_EQ(os ? os->errnum() : 0, tc.errnum);
    EXPECT_FALSE(ran);
  }
}

TEST(StartThread, StarterRunsTheBody) {
  std::atomic<int> ran{0};
  int made = 0;
  auto started = startThread(
      "a worker", [&ran] { ++ran; },
      [&made](std::function<void()> body) {
        ++made;
        return std::thread(std::move(body));
      });
  ASSERT_TRUE(started.ok()) << started.error().text();
  started->join();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(ran.load(), 1);
}

TEST(StartThread, EscapingExceptionIsReported) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string want;  // "" when the body ends normally
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("parse failed"); },
       "the reader ended by an exception: parse failed"},
      {"anything else", [] { throw 42; }, "the reader ended by an exception: unknown exception"},
      {"no exception", [] {}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Filled by the report function, and read after the join.
    std::vector<std::string> lines;
    auto started =
        startThread("the reader", tc.body, [&lines](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(started.ok()) << started.error().text();
    started->join();
    if (tc.want.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Exactly one report per escaping exception. The int 42 has no what(), hence the fixed words
      // "unknown exception".
      EXPECT_EQ(lines, std::vector<std::string>{tc.want});
    }
  }
}

}  // namespace
}  // namespace travik::base
