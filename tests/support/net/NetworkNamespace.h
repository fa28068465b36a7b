// Two private network namespaces joined by a veth link, for tests that open
// sockets towards 10.* addresses: on the host those route to a real network,
// inside the pair they reach only the other namespace. The pair is created with
// `ip netns add` and `ip link add ... type veth` and deleted with the object.
//
//   local namespace: interface "kvlink0", 10.77.0.1/24 (and lo)
//   peer namespace:  interface "kvlink0", 10.77.0.2/24 (and lo)
//
// A socket belongs to the namespace of the thread that creates it, and a thread
// starts in the namespace of the thread that starts it. So a test calls
// enterLocal() before it creates any service whose queue opens sockets, and runs
// the other end on a thread from startInPeer() (or a child process through
// peerCommand() or spawn()). Typical fixture:
//
//   void SetUp() override {
//       std::string reason;
//       netns = NetworkNamespacePair::create(reason);
//       if (!netns) GTEST_SKIP() << reason;
//       ASSERT_TRUE(netns->enterLocal());
//   }
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ProcessRunner.h"
#include "support/ChildProcess.h"

namespace kavro::test {

class NetworkNamespacePair {
  public:
    static constexpr const char* interfaceName = "kvlink0";
    static constexpr const char* localAddress = "10.77.0.1";
    static constexpr const char* peerAddress = "10.77.0.2";
    // On the link's subnet but answered by nobody (a static neighbour entry
    // swallows its frames): connects to it time out.
    static constexpr const char* silentAddress = "10.77.0.9";

    // Both namespaces with the link up, or null with the reason (not root, no
    // `ip`, namespaces unavailable) for GTEST_SKIP.
    static std::unique_ptr<NetworkNamespacePair> create(std::string& reason);
    // Returns the thread that entered back to its namespace, then deletes both.
    ~NetworkNamespacePair();

    NetworkNamespacePair(const NetworkNamespacePair&) = delete;
    NetworkNamespacePair& operator=(const NetworkNamespacePair&) = delete;

    // Moves the calling thread into the local namespace; true only when it is
    // verifiably there afterwards (and no longer in the one it came from).
    bool enterLocal();
    bool isInsideLocal() const;
    bool isInsidePeer() const;
    // Runs body on a new thread inside the peer namespace; body is not called
    // (and the test fails) if the thread cannot be verified inside it.
    std::thread startInPeer(std::function<void()> body);
    // An argument vector that runs the command inside the peer namespace.
    std::vector<std::string> peerCommand(const std::vector<std::string>& command) const;
    std::vector<std::string> localCommand(const std::vector<std::string>& command) const;

    const std::string& localName() const { return localName_; }
    const std::string& peerName() const { return peerName_; }

    // More namespaces and links for tests that need them; all deleted with the pair.
    // Another namespace with its loopback up; returns its name.
    std::string add(const std::string& suffix);
    // A veth pair between two namespaces, each end up with its address ("10.88.0.1/24").
    void link(const std::string& namespaceA, const std::string& interfaceA, const std::string& addressA,
              const std::string& namespaceB, const std::string& interfaceB, const std::string& addressB);
    // `ip -n <namespace> <arguments...>`; a failure fails the test.
    void ip(const std::string& name, const std::vector<std::string>& arguments);
    // A driver process in a namespace, with a HOME of its own and no KAVRO_ variables of this process.
    std::unique_ptr<ChildProcess> spawn(const std::string& name,
                                        const std::vector<std::string>& driverArguments);

  private:
    NetworkNamespacePair(std::string localName, std::string peerName);
    bool setUp(std::string& reason);

    std::string localName_;
    std::string peerName_;
    bool created_ = false;
    int originalNamespace_ = -1;  // of the thread that entered
    std::vector<std::string> namespaces_;
    std::vector<std::string> homes_;
};

// The other way in: the current test runs again in a process of its own in a
// fresh namespace (`unshare --net`), for tests that change the namespace's
// interfaces themselves.
enum class NamespaceRole { parent, child };

// Where this test is running. The child role is only reported when the
// namespace differs from the parent's (otherwise the process ends at once).
NamespaceRole networkNamespaceRole();
// Parent side: runs the current test in a fresh namespace; a skip reason when
// namespaces are unavailable here (or the child skipped); failures are reported.
std::optional<std::string> runCurrentTestInNetworkNamespace();
// Child side: runs a command (ip ...) and fails the test when it does not succeed.
bool runInNamespace(const std::vector<std::string>& arguments);

}  // namespace kavro::test

// For a fixture's SetUp(): creates the pair into `pair`, skips the test with the
// reason when namespaces are unavailable, and enters the local namespace, so
// that every queue thread started afterwards opens its sockets in there.
#define KAVRO_ENTER_LOCAL_NAMESPACE(pair)                                           \
    do {                                                                            \
        std::string kavroNamespaceReason;                                           \
        (pair) = ::kavro::test::NetworkNamespacePair::create(kavroNamespaceReason); \
        if (!(pair)) GTEST_SKIP() << kavroNamespaceReason;                          \
        ASSERT_TRUE((pair)->enterLocal());                                          \
        ASSERT_TRUE((pair)->isInsideLocal());                                       \
    } while (0)
