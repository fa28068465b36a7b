#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/ProcessRunner.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

TEST(ProcessRunnerTest, CollectsOutputAndExitStatusWithoutAShell) {
    auto result = runProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(result.launched);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.standardOutput, "out\n");
    EXPECT_EQ(result.standardError, "err\n");
    EXPECT_FALSE(result.timedOut);

    // Merged, the two streams arrive in the order the child wrote them.
    ProcessOptions merged;
    merged.mergeStandardError = true;
    auto joined = runProcess({"/bin/sh", "-c", "echo one; echo two >&2; echo three"}, merged);
    EXPECT_EQ(joined.standardOutput, "one\ntwo\nthree\n");
    EXPECT_EQ(joined.standardError, "");

    // Arguments are passed as they are: no word splitting, no expansion.
    auto literal = runProcess({"printf", "%s|", "a b", "$HOME", "*"});
    EXPECT_EQ(literal.standardOutput, "a b|$HOME|*|");
    EXPECT_TRUE(literal.succeeded());
}

TEST(ProcessRunnerTest, FeedsStandardInputAndReadsLargeOutputWhileTheChildRuns) {
    std::string input(300000, 'x');
    ProcessOptions options;
    options.standardInput = input;
    auto result = runProcess({"cat"}, options);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput.size(), input.size());

    options = {};
    options.maxOutputBytes = 1000;
    auto bounded = runProcess({"head", "-c", "5000000", "/dev/zero"}, options);
    EXPECT_TRUE(bounded.succeeded());  // read to the end, kept only the bound
    EXPECT_EQ(bounded.standardOutput.size(), 1000u);
}

TEST(ProcessRunnerTest, TimeLimitSendsTermThenKill) {
    ProcessOptions options;
    options.timeoutSeconds = 0.2;
    options.terminateGraceSeconds = 0.2;
    auto polite = runProcess({"sleep", "30"}, options);
    EXPECT_TRUE(polite.timedOut);
    EXPECT_EQ(polite.terminationSignal, SIGTERM);

    auto stubborn = runProcess({"/bin/sh", "-c", "trap '' TERM; echo ready; sleep 30"}, options);
    EXPECT_TRUE(stubborn.timedOut);
    EXPECT_EQ(stubborn.terminationSignal, SIGKILL);
    EXPECT_EQ(stubborn.standardOutput, "ready\n");
}

TEST(ProcessRunnerTest, ReportsAProgramThatCannotStart) {
    auto result = runProcess({"/nonexistent/program"});
    EXPECT_FALSE(result.launched);
    EXPECT_EQ(result.spawnError, ENOENT);
    EXPECT_FALSE(runProcess({}).launched);
}

TEST(ProcessRunnerTest, FirstExecutableSkipsMissingFoldersAndPlainFiles) {
    TemporaryDirectory folder;
    folder.write("lsof", "not executable");
    ASSERT_EQ(::chmod(folder.file("lsof").c_str(), 0644), 0);
    EXPECT_EQ(
        firstExecutable({"/nonexistent/lsof", folder.path(), folder.file("lsof"), "/bin/sh", "/bin/true"}),
        "/bin/sh");
    EXPECT_EQ(firstExecutable({"/nonexistent/lsof"}), std::nullopt);
}

TEST(ProcessRunnerTest, UsesTheGivenEnvironment) {
    ProcessOptions options;
    options.environment = std::vector<std::string>{"KAVRO_PROBE=42"};
    auto result = runProcess({"/usr/bin/env"}, options);
    EXPECT_EQ(result.standardOutput, "KAVRO_PROBE=42\n");
}

}  // namespace
}  // namespace kavro::test
