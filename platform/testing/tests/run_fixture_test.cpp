/*
 * Checks the helpers that run Python scripts and programs for tests, using real child processes.
 * The fixture tests write one small script into a temporary directory and compare its output, or
 * the text of the exception thrown when it fails; the last test calls the lower-level helpers
 * directly and looks at status and output.
 */
#include "platform/testing/run_fixture.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/temp_dir.h"

namespace ploven::test_support {
namespace {

// A script that prints its arguments one a line, or fails when the first is "fail".
std::filesystem::path echo_script(const TempDir& dir) {
  return dir.write("echo args.py",
                   "import sys\n"
                   "if sys.argv[1:2] == ['fail']:\n"
                   "    sys.stderr.write('x' * 100000 + 'the reason\\n')\n"
                   "    sys.exit(3)\n"
                   "for a in sys.argv[1:]:\n"
                   "    print(a)\n");
}

TEST(RunFixture, ArgumentsReachTheScriptAsTheyAre) {
  TempDir dir;
  // A shell parsing the command would split "a b", expand "$HOME" and "*", and lose the empty
  // string.
  const std::vector<std::string> args = {"a b", "it's", "\"q\"", "$HOME", "*", "", "; rm -rf /", "\xC3\xA9"};
  std::string expected;
  for (const std::string& arg : args) expected += arg + "\n";
  EXPECT_EQ(run_fixture(echo_script(dir), args), expected);
  EXPECT_EQ(run_fixture(echo_script(dir)), "");
}

TEST(RunFixture, AFailureNamesTheScriptAndKeepsTheEndOfItsErrors) {
  TempDir dir;
  try {
    run_fixture(echo_script(dir), {"fail", "two"});
    FAIL() << "the script's failure was not reported";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("fixture script echo args.py fail two failed (status 3):\n", 0), 0u) << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with("the reason\n"));
    // The script writes 100000 filler bytes before the reason, so staying under 10000 proves the
    // front was cut.
    EXPECT_LT(text.size(), 10000u);
  }
  EXPECT_THROW(run_fixture(dir.path() / "absent.py"), std::runtime_error);
}

TEST(RunFixture, ProgramsThatCannotStartOrDieAreFailures) {
  EXPECT_EQ(run_program("/nonexistent/program", {}).status, -1);
  EXPECT_EQ(run_program("/bin/sh", {"-c", "kill -9 $$"}).status, 128 + 9);
  EXPECT_EQ(run_program("/bin/sh", {"-c", "read line; echo \"[$line]\""}).out, "[]\n");  // standard input is empty
  EXPECT_TRUE(python_can_import("json"));
  EXPECT_FALSE(python_can_import("no_such_module_here"));
}

}  // namespace
}  // namespace ploven::test_support
