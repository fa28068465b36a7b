// A connection whose X server goes away is marked broken and can be closed;
// the process goes on. Connections opened on many threads may first use
// extensions at the same moment.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/linux/x11/X11Connection.h"
#include "support/XvfbDisplay.h"

// After the test framework: Xlib's macros would rewrite its names.
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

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

// Xlib's extension libraries create a process-wide record the first time any
// display uses an extension, unguarded: two threads doing so at once each
// create one and one is lost (the leak checker reports it when the process ends).
TEST(X11ConnectionTest, ThreadsFirstUsingExtensionsAtOnceShareTheirRecords) {
    XvfbDisplay server(XvfbDisplay::Options{320, 240});
    KAVRO_REQUIRE_XVFB(server);
    constexpr int threadCount = 16;
    std::atomic<int> opened{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&, i] {
            std::string error;
            auto connection = platform::X11Connection::open(error);
            ++opened;
            while (opened.load() < threadCount) std::this_thread::yield();
            if (!connection) return;
            int event = 0;
            int errorBase = 0;
            const bool present = i % 2 ? XScreenSaverQueryExtension(connection->display(), &event, &errorBase)
                                       : XRRQueryExtension(connection->display(), &event, &errorBase);
            if (present) ++answered;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), threadCount);
}

}  // namespace
}  // namespace kavro::test
