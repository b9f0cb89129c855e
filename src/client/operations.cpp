/*
 * Carries out the Self-API operations other than the identity lookup. Each Client method here
 * writes its arguments as a JSON object, has newRequest build the request, and sends it with do_.
 * Where an answer is wanted, do_ gets a decoder bound to a local record, which is returned only on
 * success. TRAVIK_TRY leaves at the first error, so steps after do_ run only once the platform has
 * accepted the request.
 */
#include "client/operations.h"

#include "client/client.h"

namespace travik::client {
base::Status validatePort(int64_t port) {
  if (port < 1 || port > 65535)
    return base::Error("port must be between 1 and 65535, got " + std::to_string(port));
  return {};
}

void writeJSON(base::json::Writer& w, const PreviewURL& url) {
  w.beginObject();
  w.key("url");
  w.string(url.URL);
  w.key("port");
  w.integer(url.Port);
  w.key("expiresAt");
  // The key is written in both cases, so readers of the output find the same three members whether
  // or not the URL expires.
  if (url.ExpiresAt) {
    w.string(base::formatRFC3339(*url.ExpiresAt));
  } else {
    w.null();
  }
  w.endObject();
}

// With only BaseBranch set to "main" the result is {"baseBranch":"main"}, and with nothing set it
// is {}. An empty string counts as not given, so this encoding cannot ask for a member to be
// blanked.
std::string encodeUpdateSandboxSelfRequest(const UpdateSandboxSelfRequest& request) {
  base::json::Writer w;
  w.beginObject();
  if (!request.BaseBranch.empty()) {
    w.key("baseBranch");
    w.string(request.BaseBranch);
  }
  if (!request.ActivitySource.empty()) {
    w.key("activitySource");
    w.string(request.ActivitySource);
  }
  if (request.ActivityAt) {
    w.key("activityAt");
    w.string(base::formatRFC3339(*request.ActivityAt));
  }
  w.endObject();
  return w.take();
}

base::Result<PreviewURL> decodePreviewURL(std::string_view body) {
  TRAVIK_TRY_ASSIGN(auto value, base::json::parseFirst(body));
  TRAVIK_TRY_ASSIGN(auto r, base::json::ObjectReader::from(value, "PreviewURL"));
  PreviewURL url;
  TRAVIK_TRY(r.string("url", url.URL));
  TRAVIK_TRY(r.integer("port", url.Port));
  TRAVIK_TRY(decodeOptionalTime(r, "expiresAt", url.ExpiresAt));
  return url;
}

base::Result<GitCredential> decodeGitCredential(std::string_view body) {
  TRAVIK_TRY_ASSIGN(auto value, base::json::parseFirst(body));
  TRAVIK_TRY_ASSIGN(auto r, base::json::ObjectReader::from(value, "GitCredential"));
  GitCredential c;
  TRAVIK_TRY(r.string("username", c.Username));
  TRAVIK_TRY(r.string("password", c.Password));
  TRAVIK_TRY(r.string("host", c.Host));
  TRAVIK_TRY(r.string("protocol", c.Protocol));
  // ExpiresAt is a plain timestamp while the time decoder fills an optional, hence the detour: an
  // absent or null expiresAt leaves the record at Timestamp::zero().
  std::optional<base::Timestamp> expires;
  TRAVIK_TRY(decodeOptionalTime(r, "expiresAt", expires));
  if (expires) c.ExpiresAt = *expires;
  return c;
}

base::Result<PreviewURL> Client::MintPreviewURL(const base::Context& ctx, int64_t port, bool isPublic) {
  // Checked first because the port becomes part of the request path; 0 or 70000 ends here and
  // nothing is sent.
  TRAVIK_TRY(validatePort(port));
  base::json::Writer w;
  w.beginObject();
  w.key("public");
  w.boolean(isPublic);
  w.endObject();
  TRAVIK_TRY_ASSIGN(
      auto request,
      newRequest("POST", "/sandbox-self/ports/" + std::to_string(port) + "/preview-url", w.take()));
  PreviewURL url;
  Decoder decode = decodeInto(url, decodePreviewURL);
  TRAVIK_TRY(do_(ctx, std::move(request), &decode));
  // The cached identity holds the port list with its URLs and public flags, which the mint may
  // have changed. Invalidating also raises the generation, so a Me() call that began earlier
  // cannot store its older answer afterwards.
  invalidateIdentityCache();
  return url;
}

base::Status Client::UpdateSandboxSelf(const base::Context& ctx, const UpdateSandboxSelfRequest& request) {
  TRAVIK_TRY_ASSIGN(auto req,
                    newRequest("PATCH", "/sandbox-self/me", encodeUpdateSandboxSelfRequest(request)));
  return do_(ctx, std::move(req), nullptr);
}

base::Status Client::CloseTerminal(const base::Context& ctx, const std::string& ticket) {
  base::json::Writer w;
  w.beginObject();
  w.key("ticket");
  w.string(ticket);
  w.endObject();
  TRAVIK_TRY_ASSIGN(auto req, newRequest("POST", "/sandbox-self/terminal/close", w.take()));
  return do_(ctx, std::move(req), nullptr);
}

base::Result<GitCredential> Client::GitCredentials(const base::Context& ctx, const std::string& protocol,
                                                   const std::string& host, const std::string& path) {
  base::json::Writer w;
  w.beginObject();
  w.key("protocol");
  w.string(protocol);
  w.key("host");
  w.string(host);
  // An empty path is left out of the body instead of being sent as "".
  if (!path.empty()) {
    w.key("path");
    w.string(path);
  }
  w.endObject();
  TRAVIK_TRY_ASSIGN(auto req, newRequest("POST", "/sandbox-self/git-credentials", w.take()));
  GitCredential credential;
  Decoder decode = decodeInto(credential, decodeGitCredential);
  TRAVIK_TRY(do_(ctx, std::move(req), &decode));
  return credential;
}

}  // namespace travik::client
