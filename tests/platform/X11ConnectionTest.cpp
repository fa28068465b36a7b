// A connection whose X server goes away is marked broken and can be closed;
// the process goes on.
#include <gtest/gtest.h>

#include <memory>

#include "platform/linux/X11Connection.h"
#include "support/XvfbDisplay.h"

namespace kavro::test {
namespace {

TEST(X11ConnectionTest, SurvivesItsServer) {
    auto server = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{320, 240});
    KAVRO_REQUIRE_XVFB(*server);
    std::string error;
    auto connection = platform::X11Connection::open(error);
    ASSERT_TRUE(connection) << error;
    EXPECT_TRUE(connection->checked([&] { XNoOp(connection->display()); }));

    server.reset();
    EXPECT_FALSE(connection->checked([&] { XNoOp(connection->display()); }));
    EXPECT_TRUE(connection->isBroken());
    connection.reset();  // closing it does not end the process
    SUCCEED();
}

}  // namespace
}  // namespace kavro::test
