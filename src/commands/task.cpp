/*
 * Each call sends the daemon one command and prints the outcome; a failed exchange returns its own
 * error, while a reply marked unsuccessful is reported with the daemon's text.
 */
#include "commands/task.h"

#include "base/json.h"
#include "base/quote.h"
#include "commands/output.h"
#include "process/ipc.h"

namespace travik::commands {

base::Status RunTaskList() {
  TRAVIK_TRY_ASSIGN(const process::IPCResponse response, process::SendCommand("list", ""));
  if (!response.Success) return base::Error("daemon returned error: " + response.Error);
  // Re-encoded as a free-form value: keys in byte order, whole numbers without fraction.
  TRAVIK_TRY_ASSIGN(std::string text, base::json::encode(response.Data.value_or(nullptr), 2));
  // A reply without data was encoded as null, so the output is still valid JSON.
  text += '\n';
  return writeStdout(text);
}

base::Status taskAction(const std::string& action, const std::string& name) {
  TRAVIK_TRY_ASSIGN(const process::IPCResponse response, process::SendCommand(action, name));
  if (!response.Success) return base::Error("daemon returned error: " + response.Error);
  return writeStdout("task " + base::quote(name) + ": " + action + " ok\n");
}

}  // namespace travik::commands
