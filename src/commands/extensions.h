// travik extensions: installs into code-server the VS Code extensions the project
// recommends in its devcontainer.json (customizations.vscode.extensions), four at a
// time, after the platform's own extension, which is downloaded from the platform's
// download server into a private temporary directory and removed again afterwards.
//
// Progress goes to standard output; warnings and the failures of single extensions to
// standard error. A failing platform extension only warns. code-server is the one on
// the search path.
//
// Settings, read on each call:
//   TRAVIK_DOWNLOAD_URL   download base URL of the platform extension
//                         (default https://downloads.travik.dev)
//
// Called from the main thread of the one-shot command; it starts its own worker threads.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"

namespace travik::commands {

inline constexpr int kExtensionInstallSlots = 4;

// `client` may be null when `projectPath` is given.
base::Status RunExtensions(const base::Context& ctx, client::Client* client, std::string projectPath);

std::string extensionDownloadBaseURL();
// Downloads the platform extension and installs it; never fails, only warns.
void installTravikExtension(const base::Context& ctx);
// GET `url` (30 s for the whole download) into `destination`.
base::Status downloadFile(const base::Context& ctx, const std::string& url, const std::string& destination);

// The identifiers in file order without empty and repeated ones.
std::vector<std::string> extensionList(const std::vector<std::string>& recommended);

}  // namespace travik::commands
