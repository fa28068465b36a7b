#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/ProcessRunner.h"
#include "base/UniqueFd.h"
#include "startup/ServicePorts.h"
#include "startup/StartupFixture.h"
#include "support/net/NetworkNamespace.h"

namespace kavro::test {
namespace {

using Ports = std::vector<uint16_t>;

TEST(ServicePortRelease, WaitOnVirtualTime) {
    struct Case {
        const char* name;
        int required;
        double timeout;
        double interval;
        std::vector<Ports> probes;  // the last one repeats
        ServicePortReleaseResult expected;
        size_t probeCount;
    };
    const Case cases[] = {
        {"all free", 3, 1.5, 0.1, {{}}, {true, {}, 200, false}, 3},
        {"busy resets the count", 3, 1.5, 0.1, {{5000}, {}, {5000}, {}}, {true, {}, 500, false}, 6},
        {"interval raised to 0.02 s", 3, 1.5, 0, {{}}, {true, {}, 40, false}, 3},
        {"at least one free probe", 0, 1.5, 0.1, {{}}, {true, {}, 0, false}, 1},
        {"no time at all", 3, 0, 0.1, {{}}, {false, {5000, 5002, 5003}, 0, true}, 0},
        {"free only at the end", 3, 0.3, 0.1, {{5002}, {5002}, {}}, {true, {}, 300, true}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto executor = std::make_shared<ManualExecutor>();
        size_t probes = 0;
        std::optional<ServicePortReleaseResult> result;
        waitForServicePortRelease(
            c.required, c.timeout, c.interval, [&](const ServicePortReleaseResult& r) { result = r; },
            executor, [&] { return c.probes[std::min(probes++, c.probes.size() - 1)]; });
        EXPECT_FALSE(result);  // asynchronous: nothing before the executor runs
        executor->advance(10);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->released, c.expected.released);
        EXPECT_EQ(result->occupiedPorts, c.expected.occupiedPorts);
        EXPECT_EQ(result->timedOut, c.expected.timedOut);
        // Virtual time adds up in binary fractions; truncation may cost a millisecond.
        EXPECT_NEAR(result->elapsedMilliseconds, c.expected.elapsedMilliseconds, 1);
        EXPECT_EQ(probes, c.probeCount);
    }
}

TEST(ServicePortRelease, HeldPortTimesOut) {
    auto executor = std::make_shared<ManualExecutor>();
    std::optional<ServicePortReleaseResult> result;
    waitForServicePortRelease(
        3, 1.5, 0.1, [&](const ServicePortReleaseResult& r) { result = r; }, executor,
        [] { return Ports{5003}; });
    executor->advance(1.45);
    EXPECT_FALSE(result);
    executor->advance(1.0);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->released);
    EXPECT_TRUE(result->timedOut);
    EXPECT_EQ(result->occupiedPorts, Ports{5003});
    EXPECT_GE(result->elapsedMilliseconds, 1500);
    EXPECT_LE(result->elapsedMilliseconds, 1600);
}

TEST(PortOwnerDiagnostic, WithoutOrWithABrokenTool) {
    LogCapture log;
    TemporaryDirectory folder;
    portOwnerDiagnostic("desktop-nonblocking-handoff", {folder.file("missing-lsof"), folder.path()});
    folder.write("fake-lsof", "not a program");
    ASSERT_EQ(::chmod(folder.file("fake-lsof").c_str(), 0755), 0);
    portOwnerDiagnostic("loginwindow-release-timeout", {folder.file("fake-lsof")});
    EXPECT_EQ(log.messages("STARTUP][PORTS", "WARN"),
              (std::vector<std::string>{
                  "owner diagnostic unavailable reason=desktop-nonblocking-handoff tool=lsof-missing",
                  "owner diagnostic failed reason=loginwindow-release-timeout error=Exec format error"}));
}

UniqueFd listenOn(const char* address, uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address << ":" << port;
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
}

std::vector<std::string> linkAddressTexts() {
    std::vector<std::string> out;
    for (uint32_t address : linkIPv4Addresses()) {
        char text[INET_ADDRSTRLEN] = {};
        in_addr a{address};
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        out.emplace_back(text);
    }
    return out;
}

TEST(ServicePortProbe, WithoutLinkAddressTheWildcardDecides) {
    if (networkNamespaceRole() == NamespaceRole::parent) {
        if (auto skip = runCurrentTestInNetworkNamespace()) GTEST_SKIP() << *skip;
        return;
    }
    ASSERT_TRUE(runInNamespace({"ip", "link", "set", "lo", "up"}));
    ASSERT_TRUE(runInNamespace({"ip", "addr", "add", "10.9.9.9/32", "dev", "lo"}));  // loopback never counts
    EXPECT_TRUE(linkIPv4Addresses().empty());
    EXPECT_EQ(occupiedServicePorts(), Ports{});
    UniqueFd listener = listenOn("127.0.0.1", 5002);
    EXPECT_EQ(occupiedServicePorts(), Ports{5002});
}

TEST(ServicePortProbe, ProbesEveryLinkAddress) {
    if (networkNamespaceRole() == NamespaceRole::parent) {
        if (auto skip = runCurrentTestInNetworkNamespace()) GTEST_SKIP() << *skip;
        return;
    }
    ASSERT_TRUE(runInNamespace({"ip", "link", "set", "lo", "up"}));
    if (!runProcess({"ip", "link", "add", "kvlink0", "type", "veth", "peer", "name", "kvlink1"})
             .succeeded()) {
        GTEST_SKIP() << "veth interfaces unavailable in this kernel";
    }
    ASSERT_TRUE(runInNamespace({"ip", "addr", "add", "10.0.0.2/24", "dev", "kvlink0"}));
    ASSERT_TRUE(
        runInNamespace({"ip", "addr", "add", "10.0.0.3/24", "dev", "kvlink1"}));  // down: not a link address
    ASSERT_TRUE(runInNamespace({"ip", "link", "set", "kvlink0", "up"}));
    EXPECT_EQ(linkAddressTexts(), std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(occupiedServicePorts(), Ports{});
    {
        UniqueFd listener = listenOn("10.0.0.2", 5002);
        EXPECT_EQ(occupiedServicePorts(), Ports{5002});
    }
    {
        UniqueFd listener = listenOn("127.0.0.1", 5003);  // elsewhere than the link
        EXPECT_EQ(occupiedServicePorts(), Ports{});
    }
    {
        // Linux refuses a specific bind beside a listening wildcard socket.
        UniqueFd a = listenOn("0.0.0.0", 5000);
        UniqueFd b = listenOn("10.0.0.2", 5003);
        EXPECT_EQ(occupiedServicePorts(), (Ports{5000, 5003}));
    }
    ASSERT_TRUE(runInNamespace({"ip", "link", "set", "kvlink1", "up"}));
    auto addresses = linkAddressTexts();
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
    UniqueFd listener = listenOn("10.0.0.3", 5000);
    EXPECT_EQ(occupiedServicePorts(), Ports{5000});
}

TEST(PortOwnerDiagnostic, NamesTheListeners) {
    if (networkNamespaceRole() == NamespaceRole::parent) {
        if (auto skip = runCurrentTestInNetworkNamespace()) GTEST_SKIP() << *skip;
        return;
    }
    if (::access("/usr/bin/lsof", X_OK) != 0 && ::access("/usr/sbin/lsof", X_OK) != 0) {
        GTEST_SKIP() << "lsof is not installed";
    }
    ASSERT_TRUE(runInNamespace({"ip", "link", "set", "lo", "up"}));
    LogCapture log;
    portOwnerDiagnostic("session-server-handoff-wait");
    UniqueFd listener = listenOn("127.0.0.1", 5002);
    portOwnerDiagnostic("desktop-nonblocking-handoff");
    auto lines = log.messages("STARTUP][PORTS", "WARN");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "owner diagnostic reason=session-server-handoff-wait status=1 result=none");
    // lsof reports 1 because two of the three ports have no listener.
    EXPECT_EQ(
        lines[1].rfind("owner diagnostic reason=desktop-nonblocking-handoff status=1 result=COMMAND", 0), 0u)
        << lines[1];
    EXPECT_NE(lines[1].find(" | kavro_sta"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("127.0.0.1:5002 (LISTEN)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace kavro::test
