// Records sent to the real input server (a client in the peer namespace)
// become XTest events on a private Xvfb server, seen by a separate X client
// through XInput2: the key codes, button numbers and pointer positions it
// reports, and the lock states XKB shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "input/InputInjector.h"
#include "input/InputServerService.h"
#include "platform/linux/x11/X11EventPoster.h"
#include "platform/linux/x11/XRandRDisplays.h"
#include "support/net/NetworkNamespace.h"
#include "support/net/PeerInputSender.h"
#include "support/x11/XInput2Listener.h"
#include "support/x11/XvfbDesk.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {
namespace {

using testing::ElementsAre;

class InputInjectionX11Test : public testing::Test {
  protected:
    void SetUp() override {
        KAVRO_REQUIRE_XVFB(xvfb);
        KAVRO_ENTER_LOCAL_NAMESPACE(pair);
    }

    XvfbDisplay xvfb{XvfbDisplay::Options{1280, 720}};
    std::unique_ptr<NetworkNamespacePair> pair;
};

TEST_F(InputInjectionX11Test, RecordsFromThePeerArriveAsXEvents) {
    XInput2Listener listener;
    ASSERT_TRUE(listener.isReady());
    auto poster =
        std::make_shared<platform::X11EventPoster>(std::make_shared<platform::XRandRDisplayServices>());
    ASSERT_TRUE(poster->isTrusted());
    EXPECT_FALSE(poster->isCapsLockOn());
    const SessionGeneration generation(3);
    auto injector = InputInjector::create(InputInjectionMode::normal, poster);
    injector->start(generation);
    InputServerService server;
    server.start(
        {NetworkNamespacePair::localAddress, NetworkNamespacePair::peerAddress, 5000, generation}, {},
        [injector](const InputPacket& packet, SessionGeneration of) { injector->enqueue(packet, of); },
        [injector](size_t records) { return injector->hasRoomFor(records); });

    PeerInputSender peer(*pair, 5000);
    ASSERT_TRUE(peer.isConnected());
    const auto send = [&](const std::vector<InputPacket>& packets) { ASSERT_TRUE(peer.send(packets)); };
    const auto key = [](int32_t scan, int32_t vk, bool down, bool extended = false) {
        return InputPacket{4, scan, 0, vk, (down ? 1 : 0) | (extended ? 2 : 0)};
    };

    // Keys: A, Shift+A, Right Control, keypad 7 (Num Lock on in the peer's terms), Home.
    send({{100, 0x494E5031, 0, 1, 0}});
    send({key(0x1E, 0x41, true), key(0x1E, 0x41, false), key(0x2A, 0xA0, true), key(0x1E, 0x41, true),
          key(0x1E, 0x41, false), key(0x2A, 0xA0, false), key(0x1D, 0xA3, true, true),
          key(0x1D, 0xA3, false, true), key(0x47, 0x67, true), key(0x47, 0x67, false),
          key(0x47, 0x24, true, true), key(0x47, 0x24, false, true)});
    EXPECT_THAT(listener.collectTexts(12),
                ElementsAre("key+38", "key-38", "key+50", "key+38", "key-38", "key-50", "key+105", "key-105",
                            "key+79", "key-79", "key+110", "key-110"));
    // Keypad digits need X's own Num Lock: it was turned on for them.
    EXPECT_TRUE(listener.numLockLocked());

    // The peer's Caps Lock press locks Caps Lock here (its release changes nothing).
    send({key(0x3A, 0x14, true), key(0x3A, 0x14, false)});
    EXPECT_TRUE(waitFor([&] { return listener.capsLockLocked(); }, 30));
    send({key(0x3A, 0x14, true)});
    EXPECT_TRUE(waitFor([&] { return !listener.capsLockLocked(); }, 30));

    // Pointer: a move, the three buttons where the pointer is, the wheel as buttons 4 and 5. The
    // second move waits for the first: under load the two could share a chunk, which keeps only the newer.
    send({{1, 100, 200, 0, 0}});
    EXPECT_TRUE(waitFor([&] { return listener.pointer() == std::make_pair(100, 200); }, 30));
    send({{1, 300, 400, 0, 0},
          {2, 0, 0, 0, 1},
          {2, 0, 0, 0, 0},
          {2, 0, 0, 1, 1},
          {2, 0, 0, 1, 0},
          {1, 1279, 719, 0, 0},
          {2, 0, 0, 2, 1},
          {2, 0, 0, 2, 0},
          {3, 0, 0, 240, 0},
          {3, 640, 360, -120, 0}});
    const auto seen = listener.collect(12);
    std::vector<std::string> buttons;
    std::set<std::string> sources;
    for (const auto& event : seen) {
        if (event.kind != XInput2Listener::Event::Kind::motion) buttons.push_back(event.text());
        sources.insert(event.source);
    }
    EXPECT_THAT(buttons, ElementsAre("button+1@300,400", "button-1@300,400", "button+3@300,400",
                                     "button-3@300,400", "button+2@1279,719", "button-2@1279,719",
                                     "button+4@1279,719", "button-4@1279,719", "button+4@1279,719",
                                     "button-4@1279,719", "button+5@1279,719", "button-5@1279,719"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().text(), "motion@100,200");
    // The wheel's own place moves no pointer.
    EXPECT_EQ(listener.pointer(), std::make_pair(1279, 719));
    // Every event came from the server's XTEST devices: that is how injected events are told apart here.
    for (const auto& source : sources) EXPECT_NE(source.find("XTEST"), std::string::npos) << source;

    // A button goes where the last record put the pointer, the wheel's place included. A stop
    // releases what is held, the buttons first.
    send({key(0x1E, 0x41, true), {2, 0, 0, 0, 1}});
    EXPECT_THAT(listener.collectTexts(2), ElementsAre("key+38", "button+1@640,360"));
    server.stop();
    injector->stop("session disconnect");
    EXPECT_THAT(listener.collectTexts(2), ElementsAre("button-1@640,360", "key-38"));
}

}  // namespace
}  // namespace kavro::test
