// What git hands its credential helper, and the ~/.gitconfig the helper's installation
// rewrites when git itself is missing.
//
// Credential input: the attributes read do not depend on how the bytes arrive (one read,
// or reads of 1 to 8 bytes), and a read error after the last byte keeps them and reports
// the error. Every key is non-empty with no '=' and nothing is left around a key or a
// value that trimming removes; neither holds a line break or NUL.
//
// Configuration text: uninstalling only drops lines and is idempotent; installing is
// idempotent, does not depend on an earlier uninstall, and leaves the helper configured.
#include <string>
#include <vector>

#include "base/strings.h"
#include "commands/git_credential.h"
#include "fuzz_support.h"

namespace {

using namespace travik;
using fuzz::check;

commands::ParsedCredentialInput readCredential(std::string_view input, bool inPieces, bool failAtEnd) {
  std::vector<std::string_view> chunks =
      inPieces ? fuzz::pieces(input) : std::vector<std::string_view>{input};
  size_t next = 0;
  std::string_view current;
  return commands::parseCredentialInput([&](char* buffer, size_t size) -> base::Result<size_t> {
    while (current.empty() && next < chunks.size()) current = chunks[next++];
    if (current.empty()) {
      if (failAtEnd) return base::Error("read failed");
      return size_t{0};
    }
    const size_t n = std::min(size, current.size());
    std::copy_n(current.data(), n, buffer);
    current.remove_prefix(n);
    return n;
  });
}

void credentialInput(std::string_view input) {
  const commands::ParsedCredentialInput whole = readCredential(input, false, false);
  check(!whole.error);
  const commands::ParsedCredentialInput piecewise = readCredential(input, true, false);
  check(!piecewise.error && piecewise.attributes == whole.attributes);
  const commands::ParsedCredentialInput failed = readCredential(input, true, true);
  // The error is seen only when the reading gets to the end, which an empty line stops.
  if (failed.error) check(failed.error->text() == "read failed");
  check(failed.attributes == whole.attributes);

  for (const auto& [key, value] : whole.attributes) {
    check(!key.empty() && key.find('=') == std::string::npos);
    check(base::trimSpace(key) == key && base::trimSpace(value) == value);
    for (const std::string* s : {&key, &value})
      check(s->find_first_of(std::string_view("\n\0", 2)) == std::string::npos);
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

void gitconfig(std::string_view content) {
  const std::string removed = commands::rewriteGitconfigCredential(content, true);
  const std::string installed = commands::rewriteGitconfigCredential(content, false);
  check(commands::rewriteGitconfigCredential(removed, true) == removed);
  check(commands::rewriteGitconfigCredential(installed, false) == installed);
  check(commands::rewriteGitconfigCredential(removed, false) == installed);

  // The lines kept are lines of the text, in their order.
  const std::vector<std::string_view> before = lines(content);
  size_t at = 0;
  for (std::string_view line : lines(removed)) {
    while (at < before.size() && before[at] != line) ++at;
    check(at < before.size());
    ++at;
  }
  const std::string helper = "\thelper = " + std::string(commands::kTravikHelper);
  bool configured = false;
  for (std::string_view line : lines(installed)) configured = configured || line == helper;
  check(configured);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  credentialInput(input);
  gitconfig(input);
  return 0;
}
