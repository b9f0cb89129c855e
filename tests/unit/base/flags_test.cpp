/*
 * Checks a command-line parser by its results and by the exact text it prints. A test defines
 * flags on a FlagSet, keeps the references it gets back, parses a list of arguments, and then
 * looks at the values, the remaining arguments and the output captured through setOutput. Most
 * cases share one small set of demo flags, while the usage cases define their own. The death tests
 * cover the paths that end the process: parseOrExit and invalid flag definitions.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace travik::base {
namespace {

using Outcome = FlagSet::Outcome;

// The set most parse cases run against, and what it prints as usage.
struct DemoFlags {
  // Must stay the first member: members are initialised in the order of declaration, and the
  // references below are bound by calls on this set.
  FlagSet set{"demo"};
  bool& verbose = set.boolFlag("v", false, "Verbose output");
  bool& raw = set.boolFlag("raw", false, "Raw output");
  std::string& source = set.stringFlag("source", "", "Activity source");
  int64_t& count = set.intFlag("count", 0, "How many");
  std::string output;
  // Counts calls of the output function, so that a test can tell one combined write from several.
  int writes = 0;

  DemoFlags() {
    // The function captures this, so the object has to stay where it was built. The tests use it
    // as a local variable.
    set.setOutput([this](std::string_view text) {
      output += text;
      ++writes;
    });
  }
};

// Flags are listed by name, not in the order DemoFlags defines them. The one-letter bool flag has
// its text on the same line after a tab, the others on an indented line below. Defaults of false,
// 0 and "" are not mentioned.
const std::string kDemoUsage =
    "Usage of demo:\n"
    "  -count int\n    \tHow many\n"
    "  -raw\n    \tRaw output\n"
    "  -source string\n    \tActivity source\n"
    "  -v\tVerbose output\n";

TEST(FlagSet, ParsesFlagsUntilTheFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    bool verbose = false;
    bool raw = false;
    std::string source;
    int64_t count = 0;
    std::vector<std::string> rest;
  };
  // Parsing stops at the first argument that is not a flag: in the second case "x" ends it, so
  // "-count=1" lands in rest and count stays 0. A repeated flag keeps its last value, so "-count 7
  // --count=-0x1F" gives -31.
  const std::vector<Case> cases = {
      {{}, false, false, "", 0, {}},
      {{"-v", "--raw", "x", "-count=1"}, true, true, "", 0, {"x", "-count=1"}},
      // A bool flag never takes the next argument as its value.
      {{"-v", "false"}, true, false, "", 0, {"false"}},
      {{"-v=false", "--raw=0"}, false, false, "", 0, {}},
      {{"-v=T", "--raw=1"}, true, true, "", 0, {}},
      {{"-v", "-v=False"}, false, false, "", 0, {}},
      // Other flags take the next argument, whatever it looks like.
      {{"-source", "-x", "rest"}, false, false, "-x", 0, {"rest"}},
      {{"--source=a=b"}, false, false, "a=b", 0, {}},
      {{"-source=", "x"}, false, false, "", 0, {"x"}},
      {{"-source", "a", "--source", "b"}, false, false, "b", 0, {}},
      {{"-count", "7", "--count=-0x1F"}, false, false, "", -31, {}},
      // "--" is consumed and ends the flags; "-" is an argument.
      {{"-v", "--", "-raw"}, true, false, "", 0, {"-raw"}},
      {{"-", "-v"}, false, false, "", 0, {"-", "-v"}},
      {{"--", "--"}, false, false, "", 0, {"--"}},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no value or output carries over from the one before.
    DemoFlags flags;
    const std::string label = testing::PrintToString(c.args);
    ASSERT_EQ(flags.set.parse(c.args), Outcome::ok) << label << ": " << flags.output;
    EXPECT_EQ(flags.verbose, c.verbose) << label;
    EXPECT_EQ(flags.raw, c.raw) << label;
    EXPECT_EQ(flags.source, c.source) << label;
    EXPECT_EQ(flags.count, c.count) << label;
    EXPECT_EQ(flags.set.args(), c.rest) << label;
    EXPECT_EQ(flags.output, "") << label;
  }
}

TEST(FlagSet, ReportsHelpAndErrorsWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;  // printed before the usage
  };
  // Messages show the name with a single dash however it was typed, except for syntax errors,
  // which repeat the whole argument. "---x" is one of those because the name left after two dashes
  // starts with a dash, and "-=x" because its name is empty.
  const std::vector<Case> cases = {
      {{"-h"}, Outcome::help, ""},
      {{"--help", "-v"}, Outcome::help, ""},
      {{"-help"}, Outcome::help, ""},
      {{"-v", "--h=1"}, Outcome::help, ""},
      {{"--bogus"}, Outcome::error, "flag provided but not defined: -bogus\n"},
      {{"-bogus=1"}, Outcome::error, "flag provided but not defined: -bogus\n"},
      {{"---x"}, Outcome::error, "bad flag syntax: ---x\n"},
      {{"-=x"}, Outcome::error, "bad flag syntax: -=x\n"},
      {{"--="}, Outcome::error, "bad flag syntax: --=\n"},
      {{"--source"}, Outcome::error, "flag needs an argument: -source\n"},
      {{"-v=yes"}, Outcome::error, "invalid boolean value \"yes\" for -v: parse error\n"},
      {{"-raw="}, Outcome::error, "invalid boolean value \"\" for -raw: parse error\n"},
      {{"-count", "12a"}, Outcome::error, "invalid value \"12a\" for flag -count: parse error\n"},
      {{"-count=\t"}, Outcome::error, "invalid value \"\\t\" for flag -count: parse error\n"},
  };
  for (const Case& c : cases) {
    DemoFlags flags;
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(flags.set.parse(c.args), c.outcome) << label;
    EXPECT_EQ(flags.output, c.message + kDemoUsage) << label;
    // Message and usage must arrive together in a single call.
    EXPECT_EQ(flags.writes, 1) << label;
  }
}

TEST(FlagSet, ParsesIntegersWithBasesAndRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string text;
    int64_t want;
    std::string error;  // empty when the text is valid
  };
  // A leading 0 selects octal, so "017" is 15 and "08" has a bad digit. Underscores are accepted
  // only with a base prefix, and singly between digits or right after the prefix: "0x_1f" is 31,
  // while "1_000" and "0x1__0" fail.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"0x1f", 31, ""},
      {"0X1F", 31, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"0x_1f", 31, ""},
      {"0_17", 15, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"1_000", 0, "parse error"},
      {"0x1__0", 0, "parse error"},
      {"0x1_", 0, "parse error"},
      {"9223372036854775808", kMax, "value out of range"},
      {"-9223372036854775809", kMin, "value out of range"},
      {"0xffffffffffffffffff", kMax, "value out of range"},
      // Overflow is noticed before the bad digit that follows it.
      {"99999999999999999999x", kMax, "value out of range"},
  };
  for (const Case& c : cases) {
    DemoFlags flags;
    // Joined with "=", so the empty text and those starting with a dash reach the number parser as
    // they are.
    const Outcome outcome = flags.set.parse({"-count=" + c.text});
    EXPECT_EQ(outcome, c.error.empty() ? Outcome::ok : Outcome::error) << c.text;
    // Checked after errors too: a parse error leaves 0, while a number out of range stores the
    // nearest limit, such as kMax for 9223372036854775808.
    EXPECT_EQ(flags.count, c.want) << c.text;
    const std::string message =
        c.error.empty() ? ""
                        : "invalid value \"" + c.text + "\" for flag -count: " + c.error + "\n" + kDemoUsage;
    EXPECT_EQ(flags.output, message);
  }
}

TEST(FlagSet, WritesUsage) {
  struct Case {
    std::string setName;
    std::function<void(FlagSet&)> define;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"port",
       [](FlagSet& s) {
         s.boolFlag("raw", false, "Output only the raw URL");
         s.boolFlag("public", false, "Make the preview URL public");
       },
       {"--bogus"},
       "flag provided but not defined: -bogus\nUsage of port:\n  -public\n    \tMake the preview URL public\n"
       "  -raw\n    \tOutput only the raw URL\n"},
      {"activity",
       [](FlagSet& s) { s.stringFlag("source", "", "Activity source (ide_user, branch_change)"); },
       {"--source"},
       "flag needs an argument: -source\nUsage of activity:\n  -source string\n"
       "    \tActivity source (ide_user, branch_change)\n"},
      // Non-zero defaults are shown, strings quoted.
      {"d",
       [](FlagSet& s) {
         s.boolFlag("on", true, "Enabled");
         s.stringFlag("sep", "a\tb", "Separator");
         s.intFlag("port", 8080, "Port");
         s.intFlag("n", -1, "Count");
       },
       {"-h"},
       "Usage of d:\n  -n int\n    \tCount (default -1)\n  -on\n    \tEnabled (default true)\n"
       "  -port int\n    \tPort (default 8080)\n  -sep string\n    \tSeparator (default \"a\\tb\")\n"},
      // A back-quoted word names the argument, for bool flags too; a lone back quote does not.
      {"q",
       [](FlagSet& s) {
         // Only the first quoted word is taken as the argument's name and loses its quotes; the
         // second pair is printed unchanged.
         s.stringFlag("dir", "", "Write into `path`, then `stop`");
         s.boolFlag("q", false, "Be `quiet`");
         s.stringFlag("t", "", "It's `odd");
       },
       {"-help"},
       "Usage of q:\n  -dir path\n    \tWrite into path, then `stop`\n  -q quiet\n    \tBe quiet\n"
       "  -t string\n    \tIt's `odd\n"},
      // One-letter bools share the line; multi-line usage stays indented; no set name.
      {"",
       [](FlagSet& s) {
         // The line break inside the text is followed by the same indentation as the first line of
         // a longer flag's text.
         s.boolFlag("x", false, "First line\nsecond line");
         // An empty text still gets its own line, which then holds nothing but the indentation.
         s.intFlag("y", 0, "");
       },
       {"-h"},
       "Usage:\n  -x\tFirst line\n    \tsecond line\n  -y int\n    \t\n"},
  };
  for (const Case& c : cases) {
    FlagSet set(c.setName);
    c.define(set);
    std::string output;
    set.setOutput([&](std::string_view text) { output += text; });
    // Every case asks for help or contains an error, since a successful parse prints nothing to
    // compare.
    EXPECT_NE(set.parse(c.args), Outcome::ok) << c.setName;
    EXPECT_EQ(output, c.want) << c.setName;
    // Cuts off the error message in front, if there is one. What remains must equal usage(), so
    // the printed and the returned text cannot drift apart.
    EXPECT_EQ(set.usage(), c.want.substr(c.want.find("Usage"))) << c.setName;
  }
}

TEST(FlagSet, ValuesSurviveMovingTheSet) {
  FlagSet original("demo");
  // The references are taken before the move and read after it, so the values must keep their
  // addresses when the set moves.
  bool& verbose = original.boolFlag("v", false, "");
  std::string& name = original.stringFlag("name", "initial", "");
  FlagSet moved = std::move(original);
  ASSERT_EQ(moved.parse({"-v", "-name", "set"}), Outcome::ok);
  EXPECT_TRUE(verbose);
  EXPECT_EQ(name, "set");
  // The usage shows the default as defined, not the value parsed since.
  EXPECT_EQ(moved.defaults(), "  -name string\n    \t (default \"initial\")\n  -v\t\n");
}

TEST(FlagSetDeathTest, ParseOrExitExitsWithTheOutcome) {
  // Runs in the child process of each death test. Exit code 7 differs from the 0 for help and the
  // 2 for errors, so it shows that parseOrExit returned.
  const auto run = [](std::vector<std::string> args) {
    FlagSet set("cmd");
    set.boolFlag("v", false, "Verbose");
    parseOrExit(set, args);
    std::exit(7);  // reached only when parsing succeeded
  };
  EXPECT_EXIT(run({"-v"}), testing::ExitedWithCode(7), "");
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "^Usage of cmd:\n  -v\tVerbose\n$");
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2), "^flag provided but not defined: -x\nUsage of cmd:\n");
}

TEST(FlagSetDeathTest, DefiningANameTwiceAborts) {
  FlagSet set("demo");
  set.boolFlag("v", false, "");
  // Names are shared by flags of all types, so an int flag clashes with the bool flag defined
  // above. Each abort happens in a child process, which leaves set usable here for the next check.
  EXPECT_DEATH(set.intFlag("v", 0, ""), "demo flag redefined: v");
  EXPECT_DEATH(set.stringFlag("-v", "", ""), "flag \"-v\" begins with -");
  EXPECT_DEATH(set.boolFlag("a=b", false, ""), "flag \"a=b\" contains =");
}

}  // namespace
}  // namespace travik::base
