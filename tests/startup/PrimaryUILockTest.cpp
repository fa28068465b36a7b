#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>

#include "startup/PrimaryUILock.h"
#include "startup/ProcessRole.h"
#include "startup/StartupFixture.h"

namespace kavro::test {
namespace {

constexpr int32_t otherPID = 5001;

class PrimaryUILockTest : public StartupTest {
  protected:
    void SetUp() override {
        ownBundle_ = ownAppBundlePath();
        ownExecutable_ = ownBundle_ + "/kavro";
    }
    // Another process holds the lock until the fake table delivers a signal that ends it.
    void holdLock() {
        std::filesystem::create_directories(startupFolder());
        holder_.reset(::open(startupFile("ui-primary.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(holder_.valid());
        ASSERT_EQ(::flock(holder_.get(), LOCK_EX | LOCK_NB), 0);
        processes_->onSignal = [this](int32_t pid, int) {
            if (!processes_->isAlive(pid)) holder_.reset();
        };
    }
    // A running desktop instance with its record.
    void recordInstance(bool supervised, const std::string& version, const std::string& bundle) {
        processes_->addKavro(
            otherPID, supervised ? std::vector<std::string>{"--supervised-ui"} : std::vector<std::string>{},
            bundle == ownBundle_ ? ownExecutable_ : bundle + "/bin/kavro");
        writeStartupFile("ui.pid", std::to_string(otherPID) + "\n");
        writeStartupFile("ui-instance.json",
                         encodeGUIInstanceRecord({otherPID, supervised, bundle, version, clock_->now()}));
    }
    std::string busyLine(const std::string& existing) const {
        return "primary UI lock busy current_pid=" + std::to_string(ownPID()) + " existing_pid=" + existing +
               " action=exit-current errno=11 Resource temporarily unavailable";
    }

    std::string ownBundle_;
    std::string ownExecutable_;
    UniqueFd holder_;
};

TEST_F(PrimaryUILockTest, FirstLaunchTakesAndRecordsTheLock) {
    setProcessArguments({"kavro", "--supervised-ui"});
    ASSERT_TRUE(acquirePrimaryUILock(*processes_));
    struct stat st {};
    ASSERT_EQ(::stat(startupFile("ui-primary.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readStartupFile("ui-primary.lock"),
              "pid=" + std::to_string(ownPID()) + " version=20260825.5 supervised=1\n");
    EXPECT_EQ(log_->messages("APP"),
              std::vector<std::string>{"primary UI lock acquired pid=" + std::to_string(ownPID()) +
                                       " path=" + startupFile("ui-primary.lock")});
    // Held for the process: a second call does not look at the files again.
    std::filesystem::remove_all(startupFolder());
    EXPECT_TRUE(acquirePrimaryUILock(*processes_));
    EXPECT_FALSE(std::filesystem::exists(startupFolder()));
    setProcessArguments({"kavro"});
}

TEST_F(PrimaryUILockTest, BusyWithoutMarkers) {
    holdLock();
    EXPECT_FALSE(acquirePrimaryUILock(*processes_));
    EXPECT_EQ(
        log_->messages("APP"),
        (std::vector<std::string>{"existing GUI activation skipped reason=primary UI process lock busy pid=-",
                                  busyLine("-")}));
    EXPECT_TRUE(processes_->signalsSent().empty());
}

TEST_F(PrimaryUILockTest, ManualLaunchReplacesStaleOrSupervisedOwners) {
    struct Case {
        const char* name;
        bool supervised;
        const char* version;
        bool otherBundle;
    };
    const Case cases[] = {
        {"supervised instance of this build", true, "20260825.5", false},
        {"instance of another version", false, "20260801.1", false},
        {"instance from another installation", false, "20260825.5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startup_testing::releasePrimaryUILock();
        log_->clear();
        std::string bundle = c.otherBundle ? root_.file("other-install") : ownBundle_;
        recordInstance(c.supervised, c.version, bundle);
        holdLock();
        ASSERT_TRUE(acquirePrimaryUILock(*processes_));
        EXPECT_EQ(processes_->signalsSent().back(), std::make_pair(otherPID, SIGTERM));
        EXPECT_EQ(log_->messages("APP"),
                  (std::vector<std::string>{"terminating existing GUI pid=5001 reason=manual UI replacing "
                                            "lock owner with stale/supervised "
                                            "target",
                                            "primary UI lock takeover succeeded old_pid=5001 current_pid=" +
                                                std::to_string(ownPID()),
                                            "primary UI lock acquired pid=" + std::to_string(ownPID()) +
                                                " path=" + startupFile("ui-primary.lock")}));
    }
}

TEST_F(PrimaryUILockTest, SameBuildOrSupervisedLaunchLeavesTheOwner) {
    struct Case {
        const char* name;
        bool ownerSupervised;
        bool launchSupervised;
    };
    const Case cases[] = {
        {"manual launch of the same build", false, false},
        {"supervised launch while a supervised instance runs", true, true},
        {"supervised launch while a manual instance runs", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        setProcessArguments(c.launchSupervised ? std::vector<std::string>{"kavro", "--supervised-ui"}
                                               : std::vector<std::string>{"kavro"});
        recordInstance(c.ownerSupervised, "20260825.5", ownBundle_);
        holdLock();
        EXPECT_FALSE(acquirePrimaryUILock(*processes_));
        EXPECT_TRUE(processes_->signalsSent().empty());
        EXPECT_EQ(
            log_->messages("APP"),
            (std::vector<std::string>{
                "existing GUI activation requested pid=5001 activated=1 reason=primary UI process lock busy",
                busyLine("5001")}));
    }
    setProcessArguments({"kavro"});
}

TEST_F(PrimaryUILockTest, OwnerThatSurvivesTheForceIsLeftInPlace) {
    recordInstance(true, "20260825.5", ownBundle_);
    processes_->entry(otherPID).refusesTerminate = true;
    processes_->entry(otherPID).exitsOnTerminate = false;
    holdLock();
    const double start = clock_->uptime();
    EXPECT_FALSE(acquirePrimaryUILock(*processes_));
    EXPECT_GE(clock_->uptime() - start, 3.0);
    EXPECT_LT(clock_->uptime() - start, 3.1);
    EXPECT_EQ(processes_->signalsSent(), (std::vector<std::pair<int32_t, int>>{{otherPID, SIGKILL}}));
    EXPECT_EQ(
        log_->messages("APP"),
        (std::vector<std::string>{
            "terminating existing GUI pid=5001 reason=manual UI replacing lock owner with stale/supervised "
            "target",
            "graceful terminate failed pid=5001; requesting force terminate",
            "existing GUI still running after wait pid=5001",
            "primary UI lock takeover failed old_pid=5001 action=exit-current",
            "existing GUI activation requested pid=5001 activated=1 reason=primary UI process lock busy",
            busyLine("5001")}));
}

TEST_F(PrimaryUILockTest, LockFileProblemsSuppressTheLaunch) {
    std::filesystem::create_directories(startupFile("ui-primary.lock"));
    EXPECT_FALSE(acquirePrimaryUILock(*processes_));
    EXPECT_EQ(log_->messages("APP", "ERROR"),
              std::vector<std::string>{"primary UI lock open failed path=" + startupFile("ui-primary.lock") +
                                       " errno=21 Is a directory"});

    log_->clear();
    std::filesystem::remove_all(home_ + "/.local");
    root_.write("home/tester/.local", "a file where the folder belongs");
    EXPECT_FALSE(acquirePrimaryUILock(*processes_));
    auto errors = log_->messages("APP", "ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(
        errors[0].rfind(
            "primary UI lock directory create failed error=open " + home_ + "/.local failed errno=20", 0),
        0u)
        << errors[0];
}

TEST_F(PrimaryUILockTest, RecordedInstancesThatAreNotOurs) {
    struct Case {
        const char* name;
        std::string executable;
        std::vector<std::string> arguments;
        bool recognised;
    };
    const Case cases[] = {
        {"desktop kavro", ownExecutable_, {}, true},
        {"kavro in another role", ownExecutable_, {"--session-server"}, false},
        {"an unrelated program", "/usr/bin/vim", {}, false},
        {"a process this user may not inspect", "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        processes_->addKavro(otherPID, c.arguments, c.executable);
        // Only the legacy pid file: its process is checked against this installation.
        std::filesystem::remove_all(startupFolder());
        writeStartupFile("ui.pid", "5001\n");
        auto instance = existingGUIInstance(*processes_, std::nullopt);
        EXPECT_EQ(instance.has_value(), c.recognised);
        if (instance) {
            EXPECT_EQ(*instance,
                      (GUIInstanceRecord{otherPID, true, ownBundle_, "legacy-unknown", WallTime::min()}));
            EXPECT_TRUE(startupFileExists("ui.pid"));
        } else {
            EXPECT_FALSE(startupFileExists("ui.pid"));
            EXPECT_EQ(log_->messages("STARTUP][UI", "WARN"),
                      std::vector<std::string>{
                          "stale GUI markers removed reason=PID reused or recorded process is not Kavro UI"});
        }
    }
}

TEST_F(PrimaryUILockTest, RecordOfThisProcessOrAGoneOneIsNoInstance) {
    writeStartupFile("ui-instance.json",
                     encodeGUIInstanceRecord({ownPID(), false, ownBundle_, "20260825.5", {}}));
    EXPECT_FALSE(existingGUIInstance(*processes_, std::nullopt));
    writeStartupFile("ui-instance.json",
                     encodeGUIInstanceRecord({otherPID, false, ownBundle_, "20260825.5", {}}));
    EXPECT_FALSE(existingGUIInstance(*processes_, std::nullopt));  // no such process
    EXPECT_FALSE(startupFileExists("ui-instance.json"));
}

TEST_F(PrimaryUILockTest, LaunchTimeCheck) {
    struct Case {
        const char* name;
        bool launchSupervised;
        bool ownerSupervised;
        const char* ownerVersion;
        bool ownerExits;
        std::optional<std::string> refusal;
        const char* lastLine;
    };
    const Case cases[] = {
        {"supervised duplicate", true, false, "20260825.5", true, "another UI already owns the session",
         "existing GUI activation requested pid=5001 activated=1 reason=supervised duplicate"},
        {"stale owner ends", false, true, "20260825.5", true, std::nullopt,
         "existing GUI exited; current UI may continue old_pid=5001"},
        {"stale owner stays", false, false, "1.0", false,
         "existing UI did not exit; refusing duplicate launch",
         "existing GUI activation requested pid=5001 activated=1 reason=replacement did not converge"},
        {"same build", false, false, "20260825.5", true, "same UI already running",
         "existing GUI activation requested pid=5001 activated=1 reason=same manual UI already running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        setProcessArguments(c.launchSupervised ? std::vector<std::string>{"kavro", "--supervised-ui"}
                                               : std::vector<std::string>{"kavro"});
        recordInstance(c.ownerSupervised, c.ownerVersion, ownBundle_);
        processes_->entry(otherPID).exitsOnTerminate = c.ownerExits;
        EXPECT_EQ(checkSingleInstanceAtLaunch(*processes_), c.refusal);
        auto lines = log_->messages("APP");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(),
                  std::string("instance conflict current_pid=") + std::to_string(ownPID()) +
                      " current_supervised=" + (c.launchSupervised ? "1" : "0") +
                      " existing_pid=5001 existing_supervised=" + (c.ownerSupervised ? "1" : "0") +
                      " existing_version=" + c.ownerVersion + " existing_bundle=" + ownBundle_);
        EXPECT_EQ(lines.back(), c.lastLine);
    }
    setProcessArguments({"kavro"});
    processes_->setAlive(otherPID, false);
    log_->clear();
    EXPECT_EQ(checkSingleInstanceAtLaunch(*processes_), std::nullopt);
    EXPECT_TRUE(log_->contains("single-instance check ok pid=" + std::to_string(ownPID()) + " supervised=0"));
}

}  // namespace
}  // namespace kavro::test
