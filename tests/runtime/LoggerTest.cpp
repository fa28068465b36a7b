#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/FileSystem.h"
#include "base/ProcessRunner.h"
#include "base/UniqueFd.h"
#include "runtime/Logger.h"
#include "support/LogCapture.h"
#include "support/ManualExecutor.h"
#include "support/TemporaryDirectory.h"

namespace kavro::test {
namespace {

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void makeSparseFile(const std::string& path, uint64_t size) {
    std::ofstream(path).close();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// Captures what the process writes to standard output while it lives.
class StandardOutputCapture {
  public:
    StandardOutputCapture() {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = ::open(file_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StandardOutputCapture() { restore(); }
    std::string text() {
        restore();
        return file_.read("stdout");
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    TemporaryDirectory file_;
    int saved_ = -1;
};

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::resetForTesting();
        logging::setStandardOutputEnabled(false);
        primary = dir.file("logs/kavro-mac.log");
        fallback = dir.file("fallback/kavro-mac.log");
        configureLogDestinations(primary, fallback);
    }
    void TearDown() override {
        flushLogQueue();
        logging::resetForTesting();
    }

    TemporaryDirectory dir;
    std::string primary;
    std::string fallback;
};

TEST_F(LoggerTest, LineFormatCarriesTimeLevelTagThreadAndMessage) {
    std::string line = formatLogLine("WARN", "VIDEO][CAPTURE", "k=v x=1", false);
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[WARN\] \[VIDEO\]\[CAPTURE\] \[bg\] k=v x=1\n)")))
        << line;

    logMessage("INFO", "STARTUP][UI", "queued");
    writeLogLineNow("ERROR", "STARTUP", "direct");  // the test body runs on the main thread
    flushLogQueue();
    auto lines = fileLines(primary);
    ASSERT_EQ(lines.size(), 2u);
    std::map<std::string, std::string> byMessage;
    for (const auto& l : lines) byMessage[l.substr(l.rfind(' ') + 1)] = l.substr(25);
    EXPECT_EQ(byMessage["queued"], "[INFO] [STARTUP][UI] [bg] queued");
    EXPECT_EQ(byMessage["direct"], "[ERROR] [STARTUP] [main] direct");
    EXPECT_EQ(currentLogFilePath(), primary);
}

TEST_F(LoggerTest, RotatesOnceTheFileReachesTenMebibytes) {
    ASSERT_FALSE(createDirectories(dir.file("logs")));
    // One byte below the threshold: the line is appended.
    makeSparseFile(primary, logRotationThresholdBytes - 1);
    dir.write("logs/kavro-mac.log.old", "older copy");
    logMessage("INFO", "T", "below");
    flushLogQueue();
    EXPECT_GT(fileSize(primary), logRotationThresholdBytes - 1);
    EXPECT_EQ(dir.read("logs/kavro-mac.log.old"), "older copy");

    // At the threshold: moved to ".old" (replacing the older copy) and a new file starts.
    makeSparseFile(primary, logRotationThresholdBytes);
    logMessage("INFO", "T", "at");
    flushLogQueue();
    EXPECT_EQ(fileSize(dir.file("logs/kavro-mac.log.old")), logRotationThresholdBytes);
    auto lines = fileLines(primary);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("[INFO] [T] [bg] at"));
}

TEST_F(LoggerTest, UnusablePrimaryHandsOverToTheFallback) {
    std::vector<UniqueFd> held;
    struct Case {
        const char* name;
        std::function<void(TemporaryDirectory&, const std::string& primary)> prepare;
    };
    const Case cases[] = {
        {"file where the folder must be",
         [](TemporaryDirectory& d, const std::string&) { d.write("logs", "x"); }},
        {"log file is a symbolic link",
         [](TemporaryDirectory& d, const std::string& p) {
             d.write("victim", "v");
             ASSERT_FALSE(createDirectories(d.file("logs")));
             ASSERT_EQ(symlink(d.file("victim").c_str(), p.c_str()), 0);
         }},
        {"log folder is a symbolic link to a real folder",
         [](TemporaryDirectory& d, const std::string&) {
             ASSERT_FALSE(createDirectories(d.file("real")));
             ASSERT_EQ(symlink(d.file("real").c_str(), d.file("logs").c_str()), 0);
         }},
        {"log file is a second name of another file",
         [](TemporaryDirectory& d, const std::string& p) {
             d.write("victim", "v");
             ASSERT_FALSE(createDirectories(d.file("logs")));
             ASSERT_EQ(link(d.file("victim").c_str(), p.c_str()), 0);
         }},
        {"someone keeps the log folder locked",
         [&held](TemporaryDirectory& d, const std::string&) {
             ASSERT_FALSE(createDirectories(d.file("logs")));
             held.emplace_back(::open(d.file("logs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             ASSERT_EQ(::flock(held.back().get(), LOCK_EX), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory d;
        std::string p = d.file("logs/kavro-mac.log");
        std::string f = d.file("fallback/kavro-mac.log");
        c.prepare(d, p);
        configureLogDestinations(p, f);
        logMessage("WARN", "T", "to fallback");
        flushLogQueue();
        auto lines = fileLines(f);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with("to fallback"));
        if (std::filesystem::exists(d.file("victim"))) {
            EXPECT_EQ(d.read("victim"), "v");
        }
        EXPECT_TRUE(fileLines(d.file("real/kavro-mac.log")).empty());
    }
}

TEST_F(LoggerTest, LineLostFromBothFilesIsReportedOnceOnStandardOutput) {
    dir.write("blocked", "a file where the folder must be");
    std::string path = dir.file("blocked/kavro-mac.log");
    configureLogDestinations(path, path);
    logging::setStandardOutputEnabled(true);
    StandardOutputCapture capture;
    logMessage("ERROR", "T", "lost");
    flushLogQueue();
    std::string out = capture.text();
    logging::setStandardOutputEnabled(false);
    std::string report = "[Kavro][LOGGER] append failed primary=" + path + " fallback=" + path + "\n";
    EXPECT_TRUE(out.ends_with("[ERROR] [T] [bg] lost\n" + report)) << out;
    EXPECT_EQ(out.find(report), out.rfind(report));
}

TEST_F(LoggerTest, RateLimitedLinesCountWhatTheyDrop) {
    ManualClock clock;
    logging::setClock(&clock);
    for (int i = 0; i < 10; ++i) {
        logRateLimited("WARN", "T", "burst", 0, "burst-key");
        flushLogQueue();
        clock.advance(0.005);
    }
    clock.advance(0.1);
    logRateLimited("WARN", "T", "burst", 0, "burst-key");
    // Another key is independent of the first.
    logRateLimited("WARN", "T", "other", 5, "other-key");
    flushLogQueue();
    clock.advance(4.9);
    logRateLimited("WARN", "T", "other", 5, "other-key");
    flushLogQueue();
    clock.advance(0.1);
    logRateLimited("WARN", "T", "other", 5, "other-key");
    flushLogQueue();
    logging::setClock(nullptr);

    std::vector<std::string> messages;
    for (const auto& line : fileLines(primary)) messages.push_back(line.substr(line.find("[bg] ") + 5));
    EXPECT_EQ(messages,
              (std::vector<std::string>{"burst", "burst suppressed=9", "other", "other suppressed=1"}));
}

// The writer is held on its first line while others log: the queue takes
// lines up to its bound, drops the rest without waiting, and the first line
// queued after the drops says how many there were.
TEST_F(LoggerTest, AFullQueueDropsLinesAndTheNextLineCountsThem) {
    struct Case {
        const char* what;
        std::string text;
        size_t logged;
        size_t queued;  // behind the held first line
    };
    const std::string big(100000, 'b');
    const size_t bigPerQueue = logQueueCapacityBytes / (big.size() + 128 + std::string("WARNT").size());
    const Case cases[] = {
        {"many short lines", "short", logQueueCapacityLines + 10, logQueueCapacityLines},
        {"few long lines", big, bigPerQueue + 7, bigPerQueue},
    };
    for (const auto& c : cases) {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool holding = true;
        std::atomic<size_t> written{0};
        std::vector<std::string> marked;
        logging::setLineObserver([&](const std::string& line) {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return !holding; });
            written += 1;
            if (line.find("log_dropped=") != std::string::npos) {
                marked.push_back(line.substr(line.find("[bg] ") + 5, line.size() - line.find("[bg] ") - 6));
            }
        });
        logMessage("WARN", "T", "first");
        {
            // Once the writer holds the first line, that line has left the queue.
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return entered; });
        }
        for (size_t i = 0; i < c.logged; ++i) logMessage("WARN", "T", c.text);
        {
            std::lock_guard lock(mutex);
            holding = false;
        }
        changed.notify_all();
        flushLogQueue();
        logMessage("WARN", "T", "after");
        flushLogQueue();
        logging::setLineObserver(nullptr);
        EXPECT_EQ(written.load(), 1 + c.queued + 1) << c.what;
        EXPECT_EQ(marked,
                  std::vector<std::string>{"after log_dropped=" + std::to_string(c.logged - c.queued)})
            << c.what;
    }
}

TEST_F(LoggerTest, InformationLinesFollowTheStandardModeTable) {
    LogCapture capture;
    logInfo("DISCOVERY", "heartbeat peers=1");
    logInfo("DISCOVERY", "selected interface=en7");
    logDebug("DISCOVERY", "debug only in diagnostic mode");
    logMessage("WARN", "VIDEO][TRACE", "warnings always pass");
    // A dropped line is not counted as suppressed.
    logInfoRateLimited("DIAG", "report dropped", "k", 0);
    logInfoRateLimited("DIAG", "kept", "k", 0);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[INFO] [DISCOVERY] [bg] selected interface=en7",
                                   "[WARN] [VIDEO][TRACE] [bg] warnings always pass",
                                   "[INFO] [DIAG] [bg] kept",
                               }));
}

TEST_F(LoggerTest, DiagnosticModeWritesEverything) {
    LogCapture capture(/*diagnosticMode=*/true);
    logInfo("DISCOVERY", "heartbeat peers=1");
    logDebug("X", "debug");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[INFO] [DISCOVERY] [bg] heartbeat peers=1",
                                                         "[DEBUG] [X] [bg] debug"}));
}

TEST_F(LoggerTest, BannerIsWrittenOncePerProcess) {
    configureProcessLogging("20260825.5");
    configureProcessLogging("20260825.5");
    auto lines = fileLines(primary);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], std::string(80, '='));
    EXPECT_TRUE(
        std::regex_match(lines[2], std::regex("Kavro launch version=20260825\\.5 pid=\\d+ uid=\\d+ euid=\\d+ "
                                              "role=ui time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
        << lines[2];
    EXPECT_EQ(lines[3], "log=" + primary);
    EXPECT_EQ(lines[4], "fallback=" + fallback);
    EXPECT_EQ(lines[5], "log_mode=shared-single-file diagnostics=standard");
    EXPECT_EQ(lines[6], std::string(80, '='));
}

TEST_F(LoggerTest, MergeImportsAnotherLogAndDeletesItOnlyAfterwards) {
    dir.write("other/boot.log", "line one\nbad \xFF byte\n");
    mergeLogFile(dir.file("other/boot.log"), "boot-fallback");
    std::string merged = dir.read("logs/kavro-mac.log");
    EXPECT_EQ(merged, "\n--- imported boot-fallback fallback path=" + dir.file("other/boot.log") +
                          " bytes=20 ---\nline one\nbad \xEF\xBF\xBD byte\n\n--- end imported boot-fallback "
                          "fallback ---\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("other/boot.log")));

    // Nothing happens for the primary itself, a missing file or an empty one.
    dir.write("other/empty.log", "");
    mergeLogFile(primary, "x");
    mergeLogFile(dir.file("other/missing.log"), "x");
    mergeLogFile(dir.file("other/empty.log"), "x");
    EXPECT_EQ(dir.read("logs/kavro-mac.log"), merged);
    EXPECT_TRUE(std::filesystem::exists(dir.file("other/empty.log")));

    // A failed append keeps the source for a later attempt.
    dir.write("other/keep.log", "keep");
    dir.write("blocked", "x");
    configureLogDestinations(dir.file("blocked/kavro-mac.log"), fallback);
    mergeLogFile(dir.file("other/keep.log"), "x");
    EXPECT_EQ(dir.read("other/keep.log"), "keep");
}

// Root writing into a user's home: what it makes there is the user's, and
// nothing on the way may be a link, another user's folder or a FIFO.
TEST_F(LoggerTest, LogInAUsersHomeIsTheUsersAndRefusesWhatTheUserPlanted) {
    const FileOwner user{65534, 65534};
    struct Case {
        const char* name;
        std::function<void(TemporaryDirectory&, const std::string& home)> plant;
        bool reachesTheHome;
    };
    const Case cases[] = {
        {"nothing planted", [](TemporaryDirectory&, const std::string&) {}, true},
        {"a folder on the way is a link",
         [](TemporaryDirectory& d, const std::string& home) {
             ASSERT_FALSE(createDirectories(d.file("elsewhere")));
             ASSERT_EQ(symlink(d.file("elsewhere").c_str(), (home + "/.local/state").c_str()), 0);
         },
         false},
        {"a folder on the way is another user's",
         [](TemporaryDirectory&, const std::string& home) {
             ASSERT_FALSE(createDirectories(home + "/.local/state"));
             ASSERT_EQ(::chown((home + "/.local/state").c_str(), 4242, 4242), 0);
         },
         false},
        {"the log file is a FIFO",
         [](TemporaryDirectory&, const std::string& home) {
             ASSERT_FALSE(createDirectories(home + "/.local/state/Kavro/Logs"));
             ASSERT_EQ(mkfifo((home + "/.local/state/Kavro/Logs/kavro-mac.log").c_str(), 0644), 0);
         },
         false},
        {"the log file is another user's",
         [](TemporaryDirectory& d, const std::string& home) {
             d.write("home/.local/state/Kavro/Logs/kavro-mac.log", "");
             ASSERT_EQ(::chown((home + "/.local/state/Kavro/Logs/kavro-mac.log").c_str(), 4242, 4242), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory d;
        const std::string home = d.file("home");
        // The home's root-owned .local stays as it is; the user owns the home.
        ASSERT_FALSE(createDirectories(home + "/.local"));
        c.plant(d, home);
        ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);
        configureLogDestinations(LogFileLocation::inHome(home, user),
                                 LogFileLocation::atPath(d.file("fallback/kavro-mac.log")));
        logMessage("INFO", "T", "line");
        flushLogQueue();
        EXPECT_EQ(fileLines(d.file("fallback/kavro-mac.log")).size(), c.reachesTheHome ? 0u : 1u);
        EXPECT_TRUE(fileLines(d.file("elsewhere/Kavro/Logs/kavro-mac.log")).empty());
        if (!c.reachesTheHome) continue;
        struct stat st {};
        ASSERT_EQ(::stat((home + "/.local").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        for (const char* made : {"/.local/state", "/.local/state/Kavro", "/.local/state/Kavro/Logs"}) {
            ASSERT_EQ(::stat((home + made).c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_uid, user.uid) << made;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
        }
        ASSERT_EQ(::stat((home + "/.local/state/Kavro/Logs/kavro-mac.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.uid);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(fileLines(home + "/.local/state/Kavro/Logs/kavro-mac.log").size(), 1u);
    }
}

TEST_F(LoggerTest, AnEndingProcessWaitsForItsLogOnlySoLong) {
    // A line stuck in the queue: a task that holds the logging queue.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    logging::setLineObserver([released](const std::string&) { released.wait(); });
    logMessage("INFO", "T", "stuck");
    EXPECT_FALSE(flushLogQueueWithin(0.2));
    release.set_value();
    EXPECT_TRUE(flushLogQueueWithin(30));
    logging::setLineObserver(nullptr);
}

// Several processes append at once: no line is lost or torn, and the file
// rotates exactly once when the shared file crosses the threshold.
TEST_F(LoggerTest, ConcurrentWritersLoseNothingAndRotateOnce) {
    ASSERT_FALSE(createDirectories(dir.file("logs")));
    makeSparseFile(primary, logRotationThresholdBytes - 20000);
    const int writers = 6;
    const int linesPerWriter = 1500;
    std::vector<std::thread> threads;
    std::vector<ProcessResult> results(writers);
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            ProcessOptions options;
            options.timeoutSeconds = 120;
            results[w] = runProcess(
                {KAVRO_LOG_WRITER, primary, fallback, std::to_string(linesPerWriter), "40"}, options);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) ASSERT_TRUE(result.succeeded()) << result.standardError;

    EXPECT_FALSE(std::filesystem::exists(fallback));
    EXPECT_FALSE(std::filesystem::exists(primary + ".old.old"));
    ASSERT_TRUE(std::filesystem::exists(primary + ".old"));
    std::vector<std::string> lines = fileLines(primary + ".old");
    // The sparse prefix has no line feed: it sticks to the first line of the old file.
    ASSERT_FALSE(lines.empty());
    lines.front() = lines.front().substr(lines.front().find_first_not_of('\0'));
    for (const auto& line : fileLines(primary)) lines.push_back(line);

    const std::regex shape(R"(\S+Z \[INFO\] \[TEST\]\[WRITER\] \[bg\] writer=(\d+) seq=(\d+) pad=p{40} end)");
    std::map<std::string, int> nextSequence;
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << "torn line: " << line;
        int sequence = std::stoi(match[2]);
        EXPECT_EQ(sequence, nextSequence[match[1]]) << "writer " << match[1];
        nextSequence[match[1]] = sequence + 1;
    }
    ASSERT_EQ(nextSequence.size(), static_cast<size_t>(writers));
    for (const auto& [writer, next] : nextSequence) EXPECT_EQ(next, linesPerWriter);
    EXPECT_LT(fileSize(primary), logRotationThresholdBytes);
}

}  // namespace
}  // namespace kavro::test
