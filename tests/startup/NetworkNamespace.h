// Runs one test again in a network namespace of its own (unshare --net), so
// that its sockets and link addresses never touch the host's interfaces.
// In the parent the test reruns itself and reports; in the child it checks
// that it really is in another namespace before any socket is opened.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavro::test {

enum class NamespaceRole { parent, child };

// Where this test is running. The child role is only reported when the
// namespace differs from the parent's.
NamespaceRole networkNamespaceRole();
// Parent side: runs the current test in a fresh namespace; a skip reason when
// namespaces are unavailable here (or the child skipped); failures are reported.
std::optional<std::string> runCurrentTestInNetworkNamespace();
// Child side: runs a command (ip ...) and fails the test when it does not succeed.
bool runInNamespace(const std::vector<std::string>& arguments);

}  // namespace kavro::test
