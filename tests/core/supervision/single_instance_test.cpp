/*
 * Runs the single-instance guard in separate probe processes and checks the "true" or "false" each
 * one prints. Probe starts the program with an adjusted environment and its output on a pipe;
 * answer() reads the first line from that pipe, and kill() ends the process and reaps it. The
 * tests point XDG_CACHE_HOME or HOME into a temporary folder, so the probes of one test compete
 * only with each other. A probe that should keep the lock is started with hold, and its answer is
 * read before the next one starts, which proves it got there first.
 */
#include "single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processes.h"
#include "temp_dir.h"

extern char** environ;

namespace corvell {
namespace {

namespace fs = std::filesystem;
using single_instance::HANDOVER_VARIABLE;
using test::TempDir;

// The probe program in a process of its own, with the environment the test gives it.
class Probe {
public:
    // Starts from the test's own environment and applies env on top: a value replaces the
    // variable, even with an empty string, while nullopt removes it.
    explicit Probe(const std::map<std::string, std::optional<std::string>>& env,
                   bool hold = false) {
        std::map<std::string, std::string> merged;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const auto eq = text.find('=');
            // Splits at the first '=', so "A=b=c" gives the key "A" and the value "b=c".
            merged[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
        }
        for (const auto& [key, value] : env) {
            if (value) {
                merged[key] = *value;
            } else {
                merged.erase(key);
            }
        }
        std::vector<std::string> texts;
        for (const auto& [key, value] : merged) {
            texts.push_back(key + "=" + value);
        }
        // These pointers reach into texts, so texts must be complete before they are taken: a
        // later push_back could move the strings.
        std::vector<char*> envp;
        for (auto& text : texts) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);

        int pipe_fds[2];
        // With O_CLOEXEC the child loses both pipe ends at exec and keeps only the copy made on
        // its standard output.
        EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        std::string program = CORVELL_PROBE;
        std::string mode = hold ? "hold" : "once";
        char* argv[] = {program.data(), mode.data(), nullptr};
        EXPECT_EQ(posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // While this end stayed open here, a probe that exits without a word would never read as
        // end of file, and answer() would sit out its whole wait.
        close(pipe_fds[1]);
        _out = pipe_fds[0];
    }
    ~Probe() {
        kill();
        close(_out);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // The probe's answer: "true" or "false"; "" if none came within `wait`.
    std::string answer(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (text.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd ready{_out, POLLIN, 0};
            // Waits in slices of 100 ms, so the deadline is checked again even when nothing
            // arrives.
            if (poll(&ready, 1, 100) > 0) {
                char buffer[64];
                const ssize_t got = read(_out, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                text.append(buffer, static_cast<std::size_t>(got));
            }
        }
        return text.substr(0, text.find('\n'));
    }

    void kill() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
            // Keeps the destructor from signalling a reaped process id, which the system may have
            // given to another process.
            _pid = -1;
        }
    }

private:
    pid_t _pid = -1;
    int _out = -1;
};

constexpr const char* kLockName = "CorvellMediaPlayer.lock";

TEST(SingleInstanceTest, SecondCopyIsRefusedUntilTheFirstDies) {
    TempDir dir;
    const std::map<std::string, std::optional<std::string>> env = {
        {"XDG_CACHE_HOME", (dir.path() / "cache").string()}};
    Probe first(env, true);
    ASSERT_EQ(first.answer(), "true");
    // The temporary Probe is killed and reaped at the end of this statement, so it is gone before
    // the next one starts.
    EXPECT_EQ(Probe(env).answer(), "false");
    EXPECT_EQ(Probe(env).answer(), "false");

    first.kill();  // SIGKILL: nothing of the first copy releases anything
    // The file outlives its holder, so its mere presence must not refuse the next copy.
    EXPECT_TRUE(fs::exists(dir.path() / "cache" / kLockName));
    EXPECT_EQ(Probe(env).answer(), "true");
}

TEST(SingleInstanceTest, NewVersionWaitsForTheOldOneToEnd) {
    TempDir dir;
    const std::string cache = (dir.path() / "cache").string();
    Probe old_version({{"XDG_CACHE_HOME", cache}}, true);
    ASSERT_EQ(old_version.answer(), "true");
    Probe new_version({{"XDG_CACHE_HOME", cache}, {HANDOVER_VARIABLE, "12345"}});
    EXPECT_EQ(new_version.answer(std::chrono::milliseconds(500)), "");  // still waiting
    old_version.kill();
    EXPECT_EQ(new_version.answer(), "true");
}

TEST(SingleInstanceTest, LockFolderComesFromXdgCacheHomeOrHome) {
    struct Case {
        const char* label;
        std::optional<std::string> xdg;
        fs::path lock;  // relative to the temporary folder
    };
    const std::vector<Case> cases = {
        {"set", "xdg/deeper", "xdg/deeper"},
        {"empty", "", "home/.cache"},
        {"unset", std::nullopt, "home/.cache"},
    };
    for (const auto& [label, xdg, lock] : cases) {
        TempDir dir;
        std::optional<std::string> xdg_value;
        if (xdg) {
            // An empty value must stay empty; joined to the folder it would name a real place.
            xdg_value = xdg->empty() ? "" : (dir.path() / *xdg).string();
        }
        Probe probe({{"XDG_CACHE_HOME", xdg_value}, {"HOME", (dir.path() / "home").string()}});
        EXPECT_EQ(probe.answer(), "true") << label;
        EXPECT_TRUE(fs::is_regular_file(dir.path() / lock / kLockName)) << label;
    }
}

TEST(SingleInstanceTest, UnusableLockPlaceLetsEveryCopyRun) {
    TempDir dir;
    dir.write("file");
    fs::create_directories(dir.path() / "dir-in-place" / kLockName);
    fs::create_directories(dir.path() / "pipe-in-place");
    ASSERT_EQ(mkfifo((dir.path() / "pipe-in-place" / kLockName).c_str(), 0600), 0);
    for (const char* cache : {"file/below", "dir-in-place", "pipe-in-place"}) {
        const std::map<std::string, std::optional<std::string>> env = {
            {"XDG_CACHE_HOME", (dir.path() / cache).string()}};
        // Holding the first probe alive makes the second answer meaningful; a guard stuck on the
        // pipe would show as "" after 20 s.
        Probe first(env, true);
        EXPECT_EQ(first.answer(), "true") << cache;
        EXPECT_EQ(Probe(env).answer(), "true") << cache;
    }
}

}  // namespace
}  // namespace corvell
