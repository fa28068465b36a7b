// The help kavro prints (and its manual page is made from) against what the
// program takes: every option it accepts and every environment switch its
// sources read is described there.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "base/FileSystem.h"
#include "base/Text.h"
#include "platform/ServiceManager.h"
#include "startup/CommandLine.h"
#include "startup/ProcessRole.h"

namespace kavro::test {
namespace {

// A term of the help: at the start of a line, after two spaces.
bool describes(const std::string& help, const std::string& term) {
    return contains(help, "\n  " + term + " ") || contains(help, "\n  " + term + "\n") ||
           contains(help, "\n  " + term + "=");
}

TEST(CommandLineTest, TheHelpDescribesEveryOptionAndEnvironmentSwitch) {
    const std::string help = commandLineHelp();
    std::vector<std::string> options;
    for (std::string_view option : processRoleOptions()) options.emplace_back(option);
    for (const char* option : {supervisedUIOption, platform::privilegedServiceJobOption,
                               permissionOnboardingOption, "--help", "--version"}) {
        options.emplace_back(option);
    }
    for (const std::string& option : options) {
        EXPECT_TRUE(describes(help, option)) << option;
        const auto answer = answerCommandLine({"kavro", "--session-server", option});
        EXPECT_TRUE(!answer || answer->exitStatus == 0) << option << " is refused";
    }

    // Not switches a person sets: a key of the user defaults, and what the supervisor tells its child.
    const std::set<std::string> internal = {"KAVRO_LOCAL_PEER_UUID", "KAVRO_LAUNCHED_BY_SUPERVISOR"};
    const std::regex variable("\"(KAVRO_[A-Z0-9_]+)\"");
    std::set<std::string> read;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(KAVRO_SOURCE_ROOT "/src")) {
        if (!entry.is_regular_file()) continue;
        const std::string text = readFile(entry.path().string()).value_or("");
        for (std::sregex_iterator it(text.begin(), text.end(), variable), end; it != end; ++it)
            read.insert((*it)[1]);
    }
    EXPECT_TRUE(read.count("KAVRO_HEADLESS")) << "the sources were not found";
    for (const std::string& name : read) {
        if (!internal.count(name)) EXPECT_TRUE(describes(help, name)) << name;
    }
}

}  // namespace
}  // namespace kavro::test
