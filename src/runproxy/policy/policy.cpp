/*
 * Turns the configured budgets into caps and a deadline and compares running totals with them. The
 * policy counts nothing itself: the caller passes the totals so far, and a check changes no state,
 * so it can be repeated.
 */
#include "runproxy/policy/policy.h"

namespace travik::runproxy::policy {

base::Error PolicyViolation::toError() const { return base::Error::make<PolicyViolationError>(*this); }

Policy NewPolicy(const command::RunConfig& config, NowFunc now) {
  Policy p;
  p.now = now ? std::move(now) : NowFunc([] { return Clock::now(); });
  p.TokensCap = config.TokensCap;
  p.IterationsCap = config.IterationsCap;
  p.WalltimeMinutes = config.WalltimeMinutes;
  p.PolicyVersion = config.PolicyVersion;
  // Read from p.now, which must be set before this line, so that the start and the later checks
  // use one time source.
  p.Deadline = p.now() + std::chrono::minutes(config.WalltimeMinutes);
  return p;
}

std::optional<PolicyViolation> Policy::CheckBetweenTurns(int64_t tokensConsumed,
                                                         int64_t iterationsConsumed) const {
  // With a cap of 1000, a total of 999 passes and 1000 does not.
  if (TokensCap >= 1 && tokensConsumed >= TokensCap) {
    return PolicyViolation{"token_cap_exceeded", "tokens consumed (" + std::to_string(tokensConsumed) +
                                                     ") reached cap (" + std::to_string(TokensCap) + ")"};
  }
  if (IterationsCap >= 1 && iterationsConsumed >= IterationsCap) {
    return PolicyViolation{"iteration_cap_exceeded",
                           "iterations consumed (" + std::to_string(iterationsConsumed) + ") reached cap (" +
                               std::to_string(IterationsCap) + ")"};
  }
  if (DeadlineExceeded()) {
    return PolicyViolation{"walltime_exceeded",
                           "run exceeded walltime cap of " + std::to_string(WalltimeMinutes) + " minutes"};
  }
  return std::nullopt;
}

// Unlike the caps, the exact moment of the deadline is still within the budget.
bool Policy::DeadlineExceeded() const { return (now ? now() : Clock::now()) > Deadline; }

}  // namespace travik::runproxy::policy
