// Records of the Self-API operations other than the identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace travik::client {

struct PreviewURL {
  std::string URL;
  int64_t Port = 0;
  std::optional<base::Timestamp> ExpiresAt;  // null when the platform gives none
};

// Body of PATCH /sandbox-self/me; empty or absent members are left out.
struct UpdateSandboxSelfRequest {
  std::string BaseBranch;
  std::string ActivitySource;
  std::optional<base::Timestamp> ActivityAt;
};

struct GitCredential {
  std::string Username;
  std::string Password;  // secret: never print, log or store
  std::string Host;
  std::string Protocol;
  base::Timestamp ExpiresAt = base::Timestamp::zero();
};

// The activity sources the activity command accepts.
inline constexpr std::string_view kActivitySources[] = {"ide_user", "branch_change", "terminal_user"};

// Accepts 1..65535; otherwise "port must be between 1 and 65535, got <port>".
base::Status validatePort(int64_t port);

void writeJSON(base::json::Writer& w, const PreviewURL& url);
std::string encodeUpdateSandboxSelfRequest(const UpdateSandboxSelfRequest& request);
base::Result<PreviewURL> decodePreviewURL(std::string_view body);
base::Result<GitCredential> decodeGitCredential(std::string_view body);

}  // namespace travik::client
