// How both sides of the input channel show it in the runtime store: the input
// entry of the network snapshot (applied as a network update) and then the
// input state itself. Main thread.
#pragma once

#include "runtime/RuntimeStore.h"

namespace kavro {

void publishInputChannelStatus(RuntimeStore& store, ChannelState channel, InputState input);

}  // namespace kavro
