// URLs and proxy settings as users and servers write them: request URLs, Location
// headers resolved against them, and HTTP(S)_PROXY / NO_PROXY. The input's lines are a
// URL, a reference, an http proxy, an https proxy and a NO_PROXY list.
//
// A URL that parses is http or https with a port, an origin-form target and no
// userinfo, and its text parses to the same URL; so does a resolved reference. A proxy
// chosen for a URL has a host and a port; loopback hosts and NO_PROXY=* are never
// proxied. The same inputs again, with a user name and password written into the URL
// and the proxies, must never show that password: not in a URL's parts, a proxy's
// redacted text or any error text.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "base/net/proxy.h"
#include "base/net/url.h"
#include "fuzz_support.h"

namespace {

using namespace travik::base::http;
using travik::fuzz::check;

constexpr std::string_view kSecret = "S3CRET-PW";

bool holdsSecret(std::string_view s) { return s.find(kSecret) != std::string_view::npos; }

void checkUrl(const Url& url, bool secret) {
  check(url.scheme == "http" || url.scheme == "https");
  check(url.port != 0 && !url.hostHeader.empty());
  check(!url.target.empty() && url.target.front() == '/');
  if (secret) {
    for (const std::string* s : {&url.host, &url.hostHeader, &url.target, &url.text}) check(!holdsSecret(*s));
  }
  auto again = parseUrl(url.text);
  check(again.ok());
  check(again->scheme == url.scheme && again->host == url.host && again->port == url.port &&
        again->ipLiteral == url.ipLiteral && again->hostHeader == url.hostHeader &&
        again->target == url.target && again->text == url.text);
}

bool loopback(const Url& url) {
  in_addr v4{};
  return url.host == "localhost" || url.host == "::1" ||
         (::inet_pton(AF_INET, url.host.c_str(), &v4) == 1 && url.host.starts_with("127."));
}

void run(const std::vector<std::string>& field, bool secret) {
  const std::string& text = field[0];
  if (secret) check(!holdsSecret(redactUrl(text)));
  if (auto status = checkAuthority(text); !status.ok() && secret) check(!holdsSecret(status.error().text()));
  auto url = parseUrl(text);
  if (!url.ok()) {
    if (secret) check(!holdsSecret(url.error().text()));
    return;
  }
  checkUrl(*url, secret);

  if (auto resolved = resolveUrl(*url, field[1]); resolved.ok()) {
    checkUrl(*resolved, false);
  } else if (secret) {
    check(!holdsSecret(resolved.error().text()));
  }

  ProxyEnvironment env{field[2], field[3], field[4]};
  auto proxy = selectProxy(env, *url);
  if (!proxy.ok()) {
    if (secret) check(!holdsSecret(proxy.error().text()));
  } else if (proxy->has_value()) {
    const Proxy& p = **proxy;
    check(!p.host.empty() && p.port != 0 && !loopback(*url));
    if (secret) check(!holdsSecret(p.host) && !holdsSecret(p.redacted));
  }
  env.noProxy = "*";
  auto none = selectProxy(env, *url);
  check(none.ok() && !none->has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = travik::fuzz::text(data, size);
  std::vector<std::string> field;
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t end = std::min(input.find('\n', start), input.size());
    field.emplace_back(start <= input.size() ? input.substr(start, end - start) : std::string_view());
    start = end + 1;
  }
  if (holdsSecret(input)) return 0;
  run(field, false);

  // The same with credentials: the URL's scheme is chosen by its first byte, and the
  // proxies, when set, get the credentials in front of their host.
  static constexpr const char* kSchemes[] = {"http", "https", "HTTPS", "ftp"};
  const std::string_view rest = field[0];
  field[0] = std::string(kSchemes[rest.empty() ? 0 : static_cast<unsigned char>(rest[0]) % 4]) +
             "://user:" + std::string(kSecret) + "@" + std::string(rest.empty() ? rest : rest.substr(1));
  for (int i : {2, 3}) {
    if (!field[i].empty()) field[i] = "http://proxy:" + std::string(kSecret) + "@" + field[i];
  }
  run(field, true);
  return 0;
}
