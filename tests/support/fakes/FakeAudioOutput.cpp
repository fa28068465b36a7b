#include "support/fakes/FakeAudioOutput.h"

namespace kavro::test {

platform::AudioStatus FakeAudioOutput::failure(const std::string& call) const {
    auto found = failures_.find(call);
    return found == failures_.end() ? platform::audioNoError : found->second;
}

platform::AudioStatus FakeAudioOutput::newOutput(const platform::AudioOutputStreamDescription& description,
                                                 BufferReturnHandler handler,
                                                 std::shared_ptr<platform::AudioOutputQueue>& queue) {
    calls.push_back("new");
    descriptions.push_back(description);
    if (auto status = failure("new")) return status;
    current = std::make_shared<FakeAudioOutputQueue>(*this, std::move(handler));
    queuesMade += 1;
    queue = current;
    return platform::audioNoError;
}

bool FakeAudioOutput::returnOldest() {
    return current && current->returnOldest();
}

platform::AudioStatus FakeAudioOutputQueue::call(const std::string& name) {
    output_.calls.push_back(name);
    return output_.failure(name);
}

platform::AudioStatus FakeAudioOutputQueue::allocateBuffer(
    uint32_t capacity, std::shared_ptr<platform::AudioOutputBuffer>& buffer) {
    output_.calls.push_back("allocate " + std::to_string(capacity));
    if (allocations++ == output_.failingAllocation) return output_.allocationStatus;
    buffer = std::make_shared<platform::AudioOutputBuffer>(capacity);
    return platform::audioNoError;
}

platform::AudioStatus FakeAudioOutputQueue::enqueueBuffer(
    const std::shared_ptr<platform::AudioOutputBuffer>& buffer) {
    output_.calls.push_back("enqueue " + std::to_string(buffer->byteSize));
    if (auto status = output_.failure("enqueue")) return status;
    outstanding.push_back(buffer);
    played.insert(played.end(), buffer->data.begin(), buffer->data.begin() + buffer->byteSize);
    return platform::audioNoError;
}

platform::AudioStatus FakeAudioOutputQueue::prime(uint32_t& framesPrepared) {
    if (auto status = call("prime")) return status;
    framesPrepared = 0;
    for (const auto& buffer : outstanding) framesPrepared += buffer->byteSize / 4;
    return platform::audioNoError;
}

platform::AudioStatus FakeAudioOutputQueue::start() {
    if (auto status = call("start")) return status;
    running = true;
    return platform::audioNoError;
}

platform::AudioStatus FakeAudioOutputQueue::stop() {
    running = false;
    return call("stop");
}

platform::AudioStatus FakeAudioOutputQueue::dispose() {
    disposed = true;
    running = false;
    outstanding.clear();
    return call("dispose");
}

platform::AudioStatus FakeAudioOutputQueue::isRunning(uint32_t& running) {
    if (auto status = call("isRunning")) return status;
    running = this->running ? 1 : 0;
    return platform::audioNoError;
}

bool FakeAudioOutputQueue::returnOldest() {
    if (outstanding.empty()) return false;
    auto buffer = outstanding.front();
    outstanding.pop_front();
    handler_(shared_from_this(), buffer);
    return true;
}

void FakeAudioOutputQueue::returnForeign(const std::shared_ptr<platform::AudioOutputBuffer>& buffer) {
    handler_(shared_from_this(), buffer);
}

}  // namespace kavro::test
