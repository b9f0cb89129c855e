// The steps of LoadConfig, one per part of the file, exposed for tests and the fuzz
// target. Callers outside this folder use LoadConfig (config.h).
//
// Raw values are JSON texts as they stand in the file, without surrounding white space.
// Every function is pure and safe to call from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devcontainer/config.h"

namespace travik::devcontainer {

// The bytes of the first devcontainer file that exists, or "" when neither does.
// "failed to read <path>: <cause>" for any failure other than a missing file.
base::Result<std::string> findAndRead(const std::string& projectPath);

// The whole document. No bytes give an empty Config.
base::Result<Config> parse(std::string_view bytes);

// One lifecycle key; `kind` ("update-content", "post-create", "post-start") names the
// task of the single-command forms. nullopt means the key is absent.
base::Result<std::vector<Task>> parseLifecycle(std::optional<std::string_view> raw, std::string_view kind);

// The object form, one task per member in the order of the text.
base::Result<std::vector<Task>> parseOrderedObject(std::string_view raw);

// One member of the object form.
base::Result<Task> parseSingle(const std::string& name, std::string_view raw);

// One forwardPorts element.
base::Result<int> parseForwardPort(std::string_view raw);

// Wait flags of customizations.travik.postStartCommand by task name; nullopt for an
// entry that does not set waitForPostCreate.
using WaitOverrides = std::map<std::string, std::optional<bool>>;

// Sets WaitForPostCreate on every task: the entry's value when its name has one that
// sets it, else true.
void applyPostStartCustomizations(std::vector<Task>& tasks, const WaitOverrides& overrides);

}  // namespace travik::devcontainer
