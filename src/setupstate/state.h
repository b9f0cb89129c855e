// The setup state record: whether `travik setup` (postCreateCommand) is running, has
// succeeded or has failed, published in <home>/.travik/state/post-create.json.
//
// The setup process writes the record and daemon processes poll it; the file is all they
// share. Every write goes to a new temporary file in the state directory
// (".post-create-<random>.tmp", 0600), which is flushed and then renamed over the record,
// so a reader in any process sees either the previous complete record or the new one,
// never a part. No locks: with two writers the later rename wins.
//
// The file holds one State as JSON indented by two spaces, members in the order of the
// struct, followed by a line feed:
//   {
//     "status": "failed",
//     "startedAt": "2026-01-02T03:04:05.5Z",
//     "completedAt": "2026-01-02T03:09:00Z",
//     "failedTasks": [
//       "a",
//       "c"
//     ]
//   }
// completedAt is present exactly in the terminal statuses, failedTasks only when not
// empty. Times are written in UTC.
//
// Every function may be called from any thread; they touch nothing but the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace travik::setupstate {

// The status text. Read returns whatever text the file holds, so this is not closed to
// the three values below.
using Status = std::string;

inline constexpr std::string_view StatusRunning = "running";
inline constexpr std::string_view StatusSucceeded = "succeeded";
inline constexpr std::string_view StatusFailed = "failed";

struct State {
  setupstate::Status Status;
  base::Timestamp StartedAt = base::Timestamp::zero();  // the same in every record of one run
  std::optional<base::Timestamp> CompletedAt;
  std::vector<std::string> FailedTasks;  // post-create task names, in task order

  bool operator==(const State&) const = default;
};

// `running`, without completion time or failed tasks.
base::Status MarkRunning(const base::Timestamp& startedAt);
// `succeeded`, completed now.
base::Status MarkSucceeded(const base::Timestamp& startedAt);
// `failed`, completed now, with the names of the failed tasks.
base::Status MarkFailed(const base::Timestamp& startedAt, const std::vector<std::string>& failedTasks);

struct ReadResult {
  State state;          // empty unless the file was read and decoded
  bool exists = false;  // the file exists (also when it does not decode)
  std::optional<base::Error> error;
};

// The record as it stands. A missing file is not an error (exists = false); a file that
// does not decode gives exists = true with the decoding error; any other failure
// (home directory, read error) gives exists = false with that error.
ReadResult Read();

// True for succeeded and failed; false for running and any other text.
bool IsTerminal(std::string_view status);

// The record as the file spells it, and back; exposed for tests and the fuzz target.
std::string encode(const State& state);
base::Result<State> decode(std::string_view bytes);

}  // namespace travik::setupstate
