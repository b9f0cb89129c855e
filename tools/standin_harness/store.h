// The stand-in harness's session store: one JSON file per session in a state directory,
// shared by the `serve` process and the `export` / `import` commands.
//
// A session file holds the export document itself:
//   {"info":{"id","projectID","directory","title","version","time":{"created","updated"}},
//    "messages":[{"info":{...},"parts":[...]}, ...]}
// Files are published atomically (temp + rename), so another process reading the
// directory sees a session either whole or not at all. Nothing is cached: every lookup
// reads the file, so a session imported by the CLI is visible to a running server.
//
// Thread safety: every member may be called from any thread; update() serialises the
// read-modify-write cycles of this process (other processes only add whole files).
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace travik::tools {

// prefix followed by 24 random letters and digits ("ses_", "msg_", "que_" ...).
std::string randomID(std::string_view prefix);
// Milliseconds since the Unix epoch, the unit of the harness's "time" members.
int64_t nowMillis();

// TRAVIK_STANDIN_HARNESS_STATE when set, else $HOME/.local/share/<harnessName>-standin.
std::string stateDirectory(const std::string& harnessName);

// The "info" record of a new session.
boost::json::object newSessionInfo(const std::string& id, const std::string& title,
                                   const std::string& directory, const std::string& version);

class SessionStore {
 public:
  explicit SessionStore(std::string directory);

  // Ids name files, so only letters, digits, '_' and '-' are accepted.
  static bool validID(std::string_view id);

  // The stored document of session `id`; nullopt when there is none.
  base::Result<std::optional<boost::json::object>> load(const std::string& id) const;
  // Publishes `document` under its info.id, creating the directory (0700) when needed.
  base::Status save(const boost::json::object& document) const;
  // Loads session `id`, lets `change` edit it and saves it; an unknown id is an error.
  base::Status update(const std::string& id, const std::function<void(boost::json::object&)>& change);

 private:
  std::string pathOf(const std::string& id) const;

  const std::string directory_;
  std::mutex mu_;  // held across update()'s load-change-save
};

}  // namespace travik::tools
