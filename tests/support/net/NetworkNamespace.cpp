#include "support/net/NetworkNamespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/Text.h"

extern char** environ;

namespace kavro::test {

namespace {

std::string namespacePath(const std::string& name) {
    return "/run/netns/" + name;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool threadIsInside(const std::string& name) {
    return sameFile("/proc/thread-self/ns/net", namespacePath(name));
}

bool enter(const std::string& name) {
    const int fd = ::open(namespacePath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered && threadIsInside(name);
}

ProcessResult runIp(const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.timeoutSeconds = 10;
    return runProcess(arguments, options);
}

std::string describe(const ProcessResult& result) {
    if (!result.launched) return "could not start: errno " + std::to_string(result.spawnError);
    return "exit " + std::to_string(result.exitStatus) + ": " + result.standardError;
}

// A veth end passes frames only once the kernel's link watcher has marked it
// running, which can lag `ip link set up` on a busy machine (it needs the
// routing lock that namespace deletions hold); a first connect with a short
// time-out would otherwise fail. True when the end reports "state UP" in time.
bool waitUntilRunning(const std::string& name, const std::string& interface) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto result = runIp({"ip", "-n", name, "-o", "link", "show", "dev", interface});
        if (result.succeeded() && result.standardOutput.find(" state UP ") != std::string::npos) return true;
        usleep(10'000);
    }
    return false;
}

constexpr const char* parentVariable = "KAVRO_TEST_NETNS_PARENT";

std::string ownNamespace() {
    char buffer[256] = {};
    ssize_t n = ::readlink("/proc/self/ns/net", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

}  // namespace

NetworkNamespacePair::NetworkNamespacePair(std::string localName, std::string peerName)
    : localName_(std::move(localName)), peerName_(std::move(peerName)) {}

std::unique_ptr<NetworkNamespacePair> NetworkNamespacePair::create(std::string& reason) {
    if (geteuid() != 0) {
        reason = "network namespaces need root; skipping a test that must not reach the host's 10.* routes";
        return nullptr;
    }
    static std::atomic<int> counter{0};
    const std::string stem = "kavro-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::unique_ptr<NetworkNamespacePair> pair(new NetworkNamespacePair(stem + "-l", stem + "-p"));
    if (!pair->setUp(reason)) return nullptr;
    return pair;
}

bool NetworkNamespacePair::setUp(std::string& reason) {
    auto run = [&](const std::vector<std::string>& arguments) {
        auto result = runIp(arguments);
        if (!result.succeeded()) {
            reason =
                "network namespaces unavailable (" + join(arguments, " ") + " -> " + describe(result) + ")";
            return false;
        }
        return true;
    };
    if (!run({"ip", "netns", "add", localName_})) return false;
    created_ = true;
    if (!run({"ip", "netns", "add", peerName_})) return false;
    const std::string link = interfaceName;
    const bool made =
        run({"ip", "link", "add", link, "netns", localName_, "type", "veth", "peer", "name", link, "netns",
             peerName_}) &&
        run({"ip", "-n", localName_, "addr", "add", std::string(localAddress) + "/24", "dev", link}) &&
        run({"ip", "-n", peerName_, "addr", "add", std::string(peerAddress) + "/24", "dev", link}) &&
        run({"ip", "-n", localName_, "link", "set", "lo", "up"}) &&
        run({"ip", "-n", peerName_, "link", "set", "lo", "up"}) &&
        run({"ip", "-n", localName_, "link", "set", link, "up"}) &&
        run({"ip", "-n", peerName_, "link", "set", link, "up"}) &&
        run({"ip", "-n", localName_, "neigh", "add", silentAddress, "lladdr", "02:00:00:00:00:09", "dev",
             link, "nud", "permanent"});
    if (!made) return false;
    // A link that never comes up is a fault of the machine under test, not a reason to skip.
    for (const auto& name : {localName_, peerName_})
        EXPECT_TRUE(waitUntilRunning(name, link)) << link << " in " << name << " did not come up within 5 s";
    return true;
}

NetworkNamespacePair::~NetworkNamespacePair() {
    if (originalNamespace_ >= 0) {
        setns(originalNamespace_, CLONE_NEWNET);
        ::close(originalNamespace_);
    }
    for (const auto& name : namespaces_) runIp({"ip", "netns", "del", name});
    for (const auto& home : homes_) runProcess({"rm", "-rf", "--", home});
    if (created_) {
        runIp({"ip", "netns", "del", localName_});
        runIp({"ip", "netns", "del", peerName_});
    }
}

bool NetworkNamespacePair::enterLocal() {
    if (originalNamespace_ < 0) {
        originalNamespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (originalNamespace_ < 0) return false;
    }
    struct stat original {};
    struct stat current {};
    return enter(localName_) && fstat(originalNamespace_, &original) == 0 &&
           stat("/proc/thread-self/ns/net", &current) == 0 && original.st_ino != current.st_ino;
}

bool NetworkNamespacePair::isInsideLocal() const {
    return threadIsInside(localName_);
}

bool NetworkNamespacePair::isInsidePeer() const {
    return threadIsInside(peerName_);
}

std::thread NetworkNamespacePair::startInPeer(std::function<void()> body) {
    return std::thread([name = peerName_, body = std::move(body)] {
        if (!enter(name)) {
            ADD_FAILURE() << "could not enter the peer network namespace " << name;
            return;
        }
        body();
    });
}

std::vector<std::string> NetworkNamespacePair::peerCommand(const std::vector<std::string>& command) const {
    std::vector<std::string> arguments = {"ip", "netns", "exec", peerName_};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

std::vector<std::string> NetworkNamespacePair::localCommand(const std::vector<std::string>& command) const {
    std::vector<std::string> arguments = {"ip", "netns", "exec", localName_};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

std::string NetworkNamespacePair::add(const std::string& suffix) {
    const std::string name = localName_ + "-" + suffix;
    ProcessResult result = runProcess({"ip", "netns", "add", name});
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    namespaces_.push_back(name);
    ip(name, {"link", "set", "lo", "up"});
    return name;
}

void NetworkNamespacePair::ip(const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"ip", "-n", name};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProcessResult result = runProcess(command);
    EXPECT_TRUE(result.succeeded()) << join(command, " ") << ": " << result.standardError;
}

void NetworkNamespacePair::link(const std::string& namespaceA, const std::string& interfaceA,
                                const std::string& addressA, const std::string& namespaceB,
                                const std::string& interfaceB, const std::string& addressB) {
    ip(namespaceA,
       {"link", "add", interfaceA, "type", "veth", "peer", "name", interfaceB, "netns", namespaceB});
    ip(namespaceA, {"addr", "add", addressA, "dev", interfaceA});
    ip(namespaceB, {"addr", "add", addressB, "dev", interfaceB});
    ip(namespaceA, {"link", "set", interfaceA, "up"});
    ip(namespaceB, {"link", "set", interfaceB, "up"});
    EXPECT_TRUE(waitUntilRunning(namespaceA, interfaceA))
        << interfaceA << " in " << namespaceA << " is not up";
    EXPECT_TRUE(waitUntilRunning(namespaceB, interfaceB))
        << interfaceB << " in " << namespaceB << " is not up";
}

std::unique_ptr<ChildProcess> NetworkNamespacePair::spawn(const std::string& name,
                                                          const std::vector<std::string>& driverArguments) {
    char templateText[] = "/tmp/kavro-peer-home-XXXXXX";
    const char* home = mkdtemp(templateText);
    EXPECT_NE(home, nullptr);
    homes_.push_back(home ? home : "");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!startsWith(text, "HOME=") && !startsWith(text, "KAVRO_") && !startsWith(text, "PULSE_")) {
            environment.push_back(text);
        }
    }
    environment.push_back(std::string("HOME=") + (home ? home : "/nonexistent"));
    // No sound server unless the driver names one: the machine's own sound is never touched.
    environment.push_back(std::string("PULSE_SERVER=unix:") + (home ? home : "/nonexistent") +
                          "/no-sound-server");
    std::vector<std::string> arguments = {"ip", "netns", "exec", name};
    arguments.insert(arguments.end(), driverArguments.begin(), driverArguments.end());
    return std::make_unique<ChildProcess>(arguments, environment);
}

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
