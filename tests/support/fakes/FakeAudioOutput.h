// Sound output without a sound server, for virtual-time tests of the playback
// engine. Every call is recorded as one text line ("new", "allocate 1920",
// "volume", "enqueue 1920", "prime", "start", "stop", "reset", "dispose",
// "isRunning"); a chosen call can be made to fail with a status. Buffers come
// back only when the test says so (returnOldest), through the engine's handler,
// on the calling thread. The bytes of every enqueued buffer are kept in order.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/AudioOutput.h"

namespace kavro::test {

class FakeAudioOutputQueue;

class FakeAudioOutput final : public platform::AudioOutput {
  public:
    platform::AudioStatus newOutput(const platform::AudioOutputStreamDescription& description,
                                    BufferReturnHandler handler,
                                    std::shared_ptr<platform::AudioOutputQueue>& queue) override;

    // The status a call of this name returns from now on (0 to let it succeed);
    // "new" is newOutput, the others are the queue's calls.
    void setFailure(const std::string& call, platform::AudioStatus status) { failures_[call] = status; }
    platform::AudioStatus failure(const std::string& call) const;

    // Hands the oldest buffer still out back to the engine; false when none is out.
    bool returnOldest();
    // Every call of every queue, in order.
    std::vector<std::string> calls;
    std::vector<platform::AudioOutputStreamDescription> descriptions;
    // The allocation (counted from 0 in each queue) that fails, with its status.
    int failingAllocation = -1;
    platform::AudioStatus allocationStatus = 0;
    // The queue made last (none before the first success).
    std::shared_ptr<FakeAudioOutputQueue> current;
    size_t queuesMade = 0;

  private:
    std::map<std::string, platform::AudioStatus> failures_;
};

class FakeAudioOutputQueue final : public platform::AudioOutputQueue,
                                   public std::enable_shared_from_this<FakeAudioOutputQueue> {
  public:
    FakeAudioOutputQueue(FakeAudioOutput& output, platform::AudioOutput::BufferReturnHandler handler)
        : output_(output), handler_(std::move(handler)) {}

    platform::AudioStatus allocateBuffer(uint32_t capacity,
                                         std::shared_ptr<platform::AudioOutputBuffer>& buffer) override;
    platform::AudioStatus setVolume(float volume) override { return call("volume"); }
    platform::AudioStatus enqueueBuffer(const std::shared_ptr<platform::AudioOutputBuffer>& buffer) override;
    platform::AudioStatus prime(uint32_t& framesPrepared) override;
    platform::AudioStatus start() override;
    platform::AudioStatus stop() override;
    platform::AudioStatus reset() override { return call("reset"); }
    platform::AudioStatus dispose() override;
    platform::AudioStatus isRunning(uint32_t& running) override;

    bool returnOldest();
    // Hands back a buffer the engine never had from this queue.
    void returnForeign(const std::shared_ptr<platform::AudioOutputBuffer>& buffer);

    bool running = false;
    bool disposed = false;
    int allocations = 0;
    std::deque<std::shared_ptr<platform::AudioOutputBuffer>> outstanding;
    Bytes played;

  private:
    platform::AudioStatus call(const std::string& name);

    FakeAudioOutput& output_;
    platform::AudioOutput::BufferReturnHandler handler_;
};

}  // namespace kavro::test
