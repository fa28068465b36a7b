// The session server's endpoint as the service channel drives it: anyone who
// may reach the socket can connect at will, so its refusals reach the log as a
// few lines per window, the rest counted on the next one let through.
#include <gtest/gtest.h>

#include "services/session_server/SessionServerEndpoint.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"

namespace kavro::test {
namespace {

TEST(SessionServerEndpointTest, AFloodOfRefusedConnectionsLogsOnlyTheFirstFewLines) {
    LogCapture log;
    auto endpoint = std::make_shared<SessionServerEndpoint>(std::weak_ptr<KAVROSessionServerHost>(),
                                                            std::make_shared<ManualExecutor>(),
                                                            sameUserClientPolicy(1000));
    const auto handlers = endpoint->handlers();
    for (int32_t pid = 100; pid < 150; ++pid) handlers.refused(platform::ServicePeer{pid, 1001, 1001});
    EXPECT_EQ(
        log.messages("SERVER][SESSION][SECURITY", "WARN"),
        (std::vector<std::string>{"rejected XPC pid=100", "rejected XPC pid=101", "rejected XPC pid=102"}));
}

}  // namespace
}  // namespace kavro::test
