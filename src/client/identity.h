// The sandbox identity (answer of GET /sandbox-self/me) and its JSON form.
//
// The same encoding is used for the command output and the on-disk cache file, so
// members are written in their declared order and a missing port list as null.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace travik::client {

struct PortInfo {
  int64_t Port = 0;
  std::string URL;
  bool Public = false;
};

struct Identity {
  std::string ID;
  std::string ProjectID;
  std::string ProjectPath;
  std::string AgencyID;
  std::string State;
  base::Timestamp CreatedAt = base::Timestamp::zero();
  std::optional<std::vector<PortInfo>> Ports;  // nullopt: the answer had no list (written as null)
};

void writeJSON(base::json::Writer& w, const PortInfo& port);
void writeJSON(base::json::Writer& w, const Identity& identity);
void writeJSON(base::json::Writer& w, const std::vector<PortInfo>& ports);

// Reads member `name` as an RFC 3339 time into `out`; absent or null leaves `out` as it is.
base::Status decodeOptionalTime(const base::json::ObjectReader& r, std::string_view name,
                                std::optional<base::Timestamp>& out);

// Decodes the first JSON value of `body` leniently (unknown members ignored, names
// matched case-insensitively when no exact match exists).
base::Result<Identity> decodeIdentity(std::string_view body);

}  // namespace travik::client
