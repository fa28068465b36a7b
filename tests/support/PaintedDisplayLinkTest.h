// The stage of a test that runs kavro processes against a real screen: a
// private Xvfb showing the four quadrant colours, and two network namespaces
// joined by a veth link. SetUp skips where either cannot be made; a subclass
// that adds to it calls it first and returns when IsSkipped() or
// HasFatalFailure().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/net/NetworkNamespace.h"
#include "support/x11/RootPainter.h"
#include "support/x11/XvfbDisplay.h"

namespace kavro::test {

class PaintedDisplayLinkTest : public testing::Test {
  protected:
    void SetUp() override {
        xvfb = std::make_unique<XvfbDisplay>(XvfbDisplay::Options{xvfbWidth, xvfbHeight});
        KAVRO_REQUIRE_XVFB(*xvfb);
        RootPainter painter;
        ASSERT_TRUE(painter.isOpen());
        painter.paintQuadrants();
        std::string reason;
        links = NetworkNamespacePair::create(reason);
        if (!links) GTEST_SKIP() << reason;
    }

    std::unique_ptr<XvfbDisplay> xvfb;
    std::unique_ptr<NetworkNamespacePair> links;
};

}  // namespace kavro::test
