#include "input/InputChannelStatus.h"

namespace kavro {

void publishInputChannelStatus(RuntimeStore& store, ChannelState channel, InputState input) {
    NetworkSnapshot network = store.snapshot().network;
    network.input = channel;
    store.apply(RuntimeUpdate::network(std::move(network)));
    store.set(&RuntimeSnapshot::input, input);
}

}  // namespace kavro
