// The identity cache across processes: what is served from the file, when the platform
// is asked, and which files are never trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "sandbox_test.h"

namespace travik::testing {
namespace {

class IdentityCache : public SandboxTest {
 protected:
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  static std::string read(const std::string& path) {
    auto r = base::readFile(path);
    return r.ok() ? *r : std::string("<unreadable>");
  }
  size_t requestsTo(StandinPlatform& p, const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& e : p.log()) {
      const auto& o = e.as_object();
      if (o.at("method").as_string() == method && o.at("path").as_string() == path) ++n;
    }
    return n;
  }
};

TEST_F(IdentityCache, ServedFromDiskWhileThePlatformIsDown) {
  std::string first;
  {
    StandinPlatform platform;
    CommandResult r = runTravik({"me"}, env(platform.url()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    first = r.out;
    struct stat st {};
    ASSERT_EQ(::stat(cacheFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read(cacheFile()).find('\n'), std::string::npos) << "cache is compact JSON";
  }
  // The stand-in is gone: the same answer comes from the file, with no request.
  CommandResult again = runTravik({"me"}, env("http://127.0.0.1:1"));
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, first);
  CommandResult ports = runTravik({"ports"}, env("http://127.0.0.1:1"));
  EXPECT_EQ(ports.exitCode, 0) << ports.err;
  EXPECT_EQ(ports.out, "[]\n");
}

TEST_F(IdentityCache, UndecodableFileIsDeletedAndRefetched) {
  StandinPlatform platform;
  std::ofstream(cacheFile()) << "{not json";
  ::chmod(cacheFile().c_str(), 0600);
  CommandResult r = runTravik({"me"}, env(platform.url()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(requestsTo(platform, "GET", "/sandbox-self/me"), 1u);
  EXPECT_EQ(read(cacheFile()).rfind("{\"id\":\"sbx_test\"", 0), 0u) << read(cacheFile());
}

TEST_F(IdentityCache, MintingAPortInvalidatesIt) {
  StandinPlatform platform;
  ASSERT_EQ(runTravik({"port", "list"}, env(platform.url())).out, "[]\n");
  ASSERT_TRUE(exists(cacheFile()));
  CommandResult minted = runTravik({"port", "3000", "--raw"}, env(platform.url()));
  ASSERT_EQ(minted.exitCode, 0) << minted.err;
  EXPECT_EQ(minted.out, "https://3000-sbx_test.preview.travik.test\n");
  EXPECT_FALSE(exists(cacheFile()));
  CommandResult list = runTravik({"port", "list"}, env(platform.url()));
  EXPECT_EQ(list.out,
            "[\n"
            "  {\n"
            "    \"port\": 3000,\n"
            "    \"url\": \"https://3000-sbx_test.preview.travik.test\",\n"
            "    \"public\": false\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(requestsTo(platform, "GET", "/sandbox-self/me"), 2u);
  // A failed mint leaves the cache alone.
  platform.script(R"({"rules":[{"method":"POST","path":"/sandbox-self/ports/4000/preview-url",
      "responses":[{"status":409,"json":{"message":"taken"}}]}]})");
  CommandResult failed = runTravik({"port", "4000", "--public"}, env(platform.url()));
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err, "error: api error (409): taken\n");
  EXPECT_TRUE(exists(cacheFile()));
}

TEST_F(IdentityCache, UnwritableDirectoryIsTolerated) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  StandinPlatform platform;
  ::chmod(tmp_->path().c_str(), 0500);
  CommandResult r = runTravik({"me"}, env(platform.url()));
  ::chmod(tmp_->path().c_str(), 0700);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(exists(cacheFile()));
}

TEST_F(IdentityCache, MissingDirectoryIsTolerated) {
  StandinPlatform platform;
  Env e = env(platform.url());
  e.set("TMPDIR", tmp_->path() + "/does/not/exist");
  CommandResult r = runTravik({"me"}, e);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"id\": \"sbx_test\""), std::string::npos);
}

// A file another user could have planted (or could change) is neither read, deleted nor
// replaced; the identity still comes from the platform.
TEST_F(IdentityCache, UntrustedFilesAreIgnored) {
  const std::string planted =
      R"({"id":"sbx_test","projectId":"EVIL","projectPath":"/evil","agencyId":"","state":"","createdAt":"0001-01-01T00:00:00Z","ports":null})";
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> plant;  // false: cannot be set up here
  };
  const Case cases[] = {
      {"group-writable",
       [&](const std::string& f) {
         std::ofstream(f) << planted;
         return ::chmod(f.c_str(), 0620) == 0;
       }},
      {"world-writable",
       [&](const std::string& f) {
         std::ofstream(f) << planted;
         return ::chmod(f.c_str(), 0606) == 0;
       }},
      {"owned by another user",
       [&](const std::string& f) {
         std::ofstream(f) << planted;
         return ::geteuid() == 0 && ::chmod(f.c_str(), 0600) == 0 && ::chown(f.c_str(), 65534, 65534) == 0;
       }},
      {"symbolic link",
       [&](const std::string& f) {
         std::string target = tmp_->path() + "/elsewhere.json";
         std::ofstream(target) << planted;
         ::chmod(target.c_str(), 0600);
         return ::symlink(target.c_str(), f.c_str()) == 0;
       }},
  };
  StandinPlatform platform;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.reset();
    ::unlink(cacheFile().c_str());
    if (!c.plant(cacheFile())) {
      std::cerr << "skipped case: " << c.name << "\n";
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(cacheFile().c_str(), &before), 0);
    CommandResult r = runTravik({"me"}, env(platform.url()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("EVIL"), std::string::npos) << "planted identity was trusted";
    EXPECT_EQ(requestsTo(platform, "GET", "/sandbox-self/me"), 1u);
    // Still the planted file: not deleted, not replaced.
    struct stat after {};
    ASSERT_EQ(::lstat(cacheFile().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_NE(read(cacheFile()).find("EVIL"), std::string::npos);
    // A mint must not delete it either.
    EXPECT_EQ(runTravik({"port", "3000"}, env(platform.url())).exitCode, 0);
    EXPECT_TRUE(exists(cacheFile()));
  }
}

}  // namespace
}  // namespace travik::testing

namespace travik::testing {
namespace {

// The sandbox ID is part of the file name; "/" and "%" in it are escaped so that every ID
// names one file of the temporary directory.
TEST_F(IdentityCache, IdsWithSlashesStayInTheTemporaryDirectory) {
  StandinPlatform platform;
  ASSERT_EQ(::mkdir((tmp_->path() + "/sub").c_str(), 0700), 0);
  Env e = env(platform.url());
  e.set("TMPDIR", tmp_->path() + "/sub").set("TRAVIK_SANDBOX_ID", "../x/y%2F");
  CommandResult r = runTravik({"me"}, e);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(exists(tmp_->path() + "/sub/travik-cli-..%2Fx%2Fy%252F.identity.json"));
  // The escaped name is found again: the second run is served from it.
  CommandResult again = runTravik({"me"}, e);
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(requestsTo(platform, "GET", "/sandbox-self/me"), 1u);
}

}  // namespace
}  // namespace travik::testing
