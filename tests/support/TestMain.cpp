#include <gtest/gtest.h>

#include "base/Socket.h"

int main(int argc, char** argv) {
    kavro::ignoreBrokenPipeSignal();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
