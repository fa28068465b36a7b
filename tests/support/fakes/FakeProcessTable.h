// A process table the test fills in: processes by id (alive or not, how they
// take signals) and the holders of ports. Thread-safe.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ProcessTable.h"

namespace kavro::test {

class FakeProcessTable final : public platform::ProcessTable {
  public:
    struct Entry {
        platform::ProcessInfo info;
        bool alive = true;
        bool exitsOnTerminate = true;   // SIGTERM and SIGKILL end it
        bool refusesTerminate = false;  // SIGTERM is not delivered
    };

    void add(Entry entry) {
        std::lock_guard lock(mutex_);
        entries_[entry.info.pid] = std::move(entry);
    }
    // A desktop or role process of our executable.
    void addKavro(int32_t pid, std::vector<std::string> arguments, const std::string& executable,
                  uint32_t uid = ::getuid()) {
        arguments.insert(arguments.begin(), executable);
        add(Entry{platform::ProcessInfo{pid, uid, executable, std::move(arguments)}});
    }
    void setAlive(int32_t pid, bool alive) {
        std::lock_guard lock(mutex_);
        entries_[pid].alive = alive;
    }
    Entry& entry(int32_t pid) {
        std::lock_guard lock(mutex_);
        return entries_[pid];
    }
    std::vector<std::pair<int32_t, int>> signalsSent() const {
        std::lock_guard lock(mutex_);
        return signals_;
    }
    bool listable = true;
    // Runs (outside the table's lock) after a signal was delivered.
    std::function<void(int32_t pid, int signalNumber)> onSignal;

    std::optional<std::vector<int32_t>> processIDs() const override {
        std::lock_guard lock(mutex_);
        if (!listable) return std::nullopt;
        std::vector<int32_t> ids;
        for (const auto& [pid, entry] : entries_) {
            if (entry.alive) ids.push_back(pid);
        }
        return ids;
    }
    std::optional<platform::ProcessInfo> process(int32_t pid) const override {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(pid);
        if (found == entries_.end() || !found->second.alive) return std::nullopt;
        return found->second.info;
    }
    bool isAlive(int32_t pid) const override {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(pid);
        return found != entries_.end() && found->second.alive;
    }
    bool signal(int32_t pid, int signalNumber, const std::string& executableName) const override {
        {
            std::lock_guard lock(mutex_);
            auto found = entries_.find(pid);
            if (found == entries_.end() || !found->second.alive) return false;
            Entry& entry = found->second;
            std::string name =
                entry.info.executablePath.substr(entry.info.executablePath.find_last_of('/') + 1);
            if (name != executableName) return false;
            if (signalNumber == SIGTERM && entry.refusesTerminate) return false;
            signals_.emplace_back(pid, signalNumber);
            if (entry.exitsOnTerminate) entry.alive = false;
        }
        if (onSignal) onSignal(pid, signalNumber);
        return true;
    }
    bool activate(int32_t pid) const override {
        std::lock_guard lock(mutex_);
        return entries_.count(pid) > 0 && entries_.at(pid).alive;
    }
    std::optional<platform::PortHolder> portHolder(platform::PortProtocol protocol, const std::string&,
                                                   uint16_t port) const override {
        std::lock_guard lock(mutex_);
        auto found = ports_.find({protocol, port});
        if (found == ports_.end()) return std::nullopt;
        return found->second;
    }
    // Whatever the address asked about.
    void setPortHolder(platform::PortProtocol protocol, uint16_t port,
                       std::optional<platform::PortHolder> holder) {
        std::lock_guard lock(mutex_);
        if (holder) {
            ports_[{protocol, port}] = *holder;
        } else {
            ports_.erase({protocol, port});
        }
    }

  private:
    mutable std::mutex mutex_;
    mutable std::map<int32_t, Entry> entries_;
    mutable std::vector<std::pair<int32_t, int>> signals_;
    std::map<std::pair<platform::PortProtocol, uint16_t>, platform::PortHolder> ports_;
};

}  // namespace kavro::test
