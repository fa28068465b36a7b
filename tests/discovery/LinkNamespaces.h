// Network namespaces joined by veth pairs for the two-process tests, and the
// processes run inside them (`ip netns exec`). Everything is torn down at the
// end; the host's own interfaces are never touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/NetworkNamespace.h"

namespace kavro::test {

// One child process with its standard input and output as pipes; output is
// collected line by line with the time it arrived.
class ChildProcess {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Line {
        TimePoint time;
        std::string text;
    };

    ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void send(const std::string& line);
    // The first line (from `from` on) containing the fragment, waiting up to the timeout.
    std::optional<Line> waitFor(const std::string& fragment, double timeoutSeconds, size_t from = 0);
    std::vector<Line> lines();
    std::string transcript();
    // Closes standard input and waits for the exit; SIGKILL after the grace period.
    int finish(double graceSeconds = 5.0);

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
    bool ended_ = false;
    std::optional<int> status_;
};

// The shared namespace pair (kvlink0: 10.77.0.1 local, 10.77.0.2 peer), more
// namespaces when a test needs them, and processes run inside any of them.
class LinkNamespaces {
  public:
    // Null with the reason (for GTEST_SKIP) where namespaces are unavailable.
    static std::unique_ptr<LinkNamespaces> create(std::string& reason);
    ~LinkNamespaces();
    LinkNamespaces(const LinkNamespaces&) = delete;
    LinkNamespaces& operator=(const LinkNamespaces&) = delete;

    const std::string& local() const { return pair_->localName(); }
    const std::string& peer() const { return pair_->peerName(); }
    // The shared pair, for threads that serve inside one of its namespaces.
    NetworkNamespacePair& pair() { return *pair_; }
    // Another namespace with its loopback up; returns its name.
    std::string add(const std::string& suffix);
    // A veth pair between two namespaces, each end up with its address ("10.88.0.1/24").
    void link(const std::string& namespaceA, const std::string& interfaceA, const std::string& addressA,
              const std::string& namespaceB, const std::string& interfaceB, const std::string& addressB);
    // `ip -n <namespace> <arguments...>`; a failure fails the test.
    void ip(const std::string& name, const std::vector<std::string>& arguments);

    // The test driver in a namespace, with a HOME of its own.
    std::unique_ptr<ChildProcess> spawn(const std::string& name,
                                        const std::vector<std::string>& driverArguments);

  private:
    explicit LinkNamespaces(std::unique_ptr<NetworkNamespacePair> pair) : pair_(std::move(pair)) {}

    std::unique_ptr<NetworkNamespacePair> pair_;
    std::vector<std::string> namespaces_;
    std::vector<std::string> homes_;
};

}  // namespace kavro::test
