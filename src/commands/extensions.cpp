#include "commands/extensions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/thread.h"
#include "commands/ide_support.h"

namespace travik::commands {
namespace {

using namespace std::chrono_literals;

constexpr auto kDownloadTimeout = 30s;

// Runs `code-server --install-extension <what> --force`; the run error and the output
// (standard output and error together).
struct InstallOutcome {
  std::optional<base::Error> error;
  std::string output;
};

InstallOutcome installExtension(const base::Context& ctx, const std::string& what) {
  base::SpawnOptions options;
  options.argv = {"code-server", "--install-extension", what, "--force"};
  options.stdinSpec = base::StdioSpec::devNull();
  options.stderrSpec = base::StdioSpec::sameAsStdout();
  auto result = base::run(ctx, options);
  if (!result.ok()) return {result.error(), ""};
  // A command that ran but failed keeps its output, since the callers print it beside the error;
  // one that could not be run has none to keep.
  if (!result->success()) return {base::Error(result->describe()), result->out};
  return {std::nullopt, result->out};
}

// customizations.vscode.extensions of a strict JSON document.
base::Result<std::vector<std::string>> recommendedExtensions(const std::string& text) {
  TRAVIK_TRY_ASSIGN(const boost::json::value doc, base::json::parseStrict(text));
  TRAVIK_TRY_ASSIGN(const base::json::ObjectReader root,
                    base::json::ObjectReader::from(doc, "devcontainerConfig"));
  TRAVIK_TRY_ASSIGN(const base::json::ObjectReader customizations,
                    root.object("customizations", "customizations"));
  TRAVIK_TRY_ASSIGN(const base::json::ObjectReader vscode, customizations.object("vscode", "vscode"));
  std::vector<std::string> out;
  const boost::json::value* list = vscode.find("extensions");
  // A missing or null list counts as no recommendations; any other non-array value is an error.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    return base::Error("json: cannot unmarshal " + std::string(base::json::typeWord(*list)) +
                       " into field vscode.extensions of type []string");
  }
  for (const boost::json::value& item : list->get_array()) {
    if (item.is_null()) {
      // A null entry is kept as an empty string for extensionList to drop. So [null] yields one
      // entry here and none there, which is how RunExtensions tells "no valid extensions" from "no
      // extensions".
      out.emplace_back();
    } else if (item.is_string()) {
      out.emplace_back(item.get_string());
    } else {
      return base::Error("json: cannot unmarshal " + std::string(base::json::typeWord(item)) +
                         " into field vscode.extensions of type string");
    }
  }
  return out;
}

}  // namespace

std::string extensionDownloadBaseURL() {
  return settingOr("TRAVIK_DOWNLOAD_URL", "https://downloads.travik.dev");
}

// Drops empty ids and repeats, keeping the order of first appearance: {"a.b", "", "c.d", "a.b"}
// becomes {"a.b", "c.d"}. Ids are compared exactly, so two spellings that differ in letter case
// both stay.
std::vector<std::string> extensionList(const std::vector<std::string>& recommended) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : recommended) {
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(id);
  }
  return out;
}

base::Status downloadFile(const base::Context& ctx, const std::string& url, const std::string& destination) {
  if (auto parsed = base::http::parseUrl(url); !parsed.ok())
    return base::Error::wrap("build request", parsed.error());
  base::http::ClientOptions options;
  options.timeout = kDownloadTimeout;
  options.timeoutCoversBody = true;
  // The package is installed into the editor: it comes over verified HTTPS or not at all.
  options.httpsOnly = true;
  static const base::http::Client client(options);
  base::http::Request request;
  request.url = url;
  auto body = client.open(ctx, request);
  if (!body.ok()) return base::Error::wrap("fetch", body.error());
  if ((*body)->status() != 200) {
    (*body)->close();
    return base::Error("unexpected status " + std::to_string((*body)->status()) + " from " + url);
  }
  base::UniqueFd file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return base::Error::wrap("create temp file", base::osError("open", destination, errno));
  for (;;) {
    auto piece = (*body)->read();
    if (!piece.ok()) return base::Error::wrap("write", piece.error());
    if (piece->empty()) break;
    std::string_view rest = *piece;
    while (!rest.empty()) {
      const ssize_t n = ::write(file.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Error::wrap("write", base::osError("write", destination, errno));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (::close(file.release()) != 0)
    return base::Error::wrap("write", base::osError("close", destination, errno));
  return base::okStatus();
}

void installTravikExtension(const base::Context& ctx) {
  const std::string url = extensionDownloadBaseURL() + "/travik-latest.vsix";
  writeOutput("Installing travik extension from " + url + "\n");
  // A directory of our own, so that no other local user can plant the package we install.
  auto dir = base::TempDir::create("travik-extension-");
  if (!dir.ok()) {
    writeProgress("warning: failed to download travik extension: " + dir.error().text() + "\n");
    return;
  }
  const std::string file = dir->path() + "/travik.vsix";
  if (auto downloaded = downloadFile(ctx, url, file); !downloaded.ok()) {
    writeProgress("warning: failed to download travik extension: " + downloaded.error().text() + "\n");
    return;
  }
  // code-server reads the package by path, so the directory has to stay until this returns.
  const InstallOutcome outcome = installExtension(ctx, file);
  if (outcome.error) {
    writeProgress("warning: failed to install travik extension: " + outcome.error->text() +
                  "\nOutput: " + outcome.output + "\n");
  } else {
    writeOutput("travik extension installed.\n");
  }
  (void)dir->remove();
}

base::Status RunExtensions(const base::Context& ctx, client::Client* client, std::string projectPath) {
  if (projectPath.empty()) {
    if (client == nullptr) return base::Error("project path not provided and API client not initialized");
    auto identity = client->Me(ctx);
    if (!identity.ok()) return base::Error::wrap("failed to get project path from API", identity.error());
    projectPath = identity->ProjectPath;
  }
  if (projectPath.empty()) return base::Error("project path is empty");

  installTravikExtension(ctx);

  std::string configPath = projectPath + "/.devcontainer.json";
  struct stat st;
  if (::stat(configPath.c_str(), &st) != 0 && errno == ENOENT) {
    configPath = projectPath + "/.devcontainer/devcontainer.json";
  }
  auto text = base::readFile(configPath);
  if (!text.ok()) {
    const auto* os = text.error().as<base::OsError>();
    if (os != nullptr && os->errnum() == ENOENT) return base::Error("devcontainer configuration not found");
    return base::Error::wrap("failed to read devcontainer file", text.error());
  }
  auto recommended = recommendedExtensions(*text);
  if (!recommended.ok()) return base::Error::wrap("failed to parse devcontainer file", recommended.error());
  if (recommended->empty()) {
    writeOutput("No extensions found in devcontainer configuration.\n");
    return base::okStatus();
  }
  const std::vector<std::string> extensions = extensionList(*recommended);
  if (extensions.empty()) {
    writeOutput("No valid extensions found in recommendations.\n");
    return base::okStatus();
  }
  writeOutput("Installing " + std::to_string(extensions.size()) + " extensions in parallel...\n");

  std::counting_semaphore<kExtensionInstallSlots> slots(kExtensionInstallSlots);
  std::mutex mu;
  std::vector<base::Error> errors;  // guarded by mu, in the order recorded
  std::vector<std::thread> tasks;
  tasks.reserve(extensions.size());
  for (const std::string& id : extensions) {
    auto started = base::startThread("the install of " + id, [&, id] {
      slots.acquire();
      // The slot goes back however the install ends: the others wait for it.
      try {
        writeOutput("Installing extension: " + id + "\n");
        InstallOutcome outcome = installExtension(ctx, id);
        if (outcome.error) {
          base::Error failed = base::Error::withCause(
              "failed to install " + id + ": " + outcome.error->text() + "\nOutput: " + outcome.output,
              *outcome.error);
          std::lock_guard lock(mu);
          errors.push_back(std::move(failed));
        }
      } catch (...) {
        std::lock_guard lock(mu);
        errors.push_back(base::Error("failed to install " + id + ": " + base::currentExceptionText()));
      }
      slots.release();
    });
    if (!started.ok()) {
      std::lock_guard lock(mu);
      errors.push_back(base::Error::wrap("failed to install " + id, started.error()));
      continue;
    }
    tasks.push_back(std::move(*started));
  }
  for (std::thread& t : tasks) t.join();
  for (const base::Error& e : errors) writeProgress(e.text() + "\n");
  if (!errors.empty()) return base::Error("some extensions failed to install");
  writeOutput("All extensions installed successfully.\n");
  return base::okStatus();
}

}  // namespace travik::commands
