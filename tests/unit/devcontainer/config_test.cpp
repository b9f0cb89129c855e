/*
 * Runs LoadConfig on devcontainer files in temporary directories and compares the tasks and ports
 * it returns, or the full chain of error texts, with the expected ones. The table tests create a
 * fresh Project for each case, put the files in place and then load by directory path, so nothing
 * carries over between cases. The first two tables vary the document at one fixed location. The
 * later tests vary where the file is and whether it can be read.
 */
#include "devcontainer/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/files.h"

namespace travik::devcontainer {
namespace {

namespace fs = std::filesystem;

// A project directory for one case. It has to stay in scope until LoadConfig has finished with
// path().
class Project {
 public:
  Project() {
    auto dir = base::TempDir::create("travik-devcontainer-");
    // A non-fatal check, because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(dir.ok()) << dir.error().text();
    dir_ = std::move(*dir);
  }
  const std::string& path() const { return dir_.path(); }

  // Const because the location tables pass the project to their prepare functions by const
  // reference; the call changes the disk, not the object.
  void write(const std::string& relative, const std::string& content) const {
    const fs::path file = fs::path(path()) / relative;
    // Needed for files in .devcontainer/, which does not exist yet. For a file directly in the
    // project it changes nothing.
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the load that follows.
    std::ofstream(file, std::ios::binary) << content;
  }

 private:
  base::TempDir dir_;
};

// The default of false matches what the tables expect for update-content and post-create tasks.
// Post-start cases have to pass the flag, since those tasks wait unless a customization says
// otherwise.
Task task(std::string name, std::vector<std::string> args, bool wait = false) {
  return Task{std::move(name), std::move(args), wait};
}

// The vector expected for a command given as one string: the text goes to the shell as a single
// argument and is not split into words.
std::vector<std::string> sh(std::string command) { return {"sh", "-c", std::move(command)}; }

// The texts of an error and of every cause below it.
std::vector<std::string> chain(const base::Error& err) {
  // Runs from the outermost error to the root cause. For a bad task member that makes three texts:
  // one with the lifecycle key and the task, one with the task only, and the bare reason.
  std::vector<std::string> out;
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) out.push_back(e->text());
  return out;
}

// The JSON type decides how a command runs. A string goes through a shell, an array is used as the
// argument vector, and an object gives one task per member. Strings and arrays at the top level
// take a default task name such as post-create-default.
TEST(LoadConfig, AcceptedShapes) {
  struct Case {
    const char* name;
    std::string document;
    // Filled by position: update-content tasks, post-create tasks, post-start tasks, then ports.
    // {{}, {task(...)}, {}, {}} therefore expects a single post-create task.
    Config want;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"null document", "null", {}},
      {"unknown keys ignored",
       R"({"name":"x","image":"debian","customizations":{"vscode":{"extensions":["a"]}}})",
       {}},
      {"string is a shell command",
       R"({"postCreateCommand":"npm ci && npm test"})",
       {{}, {task("post-create-default", sh("npm ci && npm test"))}, {}, {}}},
      {"empty string still runs",
       R"({"postCreateCommand":""})",
       {{}, {task("post-create-default", sh(""))}, {}, {}}},
      {"array is the vector without a shell",
       R"({"updateContentCommand":["make","all"]})",
       {{task("update-content-default", {"make", "all"})}, {}, {}, {}}},
      {"empty array and null give no task",
       R"({"updateContentCommand":[],"postCreateCommand":null,"postStartCommand":{}})",
       {}},
      {"object keeps file order, post-start tasks wait by default",
       R"({"postStartCommand":{"web":"npm start","worker":["node","w.js"],"api":"go run ."}})",
       {{},
        {},
        {task("web", sh("npm start"), true), task("worker", {"node", "w.js"}, true),
         task("api", sh("go run ."), true)},
        {}}},
      {"duplicate keys give duplicate tasks in order",
       R"({"updateContentCommand":{"b":"one","a":"two","b":["three"]}})",
       {{task("b", sh("one")), task("a", sh("two")), task("b", {"three"})}, {}, {}, {}}},
      {"object member may be an empty vector",
       R"({"postCreateCommand":{"noop":[]}})",
       {{}, {task("noop", {})}, {}, {}}},
      {"strings are decoded",
       R"({"postCreateCommand":{"caf\u00e9":"echo \"\u00e9\"\n"}})",
       {{}, {task("caf\u00e9", sh("echo \"\u00e9\"\n"))}, {}, {}}},
      {"customization turns one task's wait off; empty, null and unknown entries change nothing",
       R"({"postStartCommand":{"web":"a","worker":"b","db":"c"},
           "customizations":{"travik":{"postStartCommand":{"worker":{"waitForPostCreate":false},"web":{},
                                                           "db":null,"ghost":{"waitForPostCreate":false}}}}})",
       {{}, {}, {task("web", sh("a"), true), task("worker", sh("b"), false), task("db", sh("c"), true)}, {}}},
      {"customization applies to the default name and to every duplicate",
       R"({"postStartCommand":"serve","customizations":{"travik":{"postStartCommand":{"post-start-default":{"waitForPostCreate":false}}}}})",
       {{}, {}, {task("post-start-default", sh("serve"), false)}, {}}},
      {"duplicate task names share the entry",
       R"({"postStartCommand":{"w":"a","w":"b"},"customizations":{"travik":{"postStartCommand":{"w":{"waitForPostCreate":false}}}}})",
       {{}, {}, {task("w", sh("a"), false), task("w", sh("b"), false)}, {}}},
      {"document and customization keys match regardless of case; task names do not",
       R"({"POSTSTARTCOMMAND":{"web":"a","Web":"b"},
           "Customizations":{"TRAVIK":{"poststartcommand":{"web":{"WaitForPostCreate":false}}}}})",
       {{}, {}, {task("web", sh("a"), false), task("Web", sh("b"), true)}, {}}},
      {"an exact key wins over a case-insensitive one",
       R"({"postcreatecommand":"folded","postCreateCommand":"exact","POSTCREATECOMMAND":"folded too"})",
       {{}, {task("post-create-default", sh("exact"))}, {}, {}}},
      {"a repeated document key counts with its last value",
       R"({"postCreateCommand":"first","postCreateCommand":{"x":"last"}})",
       {{}, {task("x", sh("last"))}, {}, {}}},
      {"forwardPorts: integers, host:port and numeric strings, in order, duplicates kept",
       R"({"forwardPorts":[3000,"db:5432","8080",3000,"::1:65535",1]})",
       {{}, {}, {}, {3000, 5432, 8080, 3000, 65535, 1}}},
      {"forwardPorts null", R"({"forwardPorts":null})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project project;
    project.write(".devcontainer.json", c.document);
    auto got = LoadConfig(project.path());
    ASSERT_TRUE(got.ok()) << got.error().text();
    // Repeated members of a command object are kept, not merged: "b", "a", "b" gives three tasks
    // in file order, the last with the vector {"three"} because that member is an array.
    EXPECT_EQ(got->UpdateContentCommand, c.want.UpdateContentCommand);
    // Repeats of the document's own keys are resolved to one value. Among spellings that differ in
    // case, the exact one wins wherever it stands, so "exact" beats "folded too" after it. With
    // identical spelling the last one wins, even when its type differs.
    EXPECT_EQ(got->PostCreateCommand, c.want.PostCreateCommand);
    // Also covers the wait flag. With tasks web, worker and db, an entry that sets
    // waitForPostCreate to false changes worker only; {} for web and null for db leave true in
    // place, and the entry for ghost creates no task. Entries are matched by exact task name, so
    // "web" does not affect "Web", but it reaches every task that shares the name.
    EXPECT_EQ(got->PostStartCommand, c.want.PostStartCommand);
    // In a string, the port is what follows the last colon, or the whole string if there is none:
    // "db:5432" gives 5432 and "::1:65535" gives 65535. The second 3000 stays, since duplicates
    // are not removed.
    EXPECT_EQ(got->ForwardPorts, c.want.ForwardPorts);
  }
}

// Problems are found in stages, and only the first is reported. Syntax errors and wrong types in
// the surrounding structure fail the parse as a whole. Then come the commands in the order update,
// create, start, whatever their order in the file, and the ports last.
TEST(LoadConfig, ErrorsAndTheirChains) {
  const std::string syntax = "failed to parse devcontainer.json";
  struct Case {
    const char* name;
    std::string document;
    // Wrapping adds a prefix at each level, so each text ends with the one after it. Listing all
    // of them checks where each prefix is added, which the outermost text alone would not show.
    std::vector<std::string> chain;  // the error's text, then each cause's
  };
  // Ports fail in three ways. A number not written as an integer, or one too large such as
  // 18446744073709551616, which is 2 to the power of 64, is "expected integer or string". A string
  // whose port part is not a number fails to parse, as with "db:", where nothing follows the
  // colon. An integer outside 1 to 65535 is out of range; null counts as 0 and so lands here. The
  // index in the prefix starts at 0, so 65536 after 80 is forwardPorts[1].
  const Case cases[] = {
      {"object member that is a number",
       R"({"postStartCommand":{"web":"ok","api":5}})",
       {R"(postStartCommand: task "api": value must be a string or array, got "5")",
        R"(task "api": value must be a string or array, got "5")",
        R"(value must be a string or array, got "5")"}},
      {"object member that is an object is quoted as written",
       R"({"postCreateCommand":{"x":{"a": [1,
 2]}}})",
       {R"(postCreateCommand: task "x": value must be a string or array, got "{\"a\": [1,\n 2]}")",
        R"(task "x": value must be a string or array, got "{\"a\": [1,\n 2]}")",
        R"(value must be a string or array, got "{\"a\": [1,\n 2]}")"}},
      {"object member null",
       R"({"postCreateCommand":{"x":null}})",
       {R"(postCreateCommand: task "x": value must be a string or array, got "null")",
        R"(task "x": value must be a string or array, got "null")",
        R"(value must be a string or array, got "null")"}},
      {"boolean command",
       R"({"postCreateCommand":true})",
       {"postCreateCommand: unexpected lifecycle command format (must be string, array, or object)",
        "unexpected lifecycle command format (must be string, array, or object)"}},
      {"number command",
       R"({"updateContentCommand":42})",
       {"updateContentCommand: unexpected lifecycle command format (must be string, array, or object)",
        "unexpected lifecycle command format (must be string, array, or object)"}},
      {"array with a number",
       R"({"updateContentCommand":["echo",1]})",
       {"updateContentCommand: expected string array: json: cannot unmarshal number into value of type "
        "string",
        "expected string array: json: cannot unmarshal number into value of type string",
        "json: cannot unmarshal number into value of type string"}},
      {"object member array with an object",
       R"({"postStartCommand":{"w":["a",{}]}})",
       {R"(postStartCommand: task "w": expected string array: json: cannot unmarshal object into value of type string)",
        R"(task "w": expected string array: json: cannot unmarshal object into value of type string)",
        "expected string array: json: cannot unmarshal object into value of type string",
        "json: cannot unmarshal object into value of type string"}},
      {"the first failing key is reported, in the order update, create, start",
       R"({"postStartCommand":1,"postCreateCommand":2,"updateContentCommand":3})",
       {"updateContentCommand: unexpected lifecycle command format (must be string, array, or object)",
        "unexpected lifecycle command format (must be string, array, or object)"}},
      {"port zero",
       R"({"forwardPorts":[0]})",
       {"forwardPorts[0]: port 0 out of range", "port 0 out of range"}},
      {"port above the range",
       R"({"forwardPorts":[80,65536]})",
       {"forwardPorts[1]: port 65536 out of range", "port 65536 out of range"}},
      {"negative port string",
       R"({"forwardPorts":["-1"]})",
       {"forwardPorts[0]: port -1 out of range", "port -1 out of range"}},
      {"null port",
       R"({"forwardPorts":[3000,null]})",
       {"forwardPorts[1]: port 0 out of range", "port 0 out of range"}},
      {"fraction",
       R"({"forwardPorts":[3000.5]})",
       {"forwardPorts[0]: expected integer or string, got 3000.5", "expected integer or string, got 3000.5"}},
      {"exponent",
       R"({"forwardPorts":[1e3]})",
       {"forwardPorts[0]: expected integer or string, got 1e3", "expected integer or string, got 1e3"}},
      {"boolean port",
       R"({"forwardPorts":[true]})",
       {"forwardPorts[0]: expected integer or string, got true", "expected integer or string, got true"}},
      {"integer beyond 64 bits",
       R"({"forwardPorts":[18446744073709551616]})",
       {"forwardPorts[0]: expected integer or string, got 18446744073709551616",
        "expected integer or string, got 18446744073709551616"}},
      {"string without a number",
       R"({"forwardPorts":["db:http"]})",
       {R"(forwardPorts[0]: cannot parse port from "db:http": parsing "http": invalid syntax)",
        R"(cannot parse port from "db:http": parsing "http": invalid syntax)",
        R"(parsing "http": invalid syntax)"}},
      {"string ending in a colon",
       R"({"forwardPorts":["db:"]})",
       {R"(forwardPorts[0]: cannot parse port from "db:": parsing "": invalid syntax)",
        R"(cannot parse port from "db:": parsing "": invalid syntax)", R"(parsing "": invalid syntax)"}},
      {"string beyond 64 bits",
       R"({"forwardPorts":["99999999999999999999"]})",
       {R"(forwardPorts[0]: cannot parse port from "99999999999999999999": parsing "99999999999999999999": value out of range)",
        R"(cannot parse port from "99999999999999999999": parsing "99999999999999999999": value out of range)",
        R"(parsing "99999999999999999999": value out of range)"}},
      {"lifecycle errors come before port errors",
       R"({"forwardPorts":[0],"postStartCommand":false})",
       {"postStartCommand: unexpected lifecycle command format (must be string, array, or object)",
        "unexpected lifecycle command format (must be string, array, or object)"}},
      {"line comment",
       "{\n  // setup\n  \"postCreateCommand\": \"x\"\n}",
       {syntax + ": invalid character '/' looking for beginning of object key string",
        "invalid character '/' looking for beginning of object key string"}},
      {"trailing comma",
       R"({"postCreateCommand":"x",})",
       {syntax + ": invalid character '}' looking for beginning of object key string",
        "invalid character '}' looking for beginning of object key string"}},
      {"white space only",
       " \n",
       {syntax + ": unexpected end of JSON input", "unexpected end of JSON input"}},
      {"truncated",
       R"({"postCreateCommand":{"a":"x")",
       {syntax + ": unexpected end of JSON input", "unexpected end of JSON input"}},
      {"second document",
       R"({} {})",
       {syntax + ": invalid character '{' after top-level value",
        "invalid character '{' after top-level value"}},
      {"document that is an array",
       R"([1])",
       {syntax + ": json: cannot unmarshal array into value of type object",
        "json: cannot unmarshal array into value of type object"}},
      {"forwardPorts that is not an array",
       R"({"forwardPorts":"3000"})",
       {syntax + ": json: cannot unmarshal string into field forwardPorts of type array",
        "json: cannot unmarshal string into field forwardPorts of type array"}},
      {"customization entry that is not an object",
       R"({"postStartCommand":"x","customizations":{"travik":{"postStartCommand":{"web":true}}}})",
       {syntax +
            R"(: json: cannot unmarshal bool into field customizations.travik.postStartCommand["web"] of type object)",
        R"(json: cannot unmarshal bool into field customizations.travik.postStartCommand["web"] of type object)"}},
      {"waitForPostCreate that is not a boolean",
       R"({"customizations":{"travik":{"postStartCommand":{"web":{"waitForPostCreate":"no"}}}}})",
       {syntax +
            R"(: json: cannot unmarshal string into field customizations.travik.postStartCommand["web"].waitForPostCreate of type bool)",
        R"(json: cannot unmarshal string into field customizations.travik.postStartCommand["web"].waitForPostCreate of type bool)"}},
      {"travik customization that is not an object",
       R"({"customizations":{"travik":[]}})",
       {syntax + ": json: cannot unmarshal array into field customizations.travik of type object",
        "json: cannot unmarshal array into field customizations.travik of type object"}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, because the loop reports the same source line for all
    // of them.
    SCOPED_TRACE(c.name);
    Project project;
    project.write(".devcontainer.json", c.document);
    auto got = LoadConfig(project.path());
    ASSERT_FALSE(got.ok());
    // Compares the whole vector, so a missing or an extra level in the chain fails as well as a
    // wrong text.
    EXPECT_EQ(chain(got.error()), c.chain);
  }
}

// The file directly in the project is tried first and the one in the folder second. The search
// moves on only when the first is missing; its content plays no part in the choice. With neither
// file, loading succeeds with no tasks.
TEST(LoadConfig, FileLocations) {
  const std::string rootDoc = R"({"postCreateCommand":"root"})";
  const std::string nestedDoc = R"({"postCreateCommand":"nested"})";
  struct Case {
    const char* name;
    // Puts the files in place. It runs inside the loop because each case's directory does not
    // exist until then.
    std::function<void(const Project&)> prepare;
    std::string wantCommand;  // "" = no task
  };
  // The lambdas hold references to the two documents above, which outlive the table.
  const Case cases[] = {
      {"no file", [](const Project&) {}, ""},
      {"root file", [&](const Project& p) { p.write(".devcontainer.json", rootDoc); }, "root"},
      {"folder file", [&](const Project& p) { p.write(".devcontainer/devcontainer.json", nestedDoc); },
       "nested"},
      {"root file wins over the folder",
       [&](const Project& p) {
         p.write(".devcontainer.json", rootDoc);
         p.write(".devcontainer/devcontainer.json", nestedDoc);
       },
       "root"},
      {"an empty root file still wins",
       [&](const Project& p) {
         // An empty file is a valid configuration without tasks, so the search ends here and the
         // nested command must not appear.
         p.write(".devcontainer.json", "");
         p.write(".devcontainer/devcontainer.json", nestedDoc);
       },
       ""},
      {"a dangling link is a missing file",
       [&](const Project& p) {
         // The link itself exists, but opening it fails because the target does not. That counts
         // as missing, so the folder's file is used.
         fs::create_symlink("nowhere.json", fs::path(p.path()) / ".devcontainer.json");
         p.write(".devcontainer/devcontainer.json", nestedDoc);
       },
       "nested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project project;
    c.prepare(project);
    auto got = LoadConfig(project.path());
    ASSERT_TRUE(got.ok()) << got.error().text();
    if (c.wantCommand.empty()) {
      EXPECT_TRUE(got->PostCreateCommand.empty());
    } else {
      // The two documents differ only in their command, so the command shows which file was read.
      EXPECT_EQ(got->PostCreateCommand, std::vector<Task>{task("post-create-default", sh(c.wantCommand))});
    }
  }
}

// The counterpart of the missing file: when the first location exists but cannot be read, the
// error is returned and the second location is not tried.
TEST(LoadConfig, UnreadableFileStopsTheSearch) {
  struct Case {
    const char* name;
    std::function<void(const Project&)> prepare;
    // Holds {} where the path belongs, because the temporary directory's name is known only at run
    // time.
    std::string cause;  // after "<path>: "
  };
  // The two cases fail at different steps. A directory can be opened but not read, so its text
  // begins with "read"; a link to itself already fails to open.
  const Case cases[] = {
      {"a directory",
       [](const Project& p) { fs::create_directory(fs::path(p.path()) / ".devcontainer.json"); },
       "read {}: is a directory"},
      {"a link to itself",
       [](const Project& p) {
         // The target is relative to the link's own directory, so the link leads back to itself
         // and resolving it never ends.
         fs::create_symlink(".devcontainer.json", fs::path(p.path()) / ".devcontainer.json");
       },
       "open {}: too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project project;
    c.prepare(project);
    // A readable file in the second place must not be used instead.
    project.write(".devcontainer/devcontainer.json", R"({"postCreateCommand":"x"})");
    const std::string path = project.path() + "/.devcontainer.json";
    // A copy, since the table is const and the placeholder is replaced in place.
    std::string cause = c.cause;
    cause.replace(cause.find("{}"), 2, path);
    auto got = LoadConfig(project.path());
    ASSERT_FALSE(got.ok());
    // Two levels: the outer text adds "failed to read" and the path, and the cause names the path
    // again with the failing operation.
    EXPECT_EQ(chain(got.error()), (std::vector<std::string>{"failed to read " + path + ": " + cause, cause}));
  }
}

// The same rule for the second location: the first is missing, so the search reaches the folder's
// file, and its error is returned instead of an empty configuration.
TEST(LoadConfig, FileWithoutReadPermission) {
  // Permission bits do not stop root, so the load would succeed and the test would have nothing to
  // check.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  Project project;
  // The content is a valid document, so the missing permission is the only possible reason for the
  // failure.
  project.write(".devcontainer/devcontainer.json", "{}");
  const std::string path = project.path() + "/.devcontainer/devcontainer.json";
  // Mode 0 takes read access from the owner too, which is the user running the test.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto got = LoadConfig(project.path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "failed to read " + path + ": open " + path + ": permission denied");
}

}  // namespace
}  // namespace travik::devcontainer
