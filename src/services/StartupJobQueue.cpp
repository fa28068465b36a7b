#include "services/StartupJobQueue.h"

#include <utility>

#include "base/ThreadPoolExecutor.h"

namespace kavro {

std::shared_ptr<StartupJobQueue> StartupJobQueue::create(std::shared_ptr<Executor> mainExecutor,
                                                         std::shared_ptr<Executor> worker) {
    return std::shared_ptr<StartupJobQueue>(new StartupJobQueue(std::move(mainExecutor), std::move(worker)));
}

StartupJobQueue::StartupJobQueue(std::shared_ptr<Executor> mainExecutor, std::shared_ptr<Executor> worker)
    : mainExecutor_(std::move(mainExecutor)), worker_(std::move(worker)) {
    if (!worker_) {
        worker_ = std::make_shared<SerialQueue>("com.kavro.startup.maintenance");
        ownsWorker_ = true;
    }
}

StartupJobQueue::~StartupJobQueue() {
    // A running job holds the queue, so this runs between jobs, or on the queue's own thread
    // once the last job ends (which stop() detaches): nobody waits on an open prompt.
    if (ownsWorker_) static_cast<SerialQueue&>(*worker_).stop();
}

void StartupJobQueue::submit(const std::string& name, AdministratorPrompt prompt, Work work, Done done) {
    {
        std::lock_guard lock(mutex_);
        auto [entry, added] = pending_.try_emplace(name);
        if (done) entry->second.done.push_back(std::move(done));
        if (!added) return;
    }
    std::weak_ptr<StartupJobQueue> weak = weak_from_this();
    worker_->post([weak, name, prompt, work = std::move(work)] {
        if (auto queue = weak.lock()) queue->run(name, prompt, work);
    });
}

void StartupJobQueue::run(const std::string& name, AdministratorPrompt prompt, const Work& work) {
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        prompt_ = prompt;
        failure_.reset();
    }
    StartupJobOutcome outcome;
    outcome.status = work();
    std::vector<Done> done;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        prompt_ = AdministratorPrompt::never;
        outcome.administratorFailure = std::exchange(failure_, std::nullopt);
        // Callers who joined while it ran hear this outcome too.
        auto entry = pending_.find(name);
        if (entry != pending_.end()) {
            done = std::move(entry->second.done);
            pending_.erase(entry);
        }
    }
    // The process's main executor as it is when the job ends.
    const auto main = mainExecutor_ ? mainExecutor_ : mainExecutorPtr();
    if (!main) return;
    for (auto& callback : done) main->post([callback = std::move(callback), outcome] { callback(outcome); });
}

AdministratorPrompt StartupJobQueue::currentPrompt() const {
    if (!worker_->isCurrent()) return AdministratorPrompt::never;
    std::lock_guard lock(mutex_);
    return running_ ? prompt_ : AdministratorPrompt::never;
}

void StartupJobQueue::noteAdministratorStep(const platform::ServiceOperationResult& result) {
    if (!worker_->isCurrent()) return;
    std::lock_guard lock(mutex_);
    if (!running_ || result.administrator == platform::AdministratorFailure::none) return;
    if (!failure_) failure_ = result;
    // The person's answer stands for the rest of the job: no second prompt after a no.
    prompt_ = AdministratorPrompt::never;
}

void StartupJobQueue::takeFirstStartAsk() {
    if (!worker_->isCurrent()) return;
    std::lock_guard lock(mutex_);
    if (running_ && prompt_ == AdministratorPrompt::firstStart) prompt_ = AdministratorPrompt::personAsked;
}

}  // namespace kavro
