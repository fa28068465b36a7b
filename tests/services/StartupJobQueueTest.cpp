// The start-up job queue and the administrator's prompt gate: jobs run one at
// a time off the caller's thread with their outcome on the main thread, an
// identical job joins the one queued or running, and only the running job may
// show the prompt, as far as it was submitted to; an unapproved prompt is the
// person's answer, stored and kept to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "services/StartupJobQueue.h"
#include "services/startup/AdministratorPromptGate.h"
#include "startup/StartupJobTable.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"
#include "support/fakes/FakeServiceManager.h"

namespace kavro::test {
namespace {

using platform::AdministratorFailure;

// Runs the main executor's tasks until `done` holds; false after 30 s.
bool runMainUntil(ManualExecutor& main, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        main.runPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(StartupJobQueueTest, JobsRunOneAtATimeOffTheCallersThreadAndAnIdenticalOneJoinsTheRunningOne) {
    auto main = std::make_shared<ManualExecutor>();
    auto queue = StartupJobQueue::create(main);
    TemporaryDirectory home;
    auto manager = std::make_shared<FakeServiceManager>();
    manager->setNeedsAdministrator(true);
    AdministratorPromptGate gate(manager, queue,
                                 [&] { return platform::UserDefaults(home.file("defaults.json")); });
    const platform::ServiceJob usbServer = startupJob(usbServerJobLabel);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    std::atomic<int> running{0}, mostAtOnce{0}, firstRuns{0};
    std::vector<std::string> order;
    std::mutex orderMutex;
    const auto test = std::this_thread::get_id();
    std::atomic<bool> offTheCaller{true};
    auto job = [&](const std::string& name, std::function<void()> body) {
        return [&, name, body] {
            if (std::this_thread::get_id() == test) offTheCaller = false;
            mostAtOnce = std::max(mostAtOnce.load(), ++running);
            body();
            {
                std::lock_guard lock(orderMutex);
                order.push_back(name);
            }
            --running;
            return StartupServiceStatus{};
        };
    };
    std::vector<std::string> outcomes;
    auto heard = [&](const std::string& who) {
        return [&, who](const StartupJobOutcome&) { outcomes.push_back(who); };
    };
    queue->submit("prompt", AdministratorPrompt::personAsked,
                  job("prompt",
                      [&] {
                          ++firstRuns;
                          entered.set_value();
                          released.wait();
                      }),
                  heard("first caller"));
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // While the prompt job waits: the caller's thread goes on, may not ask, and a second press joins.
    EXPECT_EQ(gate.registerService(usbServer).administrator, AdministratorFailure::notAsked);
    EXPECT_EQ(gate.setKeepAliveMarker(true).administrator, AdministratorFailure::notAsked);
    EXPECT_EQ(queue->currentPrompt(), AdministratorPrompt::never);
    queue->submit("prompt", AdministratorPrompt::personAsked, job("prompt again", [&] { ++firstRuns; }),
                  heard("second caller"));
    queue->submit("status", AdministratorPrompt::never, job("status", [] {}), heard("status"));
    main->runPending();
    EXPECT_TRUE(outcomes.empty());
    release.set_value();

    ASSERT_TRUE(runMainUntil(*main, [&] { return outcomes.size() == 3; }));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"first caller", "second caller", "status"}));
    EXPECT_EQ(firstRuns.load(), 1);
    EXPECT_EQ(order, (std::vector<std::string>{"prompt", "status"}));
    EXPECT_EQ(mostAtOnce.load(), 1);
    EXPECT_TRUE(offTheCaller.load());
    EXPECT_TRUE(manager->takeChanges().empty()) << "nothing registered from the caller's thread";
    EXPECT_TRUE(manager->takeMarkerSwitches().empty());
}

TEST(StartupJobQueueTest, OnlyTheRunningJobAsksAsFarAsItMayAndAnUnapprovedPromptIsTheAnswer) {
    using Prompt = AdministratorPrompt;
    struct Case {
        const char* name;
        Prompt prompt;
        std::optional<std::string> stored;  // the prompt record before
        bool explicitChoice;
        AdministratorFailure answer;  // what the prompt says
        bool asked;
        AdministratorFailure result;
        std::optional<std::string> storedAfter;
    };
    const std::optional<std::string> none;
    const std::vector<Case> cases = {
        {"a job that may not ask", Prompt::never, none, false, AdministratorFailure::none, false,
         AdministratorFailure::notAsked, none},
        {"the first start asks once", Prompt::firstStart, none, false, AdministratorFailure::none, true,
         AdministratorFailure::none, "answered"},
        {"a later start after an approval", Prompt::firstStart, "answered", false, AdministratorFailure::none,
         false, AdministratorFailure::notAsked, "answered"},
        {"a later start after a no", Prompt::firstStart, "refused", false, AdministratorFailure::none, false,
         AdministratorFailure::notAsked, "refused"},
        {"a start after the person chose", Prompt::firstStart, none, true, AdministratorFailure::none, false,
         AdministratorFailure::notAsked, none},
        {"the person asks again after a no", Prompt::personAsked, "refused", true, AdministratorFailure::none,
         true, AdministratorFailure::none, "answered"},
        {"the prompt dismissed", Prompt::personAsked, none, false, AdministratorFailure::dismissed, true,
         AdministratorFailure::dismissed, "refused"},
        {"the administrator refused", Prompt::firstStart, none, false, AdministratorFailure::refused, true,
         AdministratorFailure::refused, "refused"},
        // Nobody saw a prompt: the first start's ask is not spent.
        {"no agent to show it", Prompt::firstStart, none, false, AdministratorFailure::noAgent, true,
         AdministratorFailure::noAgent, none},
        {"no pkexec", Prompt::personAsked, none, false, AdministratorFailure::toolMissing, true,
         AdministratorFailure::toolMissing, none},
    };
    const platform::ServiceJob usbServer = startupJob(usbServerJobLabel);
    const platform::ServiceJob daemon = startupJob(bootServiceJobLabel);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto main = std::make_shared<ManualExecutor>();
        // The jobs run where the test runs them.
        auto queue = StartupJobQueue::create(main, main);
        TemporaryDirectory home;
        const auto defaults = [&] { return platform::UserDefaults(home.file("defaults.json")); };
        if (c.stored) defaults().setString(administratorPromptDefaultsKey, *c.stored);
        if (c.explicitChoice) defaults().setValue(explicitStartupPreferenceKey, Json(false));
        auto manager = std::make_shared<FakeServiceManager>();
        manager->setNeedsAdministrator(true, c.answer);
        if (c.answer != AdministratorFailure::none) manager->setFailing(usbServerJobLabel);
        AdministratorPromptGate gate(manager, queue, defaults);

        platform::ServiceOperationResult first, second;
        std::optional<StartupJobOutcome> outcome;
        queue->submit(
            "job", c.prompt,
            [&] {
                first = gate.registerService(usbServer);
                // A second change of the same job after a no asks nobody.
                second = gate.registerService(daemon);
                return StartupServiceStatus{};
            },
            [&](const StartupJobOutcome& o) { outcome = o; });
        main->runPending();
        ASSERT_TRUE(outcome);
        const auto calls = manager->takeChanges();
        EXPECT_EQ(!calls.empty() && calls.front() == "register " + usbServer.label, c.asked);
        EXPECT_EQ(first.administrator, c.result);
        EXPECT_EQ(defaults().string(administratorPromptDefaultsKey), c.storedAfter);
        EXPECT_EQ(gate.isWaitingForApproval(), c.storedAfter == std::optional<std::string>("refused"));
        if (c.result == AdministratorFailure::none) {
            EXPECT_FALSE(outcome->administratorFailure);
            // One approval carries the rest of the job.
            if (c.asked) EXPECT_TRUE(second.ok);
        } else {
            ASSERT_TRUE(outcome->administratorFailure);
            EXPECT_EQ(outcome->administratorFailure->administrator, c.result);
            EXPECT_EQ(second.administrator, AdministratorFailure::notAsked);
        }
        // A job of the user's own never needs anybody.
        EXPECT_TRUE(gate.registerService(startupJob(userUISupervisorAgentLabel)).ok);
    }
}

}  // namespace
}  // namespace kavro::test
