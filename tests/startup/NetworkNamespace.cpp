#include "startup/NetworkNamespace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/ProcessRunner.h"
#include "base/Text.h"

extern char** environ;

namespace kavro::test {

namespace {

constexpr const char* parentVariable = "KAVRO_TEST_NETNS_PARENT";

std::string ownNamespace() {
    char buffer[256] = {};
    ssize_t n = ::readlink("/proc/self/ns/net", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

}  // namespace

NamespaceRole networkNamespaceRole() {
    const char* parent = std::getenv(parentVariable);
    if (!parent) return NamespaceRole::parent;
    std::string own = ownNamespace();
    if (own.empty() || own == parent) {
        ADD_FAILURE() << "expected a network namespace of its own, still in " << own;
        std::_Exit(3);  // never go on to open sockets in the host's namespace
    }
    return NamespaceRole::child;
}

std::optional<std::string> runCurrentTestInNetworkNamespace() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "cannot find the test executable";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (!startsWith(*entry, std::string(parentVariable) + "=")) environment.emplace_back(*entry);
    }
    environment.push_back(std::string(parentVariable) + "=" + ownNamespace());
    ProcessOptions options;
    options.timeoutSeconds = 120;
    options.environment = environment;
    ProcessResult result = runProcess({"unshare", "--net", "--", self, filter}, options);
    std::string output = result.standardOutput + result.standardError;
    if (!result.launched) return "network namespaces unavailable: unshare cannot be started";
    if (contains(output, "unshare failed")) return "network namespaces unavailable: " + trimmed(output);
    if (contains(output, "[  SKIPPED ]") && result.exitStatus == 0)
        return "skipped in the namespace:\n" + output;
    EXPECT_EQ(result.exitStatus, 0) << output;
    return std::nullopt;
}

bool runInNamespace(const std::vector<std::string>& arguments) {
    ProcessResult result = runProcess(arguments);
    if (result.succeeded()) return true;
    ADD_FAILURE() << join(arguments, " ") << " failed: " << result.standardError;
    return false;
}

}  // namespace kavro::test
