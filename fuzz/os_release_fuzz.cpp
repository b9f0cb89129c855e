// /etc/os-release as the distribution (or an image's author) wrote it, read for the ID
// that decides how code-server's dependencies are installed. The ID is taken from the
// first line that starts with "ID=": it is part of that line, holds no line break, and
// has no quotes left at either end; a file without such a line gives none.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/codeserver_install.h"
#include "fuzz_support.h"

namespace {

std::string dir;
std::string path;

void removeFile() {
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/travik-fuzz-os-release-XXXXXX";
  if (::mkdtemp(name) == nullptr) std::abort();
  dir = name;
  path = dir + "/os-release";
  ::setenv("TRAVIK_OS_RELEASE_PATH", path.c_str(), 1);
  std::atexit(removeFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using travik::fuzz::check;
  const std::string_view input = travik::fuzz::text(data, size);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr && std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0);

  const std::string id = travik::commands::linuxDistro();

  std::string_view line;  // the first line starting with "ID=", if any
  bool found = false;
  for (size_t start = 0; start <= input.size() && !found;) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    line = input.substr(start, end - start);
    found = line.starts_with("ID=");
    start = end + 1;
  }
  if (!found) {
    check(id.empty());
    return 0;
  }
  check(id.size() + 3 <= line.size());
  check(line.substr(3).find(id) != std::string_view::npos);
  check(id.find('\n') == std::string::npos);
  check(id.empty() || (id.front() != '"' && id.back() != '"'));
  return 0;
}
