// Delivery of what earlier runs left behind under runs/: runs that ended (or died)
// without the platform accepting their completion.
//
//  - a folder with a completion body: the body is sent as it is (the same deliveryId,
//    so the platform can tell a repeat);
//  - a folder with only a journal: its events go out as checkpoints in order (a
//    checkpoint that was in flight when the run died is sent again under its own
//    deliveryId; the rest after the last accepted one), then a completion built from the
//    journal: terminal state "failed", error "run-proxy ended without a completion", its
//    transcript hash over the journal. That completion is kept in the folder before it is
//    sent, so a later attempt sends the same body;
//  - a completion file spooled beside the folders by an older travik: sent as it is.
// A folder whose lock is held belongs to a live run-proxy and is left alone. A folder
// is removed only once the platform accepted its completion; one that cannot be
// delivered is kept (and, past 7 days, said to be so).
//
// Threads: any; one delivery per folder at a time (the folder's lock sees to that
// between processes).
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "runproxy/checkpoint/client.h"
#include "runproxy/journal/journal.h"

namespace travik::runproxy::journal {

struct DeliverOptions {
  std::string apiURL;
  std::string sandboxToken;
  checkpoint::ClientOptions client;
  std::chrono::hours staleAfter{24 * 7};
};

struct DeliverySummary {
  int delivered = 0;  // accepted by the platform, folder removed
  int kept = 0;       // not delivered, still on disk
  int inUse = 0;      // left alone: their owners run
};

// Delivers every entry under runsDir but the folder `skip` (the caller's own, may be
// empty). `report` gets one line per entry, without a prefix.
DeliverySummary deliverLeftBehind(const base::Context& ctx, const std::string& runsDir,
                                  const std::string& skip, const DeliverOptions& options,
                                  const LogFunc& report);

inline constexpr const char* kEndedWithoutCompletion = "run-proxy ended without a completion";

}  // namespace travik::runproxy::journal
