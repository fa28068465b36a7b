// A controller input session on fakes and virtual time: the manual main
// executor, a store in which this machine controls session 7, the recording
// client and emulator worker, and the service events delivered the way the
// forwarders deliver them (one main-thread task each).
#pragma once

#include <gtest/gtest.h>

#include "input/InputFakes.h"
#include "input/InputSessionController.h"
#include "support/ManualExecutor.h"

namespace kavro::test {

class InputSessionFixture : public testing::Test {
  protected:
    static inline const SessionGeneration generation{7};

    void SetUp() override {
        previousMain = mainExecutorPtr();
        setMainExecutor(main);
        store = connectedControllerStore(generation);
        controller = InputSessionController::create(store, {client, hid});
    }
    void TearDown() override { setMainExecutor(previousMain); }

    void start() {
        controller->start("10.77.0.1", "10.77.0.2", 5000, generation);
        main->runPending();
    }
    void clientEvent(const InputClientEvent& event, SessionGeneration of = generation) {
        client->handler(event, of);
        main->runPending();
    }
    void hidEvent(const HIDAsyncEvent& event, SessionGeneration of = generation) {
        hid->handler(event, of);
        main->runPending();
    }
    void connect() {
        client->connected = true;
        clientEvent(InputClientEvent::connected());
    }

    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::shared_ptr<Executor> previousMain;
    std::shared_ptr<RuntimeStore> store;
    std::shared_ptr<FakeInputClient> client = std::make_shared<FakeInputClient>();
    std::shared_ptr<FakeHIDAsyncWorker> hid = std::make_shared<FakeHIDAsyncWorker>();
    std::shared_ptr<InputSessionController> controller;
};

}  // namespace kavro::test
