// Native session artifacts: the harness's own `export` and `import` commands, with the
// document checked on the way out and in, and the imported session bound to this
// sandbox's project directory.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "base/digest.h"
#include "base/files.h"
#include "base/process.h"
#include "base/quote.h"
#include "harnessruntime/opencode/adapter_internal.h"
#include "runtimepath/runtimepath.h"

namespace travik::harnessruntime::opencode {
namespace {

// Bytes of a failed command's output that its error text quotes; truncateBytes adds "..." after
// the cut, so the quoted part can be three bytes longer.
constexpr std::size_t kOutputLimit = 512;

// A missing key and a value of another type both read as empty, so callers need only one test: a
// numeric "id" is refused just like an absent one.
std::string stringOrEmpty(const boost::json::object& object, std::string_view key) {
  const boost::json::value* v = object.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// "exit status 1" for a command that ran and failed, else the error of running it.
base::Error commandFailure(const base::Result<base::RunResult>& result) {
  if (!result.ok()) return result.error();
  return base::Error(result->describe());
}

}  // namespace

// Works in two stages. Output that parses as a JSON object is asked for the three keys in order,
// and the first string found wins, even an empty one. Plain text, or an object without such a
// string, falls through to the token scan over the same bytes. An empty result leaves the choice
// of id to ImportSession.
std::string sessionIDFromOutput(std::string_view output) {
  if (auto parsed = base::json::parseStrict(output); parsed.ok() && parsed->is_object()) {
    const boost::json::object& object = parsed->get_object();
    for (const char* key : {"id", "sessionID", "sessionId"}) {
      const boost::json::value* v = object.if_contains(key);
      if (v != nullptr && v->is_string()) return std::string(v->get_string());
    }
  }
  // The first "ses_" followed by at least one of [A-Za-z0-9_-], and all of them.
  auto tokenChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  // A bare "ses_" is skipped and the search resumes one byte further on. In "ses_ ses_ab1." the
  // match at 0 has nothing after it, the one at 5 runs to the full stop, and "ses_ab1" is
  // returned.
  for (std::size_t at = output.find("ses_"); at != std::string_view::npos; at = output.find("ses_", at + 1)) {
    std::size_t end = at + 4;
    while (end < output.size() && tokenChar(output[end])) end++;
    if (end > at + 4) return std::string(output.substr(at, end - at));
  }
  return "";
}

// Export and import call this before anything else, because both then dereference the harness's
// policy pointer without a null test: success here has to imply that a policy exists.
base::Status Adapter::requireNativeArtifacts(const base::Context& ctx, const std::string& operation) {
  if (nativeArtifactSupported(Version(ctx))) return base::okStatus();
  return makeUnsupportedOperationError(harnessName, operation);
}

// Shared by both directions. Export uses only the verdict and keeps the original bytes, while
// import also takes the parsed document so that it can change the directory without parsing again.
base::Result<Adapter::ValidatedArtifact> Adapter::validateNativeArtifact(
    std::string_view content, const std::string& expectedID) const {
  auto parsed = base::json::parseStrict(content);
  if (!parsed.ok()) return base::Error::wrap("invalid export JSON", parsed.error());
  if (!parsed->is_object()) {
    return base::Error::wrap(
        "invalid export JSON",
        base::Error("json: cannot unmarshal " + std::string(base::json::typeWord(*parsed)) +
                    " into value of type map[string]interface {}"));
  }
  // The object is moved out of the parse result, not copied, as exports can be very large. `info`
  // and `directory` below point into this document, so it must stay unmodified while the checks
  // run.
  ValidatedArtifact validated{std::move(parsed->get_object())};
  const boost::json::value* infoValue = validated.document.if_contains("info");
  if (infoValue == nullptr || !infoValue->is_object()) return base::Error("export JSON missing info object");
  const boost::json::object& info = infoValue->get_object();
  const std::string id = stringOrEmpty(info, "id");
  // An empty expectedID accepts whatever id the document has, but the document must have one.
  // Expecting "ses_a", an id of "ses_b" fails; expecting "", "ses_b" passes and "" still fails.
  if (id.empty() || (!expectedID.empty() && id != expectedID)) {
    return base::errorf("export info.id mismatch: expected %s, got %s", base::quote(expectedID).c_str(),
                        base::quote(id).c_str());
  }
  // The version that wrote the document is held to the same test as the installed one, so a recent
  // harness does not make up for an unsupported producer.
  const std::string producer = stringOrEmpty(info, "version");
  if (!nativeArtifactSupported(producer)) {
    return base::errorf("export info.version %s is unsupported for %s", base::quote(producer).c_str(),
                        harnessName.c_str());
  }
  const boost::json::value* directory = info.if_contains("directory");
  if (directory == nullptr || !directory->is_string() || !directory->get_string().starts_with("/")) {
    return base::Error("export info.directory must be an absolute path");
  }
  return validated;
}

base::Result<SessionArtifact> Adapter::ExportSession(const base::Context& ctx, const SessionRef& ref) {
  TRAVIK_TRY(requireNativeArtifacts(ctx, "session export"));
  base::SpawnOptions options;
  options.argv = {lookupBinary(harnessName), "export", ref.ID};
  options.stdinSpec = base::StdioSpec::devNull();
  // A long session's export runs to tens of megabytes: bound it well above the default
  // cap on captured output, which is for command chatter.
  constexpr std::size_t kExportLimit = std::size_t{256} << 20;
  auto result = base::run(ctx, options, {}, kExportLimit);
  // Two failures meet here: the command could not be run, which leaves no output to quote, or it
  // ran and exited unsuccessfully, when its stderr is added to the text.
  if (!result.ok() || !result->success()) {
    const std::string stderrText = result.ok() ? result->err : std::string();
    return base::Error::withCause(harnessName + " export: " + commandFailure(result).text() + ": " +
                                      truncateBytes(stderrText, kOutputLimit),
                                  commandFailure(result));
  }
  // Checked while the output is still in place; only a document that passes is moved into the
  // artifact, byte for byte as the harness printed it.
  if (auto valid = validateNativeArtifact(result->out, ref.ID); !valid.ok()) {
    return base::Error::wrap(harnessName + " export", valid.error());
  }
  const NativeArtifactPolicy& policy = *nativeArtifactPolicyFor(harnessName);
  SessionArtifact artifact;
  artifact.Kind = policy.kind;
  artifact.HarnessSessionID = ref.ID;
  artifact.Content = std::move(result->out);
  // The installed version, not the document's info.version. ImportSession later treats it as the
  // minimum for the destination.
  artifact.HarnessVersion = Version(ctx);
  artifact.FormatVersion = policy.formatVersion;
  artifact.Restorable = true;
  return artifact;
}

// Metadata is checked first, then the document, and only then is anything written or run. Empty
// metadata fields skip their own check; empty content is an error.
base::Result<SessionRef> Adapter::ImportSession(const base::Context& ctx, const SessionArtifact& artifact) {
  TRAVIK_TRY(requireNativeArtifacts(ctx, "session import"));
  const NativeArtifactPolicy& policy = *nativeArtifactPolicyFor(harnessName);
  if (artifact.Content.empty()) return base::Error("session import: empty artifact");
  // The hash covers the content as received, so it has to be compared before rebinding, which
  // serializes the document anew.
  if (!artifact.ContentHash.empty() && base::sha256Hex(artifact.Content) != artifact.ContentHash) {
    return base::Error("session import content hash mismatch");
  }
  if (!artifact.Kind.empty() && artifact.Kind != policy.kind) {
    return base::errorf("%s import artifact kind mismatch: expected %s, got %s", harnessName.c_str(),
                        base::quote(policy.kind).c_str(), base::quote(artifact.Kind).c_str());
  }
  if (!artifact.FormatVersion.empty() && artifact.FormatVersion != policy.formatVersion) {
    return base::errorf("%s import artifact format mismatch: expected %s, got %s", harnessName.c_str(),
                        base::quote(policy.formatVersion).c_str(),
                        base::quote(artifact.FormatVersion).c_str());
  }
  // The destination must be at least as new as the producer. The comparison is numeric: for an
  // artifact from 1.9.0, an installed 1.10.0 is accepted and 1.8.5 refused. A version that does
  // not parse is refused too.
  if (!artifact.HarnessVersion.empty()) {
    const std::string installed = Version(ctx);
    if (!semanticVersionAtLeast(installed, artifact.HarnessVersion)) {
      return base::errorf("%s import requires harness version >= artifact producer %s, installed %s",
                          harnessName.c_str(), artifact.HarnessVersion.c_str(), installed.c_str());
    }
  }
  auto valid = validateNativeArtifact(artifact.Content, artifact.HarnessSessionID);
  if (!valid.ok()) return base::Error::wrap(harnessName + " import", valid.error());

  std::string document;
  // Rebinding replaces info.directory alone; other paths in the document stay as exported. Without
  // rebinding, the original bytes are passed on untouched.
  if (policy.importDirectories == importDirectoriesRebind) {
    if (projectPath.empty())
      return base::Error(harnessName + " import: destination workspace is unavailable");
    // get_object needs no test here, since validation has already established that "info" is an
    // object.
    valid->document["info"].get_object()["directory"] = projectPath;
    base::json::Writer w;
    w.value(valid->document);
    if (auto s = w.status(); !s.ok())
      return base::Error::wrap(harnessName + " import: encode rebound artifact", s.error());
    document = w.take();
  } else {
    document = artifact.Content;
  }

  // The working copy lives in a private directory that is removed on every way out.
  auto dir = base::TempDir::create("travik-" + harnessName + "-import-");
  if (!dir.ok()) return base::Error::wrap("session import temp dir", dir.error());
  // Done before the document is written, so that group and others are shut out of the directory by
  // the time it holds the session.
  if (::chmod(dir->path().c_str(), 0700) != 0) return base::osError("chmod", dir->path(), errno);
  const std::string file = dir->path() + "/session.json";
  if (auto written = base::writeFileAtomic(file, document, 0600); !written.ok()) {
    return base::Error::wrap("write session import", written.error());
  }

  base::SpawnOptions options;
  options.argv = {lookupBinary(harnessName), "import", file};
  options.cwd = projectPath;
  options.stdinSpec = base::StdioSpec::devNull();
  // Both streams end up in `out`, so the session id is found on either and a failure quotes both.
  // Extra lines mixed into JSON make it unparsable, and the token scan then takes over.
  options.stderrSpec = base::StdioSpec::sameAsStdout();
  auto result = base::run(ctx, options);
  if (!result.ok() || !result->success()) {
    const std::string output = result.ok() ? result->out : std::string();
    return base::Error::withCause(harnessName + " import: " + commandFailure(result).text() + ": " +
                                      truncateBytes(output, kOutputLimit),
                                  commandFailure(result));
  }
  std::string newID = sessionIDFromOutput(result->out);
  // An import that prints no recognizable id is taken to have kept the artifact's; the identity
  // check below then passes by construction. Only when neither id is known does the import fail.
  if (newID.empty()) newID = artifact.HarnessSessionID;
  if (newID.empty()) return base::Error(harnessName + " import did not report a session id");
  if (!artifact.HarnessSessionID.empty() && newID != artifact.HarnessSessionID) {
    return base::errorf("%s import identity mismatch: expected %s, got %s", harnessName.c_str(),
                        base::quote(artifact.HarnessSessionID).c_str(), base::quote(newID).c_str());
  }
  // A successful command does not prove that the directory was adopted, so the server is asked
  // where the session lives. Without a server URL there is nobody to ask and the check is skipped.
  // Both paths are cleaned first, so that mere differences in spelling do not count.
  if (policy.importDirectories == importDirectoriesRebind && !serverURL.empty()) {
    TRAVIK_TRY_ASSIGN(FetchedSession fetched, fetchSession(ctx, newID));
    if (runtimepath::cleanPath(fetched.directory) != runtimepath::cleanPath(projectPath)) {
      return base::errorf("%s import workspace mismatch: expected %s, got %s", harnessName.c_str(),
                          base::quote(projectPath).c_str(), base::quote(fetched.directory).c_str());
    }
  }
  return SessionRef{newID, {}};
}

}  // namespace travik::harnessruntime::opencode
