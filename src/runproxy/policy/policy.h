// Policy: the run's budget (tokens, iterations, wall time) and the check made between
// turns. The deadline is measured on a monotonic clock, so a change of the system time
// neither ends a run early nor extends it. The clock is injectable for tests.
//
// Threads: a Policy is immutable after NewPolicy; any thread may call its checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "runproxy/command/config.h"

namespace travik::runproxy::policy {

using Clock = std::chrono::steady_clock;
// The time source of a Policy; steady_clock::now unless a test passes its own.
using NowFunc = std::function<Clock::time_point()>;

// A failed budget check. Reason is a machine code ("token_cap_exceeded",
// "iteration_cap_exceeded", "walltime_exceeded"); Message is for people.
struct PolicyViolation {
  std::string Reason;
  std::string Message;

  // The violation as an error value; its text is Message.
  base::Error toError() const;
};

// The error node a violation becomes, so a caller can find the reason in a chain.
class PolicyViolationError final : public base::ErrorNode {
 public:
  explicit PolicyViolationError(PolicyViolation v) : violation(std::move(v)) {}
  std::string text() const override { return violation.Message; }
  PolicyViolation violation;
};

class Policy {
 public:
  int64_t TokensCap = 0;      // below 1: unlimited
  int64_t IterationsCap = 0;  // below 1: unlimited
  int64_t WalltimeMinutes = 60;
  Clock::time_point Deadline;
  std::string PolicyVersion;

  // The first violation in the order tokens, iterations, wall time; reaching a cap
  // exactly is a violation.
  std::optional<PolicyViolation> CheckBetweenTurns(int64_t tokensConsumed, int64_t iterationsConsumed) const;
  // True once the clock is past Deadline.
  bool DeadlineExceeded() const;

  NowFunc now;  // set by NewPolicy
};

// Copies the budgets from the configuration and starts the wall-time budget now.
Policy NewPolicy(const command::RunConfig& config, NowFunc now = nullptr);

}  // namespace travik::runproxy::policy
