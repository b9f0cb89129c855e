/*
 * Decides where trusted CA certificates come from: the environment first, then the first readable
 * well-known bundle, then fixed directories. The choice works through two callables, and
 * systemTrustSources() supplies the real environment and file system.
 */
#include "base/net/tls_trust.h"

#include <unistd.h>

#include <cstdlib>

namespace travik::base::net {

TrustSources selectTrustSources(const std::function<std::optional<std::string>(const char*)>& getenv,
                                const std::function<bool(const std::string&)>& readable) {
  static const char* const kBundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/ssl/cert.pem",                                  // Alpine, macOS-like layouts
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
  };
  static const char* const kDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

  TrustSources out;
  auto file = getenv("SSL_CERT_FILE");
  auto dir = getenv("SSL_CERT_DIR");
  if (file && !file->empty()) out.file = *file;
  if (dir && !dir->empty()) {
    std::size_t start = 0;
    // Empty entries are skipped: "/a::/b" yields "/a" and "/b". The <= lets a trailing colon end
    // in one last empty entry.
    while (start <= dir->size()) {
      std::size_t end = dir->find(':', start);
      if (end == std::string::npos) end = dir->size();
      if (end > start) out.dirs.push_back(dir->substr(start, end - start));
      start = end + 1;
    }
  }
  // Either variable alone switches off all the built-in locations.
  if (!out.file.empty() || !out.dirs.empty()) return out;
  for (const char* bundle : kBundles) {
    if (readable(bundle)) {
      out.file = bundle;
      return out;
    }
  }
  // Returned without a readability check.
  for (const char* d : kDirs) out.dirs.emplace_back(d);
  return out;
}

TrustSources systemTrustSources() {
  return selectTrustSources(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        // Copied because a later change to the environment may invalidate the pointer.
        return std::string(v);
      },
      [](const std::string& path) { return ::access(path.c_str(), R_OK) == 0; });
}

}  // namespace travik::base::net
