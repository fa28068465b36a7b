// The service manager's verbs for tests: each call is recorded as one line
// ("<verb> <job or -> <domain>") and answered with success unless the test
// set an answer for that line.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ServiceJobControl.h"

namespace kavro::test {

class FakeServiceJobControl final : public platform::ServiceJobControl {
  public:
    using Result = platform::ServiceControlResult;

    static Result ok(std::string output = "") {
        Result result;
        result.launched = true;
        result.status = 0;
        result.output = std::move(output);
        return result;
    }
    static Result failed(int status, std::string output = "") {
        Result result = ok(std::move(output));
        result.status = status;
        return result;
    }

    Result isDomainReady(const platform::ServiceDomain& domain, double) override {
        return answer("ready - " + name(domain));
    }
    Result isLoaded(const platform::ServiceJob& job, const platform::ServiceDomain& domain, double) override {
        return answer("loaded " + job.label + " " + name(domain));
    }
    Result load(const platform::ServiceDomain& domain, double) override {
        return answer("load - " + name(domain));
    }
    Result enable(const platform::ServiceJob& job, const platform::ServiceDomain& domain, double) override {
        return answer("enable " + job.label + " " + name(domain));
    }
    Result kickstart(const platform::ServiceJob& job, const platform::ServiceDomain& domain, bool restart,
                     double) override {
        return answer(std::string(restart ? "restart " : "start ") + job.label + " " + name(domain));
    }
    Result unload(const platform::ServiceJob& job, const platform::ServiceDomain& domain, double) override {
        return answer("unload " + job.label + " " + name(domain));
    }

    void set(const std::string& call, Result result) {
        std::lock_guard lock(mutex_);
        answers_[call] = std::move(result);
    }
    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

  private:
    static std::string name(const platform::ServiceDomain& domain) {
        return domain.system ? "system" : "user:" + std::to_string(domain.uid);
    }
    Result answer(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        auto found = answers_.find(call);
        Result result = found != answers_.end() ? found->second : ok();
        result.arguments = {call};
        return result;
    }

    std::mutex mutex_;
    std::map<std::string, Result> answers_;
    std::vector<std::string> calls_;
};

}  // namespace kavro::test
