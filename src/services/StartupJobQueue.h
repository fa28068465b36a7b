// The start-up services' operations, run one at a time on their own thread
// ("com.kavro.startup.maintenance") and never on the caller's: they wait on
// systemctl and on the administrator's prompt, and the window must keep
// painting meanwhile. Each job's outcome is handed to the main thread. A job
// submitted while one of the same name is queued or running is not run again:
// its caller hears that one's outcome. Only the job that runs may show the
// administrator's prompt, and only as far as it was submitted to (the
// person's own request; the first start's one ask), until one prompt of it
// ends unapproved. The prompt gate asks the queue, so nothing off this thread
// can ever open the prompt.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.h"
#include "platform/ServiceManager.h"
#include "services/StartupServiceManager.h"

namespace kavro {

// Whether a job may show the administrator's prompt.
enum class AdministratorPrompt {
    never,
    // The launch's maintenance: only while nobody has answered a prompt and no explicit choice was made.
    firstStart,
    // The person asked (the card's service button, the start-up switch).
    personAsked,
};

struct StartupJobOutcome {
    StartupServiceStatus status;
    // The first change of the job that needed an administrator and was not made.
    std::optional<platform::ServiceOperationResult> administratorFailure;
};

class StartupJobQueue : public std::enable_shared_from_this<StartupJobQueue> {
  public:
    using Work = std::function<StartupServiceStatus()>;
    using Done = std::function<void(const StartupJobOutcome&)>;

    // No main executor: the process's when a job ends. No worker: a thread of its own (tests pass an executor
    // they run).
    static std::shared_ptr<StartupJobQueue> create(std::shared_ptr<Executor> mainExecutor = nullptr,
                                                   std::shared_ptr<Executor> worker = nullptr);
    ~StartupJobQueue();
    StartupJobQueue(const StartupJobQueue&) = delete;
    StartupJobQueue& operator=(const StartupJobQueue&) = delete;

    // Any thread. `done` (may be empty) runs on the main thread.
    void submit(const std::string& name, AdministratorPrompt prompt, Work work, Done done);

    // Asked by the prompt gate: how far the calling thread may ask now (never off the queue's thread).
    AdministratorPrompt currentPrompt() const;
    // The gate's report of a change that needed an administrator: an unapproved one ends the job's asking.
    void noteAdministratorStep(const platform::ServiceOperationResult& result);
    // The running job takes the first start's one ask: it carries the rest of the job (the person
    // answers one prompt, not one per change).
    void takeFirstStartAsk();

  private:
    struct Pending {
        std::vector<Done> done;
    };
    StartupJobQueue(std::shared_ptr<Executor> mainExecutor, std::shared_ptr<Executor> worker);
    void run(const std::string& name, AdministratorPrompt prompt, const Work& work);

    std::shared_ptr<Executor> mainExecutor_;
    std::shared_ptr<Executor> worker_;
    bool ownsWorker_ = false;
    mutable std::mutex mutex_;
    std::map<std::string, Pending> pending_;
    // The running job's, while it runs.
    bool running_ = false;
    AdministratorPrompt prompt_ = AdministratorPrompt::never;
    std::optional<platform::ServiceOperationResult> failure_;
};

}  // namespace kavro
