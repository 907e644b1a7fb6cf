// The whole update with the real packaged program and a real HTTPS server: the new version is
// downloaded, swapped in and started; the old one waits until the new one shows that it runs,
// and puts itself back when it does not; the new one keeps the previous version until it has
// proven itself, and puts it back when it fails before. Signed releases come from the maker's
// real release tool.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio_files.h"
#include "environment.h"
#include "file_text.h"
#include "https_server.h"
#include "processes.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::read_file;
using test::wait_for;

const fs::path kAudio = CORVELL_TEST_AUDIO_DIR;

long long milliseconds_since(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 then)
        .count();
}

// Runs a command line through the shell; its exit status.
int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SelfUpdateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        _certificates = new test::Certificates;
        ASSERT_TRUE(_certificates->ok());
    }
    static void TearDownTestSuite() { delete _certificates; }

    SelfUpdateTest() : server(*_certificates, "good") {
        if (!holds_the_download_back) {
            allow_download.set_value();
        }
        fs::create_directories(install);
        fs::create_directories(music);
        for (const char* name : {"tone.wav", "tone.ogg", "tone.flac"}) {
            fs::copy_file(kAudio / name, music / name);
        }
        server.http().Get("/version.json", [this](const httplib::Request&, httplib::Response& r) {
            // Offered until it has been fetched once, so the new version finds nothing newer.
            const std::lock_guard guard(offer_lock);
            r.set_content(downloads == 0 ? manifest : R"({"version": "1.0.1"})",
                          "application/json");
        });
        server.http().Get("/Corvell_MediaPlayer",
                          [this](const httplib::Request&, httplib::Response& response) {
                              download_allowed.wait();
                              const std::lock_guard guard(offer_lock);
                              ++downloads;
                              response.set_content(new_version, "application/octet-stream");
                          });
        std::ofstream(install / "config.json") << nlohmann::json{
            {"update_url", server.url("/version.json")},
            {"music_folder", music.string()}}.dump();
        setenv("QT_QPA_PLATFORM", CORVELL_TEST_QT_PLATFORM, 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", output.c_str(), 1);
        unsetenv("SDL_DISKAUDIODELAY");  // real time
        setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
        setenv("CURL_CA_BUNDLE", _certificates->path("ca.pem").c_str(), 1);
        setenv("TMPDIR", dir.path().c_str(), 1);
        test::preload(CORVELL_ZERO_CHANNEL_CRASH);
    }

    ~SelfUpdateTest() override {
        for (const pid_t id : processes()) {
            kill(id, SIGKILL);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("CORVELL_TEST_BAD_RELEASE");
        for (const char* name :
             {"LD_PRELOAD", "CORVELL_CRASH_FLAG", "CORVELL_FULL_FLAG", "CORVELL_CUT_AFTER",
              "CORVELL_CUT_PHASE", "CORVELL_CUT_SIGNAL", "CORVELL_CUT_WHO", "CORVELL_CUT_DONE"}) {
            unsetenv(name);
        }
        unsetenv("TMPDIR");  // the folder goes with this test
    }

    // Installs `program` and offers `offered` as v1.0.2, unsigned.
    void prepare(const fs::path& program, const std::string& offered) {
        fs::copy_file(program, exe);
        old_version = read_file(exe);
        offer("1.0.2", offered);
    }

    // Offers `offered` as `version`, unsigned, from now on, to the next check.
    void offer(const std::string& version, const std::string& offered) {
        const std::lock_guard guard(offer_lock);
        new_version = offered;
        downloads = 0;
        manifest = nlohmann::json{{"version", version},
                                  {"linux",
                                   {{"url", server.url("/Corvell_MediaPlayer")},
                                    {"sha256", test::sha256_of(new_version)}}}}
                       .dump();
    }

    void start() {
        std::string program = exe.string();
        char* argv[] = {program.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    }

    // The processes of the installed program: started from its name or from a file beside it
    // (a new version on trial runs from ".new", the restorer from ".old"), replaced or not.
    std::vector<pid_t> processes() const { return test::processes_of(exe); }

    // The player of the program: the child of its watchdog.
    std::optional<pid_t> current_player() const { return test::child_among(processes()); }

    // Only one watchdog and its player run: nothing is left unwatched or still handing over,
    // and no new version on trial is still to take the program's name.
    bool settled() const {
        const auto running = processes();
        return running.size() == 2 && test::child_among(running).has_value() &&
               !(on_trial() && !test::processes_of(new_file).empty());
    }

    bool on_trial() const {
        std::ifstream in(install / "update_state.json");
        const auto state = nlohmann::json::parse(in, nullptr, false);
        const std::string phase = state.is_object() ? state.value("phase", "") : "";
        return phase == "trying" || phase == "placing";
    }

    std::string log() const { return read_file(install / "media_player.log"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    bool wait_logged(const std::string& text, std::chrono::seconds limit = 30s) const {
        return wait_for([&] { return logged(text); }, limit);
    }

    bool sound_since(fs::file_time_type since) const { return test::sound_since(output, since); }

    // The old process's exit status, once it ended (-1: it did not within `limit`).
    int old_process_status(std::chrono::seconds limit) {
        int status = -1;
        if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
            return -1;
        }
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The files in the program's folder, by name.
    std::vector<std::string> installed_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(install)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The update's lock file stays: removing it could let two processes hold two locks.
    static inline const std::vector<std::string> kInstalled = {"Corvell_MediaPlayer", "config.json",
                                                               "media_player.log", "update.lock"};
    static inline const std::vector<std::string> kInstalledAfterAFailure = {
        "Corvell_MediaPlayer", "config.json", "failed_updates.json", "media_player.log",
        "update.lock"};

    // Every process of the program started from now on carries the library that cuts an
    // update's life after a step, and crashes a player on request.
    void preload_cut_after_step() {
        test::preload(CORVELL_CUT_AFTER_STEP);
        setenv("CORVELL_CRASH_FLAG", crash_flag.c_str(), 1);
    }

    // The player of the program crashes by itself, as a bug in it would make it.
    void crash_player() {
        const auto player = current_player();
        ASSERT_TRUE(player);
        std::ofstream(crash_flag.string() + ".tmp") << *player;
        fs::rename(crash_flag.string() + ".tmp", crash_flag);
    }

    // Sends `number` to every process of the program; true once they have all ended.
    bool end_all(int number) const {
        for (const pid_t id : processes()) {
            kill(id, number);
        }
        return wait_for([&] { return processes().empty(); }, 30s);
    }

    std::vector<std::string> remembered_failures() const {
        std::vector<std::string> digests;
        std::ifstream in(install / "failed_updates.json");
        if (in) {
            for (const auto& entry : nlohmann::json::parse(in)) {
                digests.push_back(entry.value("sha256", ""));
            }
        }
        return digests;
    }

    static inline test::Certificates* _certificates = nullptr;
    static inline bool holds_the_download_back = false;  // set by a test's fixture first
    test::Server server;
    test::TempDir dir;
    const fs::path install = dir.path() / "install";
    const fs::path exe = install / "Corvell_MediaPlayer";
    const fs::path old_file = install / "Corvell_MediaPlayer.old";
    const fs::path new_file = install / "Corvell_MediaPlayer.new";
    const fs::path music = dir.path() / "music";
    const fs::path output = dir.path() / "out.raw";
    const fs::path crash_flag = dir.path() / "crash";
    std::mutex offer_lock;              // the server's threads read the offer
    std::promise<void> allow_download;  // a test that holds the download back keeps it unset
    std::shared_future<void> download_allowed = allow_download.get_future().share();
    std::string manifest;
    // Whole programs: compared as truths, never printed (a failure would print megabytes).
    std::string old_version;
    std::string new_version;
    std::atomic<int> downloads{0};
    pid_t pid = 0;
};

TEST_F(SelfUpdateTest, NewVersionTakesOverAndKeepsThePreviousOneUntilItHasProvenItself) {
    prepare(CORVELL_PACKAGED_PROGRAM, read_file(CORVELL_PACKAGED_PROGRAM) + "NEW");
    start();
    // The old version ends once the new one runs, within the 5 s of its hand-over; the new one
    // was tried from beside the program and then took its name.
    EXPECT_EQ(old_process_status(40s), 0) << log();
    EXPECT_TRUE(wait_for([&] { return read_file(exe) == new_version; })) << log();
    EXPECT_TRUE(
        logged("main: This build carries no maker's key: updates are not "
               "signature-checked."));
    EXPECT_TRUE(logged("main: Update available: v1.0.2"));
    EXPECT_TRUE(
        logged("updater: Started the new version v1.0.2 from " + exe.string() + ".new to try it."));
    EXPECT_TRUE(logged("watchdog: Version 1.0.1 is up; the previous version can end."));
    EXPECT_TRUE(logged("main: Update applied. Exiting so the new version can take over."));
    EXPECT_TRUE(
        wait_logged("watchdog: Version 1.0.1 has come up and now runs as " + exe.string() + "."));
    ASSERT_TRUE(wait_logged("already on the latest version (v1.0.1)")) << log();
    // On probation: the previous version stays beside it.
    EXPECT_TRUE(logged("watchdog: Version 1.0.1 is on probation"));
    EXPECT_TRUE(read_file(old_file) == old_version);

    // Closed normally (a logout): it has proven itself, and the previous version goes.
    for (const pid_t id : processes()) {
        kill(id, SIGTERM);
    }
    EXPECT_TRUE(
        wait_logged("watchdog: Version 1.0.1 has proven itself (it was closed "
                    "normally); removed the previous version file " +
                    old_file.string() + "."))
        << log();
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(wait_for([&] { return processes().empty(); }));
    EXPECT_TRUE(remembered_failures().empty());
    EXPECT_EQ(installed_files(), kInstalled);
}

TEST_F(SelfUpdateTest, ReleaseThatCrashesAtStartIsRolledBackByTheOldVersion) {
    prepare(CORVELL_PACKAGED_PROGRAM, read_file(CORVELL_BAD_RELEASE));
    start();
    ASSERT_TRUE(wait_logged("updater: Started the new version v1.0.2 from "));
    const auto started_new = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        wait_logged("[ERROR] The new version v1.0.2 did not come up (it ended by "
                    "SIGABRT); removed it, and v1.0.1 plays on. v1.0.2 will not be installed "
                    "again."))
        << log();
    const auto rolled_back = fs::file_time_type::clock::now();
    EXPECT_TRUE(read_file(exe) == old_version);
    EXPECT_EQ(installed_files(), kInstalledAfterAFailure);
    EXPECT_EQ(remembered_failures(), std::vector<std::string>{test::sha256_of(new_version)});
    // The old version plays on: its music comes back, and it still runs.
    EXPECT_TRUE(wait_for([&] { return sound_since(rolled_back); }));
    std::cout << "music from the old version again " << milliseconds_since(started_new)
              << " ms after it started a release that crashes after 2 s\n";
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);

    // At its next start the same release is offered again, and left alone.
    kill(pid, SIGTERM);
    ASSERT_EQ(old_process_status(20s), 0);
    downloads = 0;
    start();
    EXPECT_TRUE(
        wait_logged("main: The offered update v1.0.2 failed here before; not installing "
                    "it again."))
        << log();
    EXPECT_EQ(downloads, 0);
}

TEST_F(SelfUpdateTest, ReleaseThatNeverComesUpIsEndedAndRolledBack) {
    setenv("CORVELL_TEST_BAD_RELEASE", "hang", 1);
    prepare(CORVELL_PACKAGED_PROGRAM, read_file(CORVELL_BAD_RELEASE));
    start();
    ASSERT_TRUE(
        wait_logged("[ERROR] The new version v1.0.2 did not come up (it did not report "
                    "within 30 s); removed it, and v1.0.1 plays on.",
                    60s))
        << log();
    const auto rolled_back = fs::file_time_type::clock::now();
    EXPECT_TRUE(read_file(exe) == old_version);
    EXPECT_TRUE(wait_for([&] { return sound_since(rolled_back); }));
    // The hung release was ended: only the old version's two processes run.
    EXPECT_TRUE(wait_for([&] { return processes().size() == 2; })) << processes().size();
}

// SIGTERM to the old version's watchdog alone (a logout signals every process too) while a
// release that never comes up is on trial: the old version ends it and removes it, and the
// next start plays the old version, with nothing held against the release.
TEST_F(SelfUpdateTest, OldVersionClosedDuringATrialEndsItAndLeavesNothing) {
    setenv("CORVELL_TEST_BAD_RELEASE", "hang", 1);
    prepare(CORVELL_PACKAGED_PROGRAM, read_file(CORVELL_BAD_RELEASE));
    start();
    ASSERT_TRUE(wait_logged("main: Waiting up to 30 s for v1.0.2 to come up.")) << log();
    kill(pid, SIGTERM);
    EXPECT_EQ(old_process_status(20s), 0) << log();
    EXPECT_TRUE(
        wait_logged("main: This version closed while v1.0.2 was on trial; ended it and "
                    "removed it."))
        << log();
    EXPECT_TRUE(wait_for([&] { return processes().empty(); })) << processes().size();
    EXPECT_EQ(installed_files(), kInstalled);

    const auto restarted = fs::file_time_type::clock::now();
    start();
    EXPECT_TRUE(wait_for([&] { return sound_since(restarted); }));
    EXPECT_TRUE(read_file(exe) == old_version);
    EXPECT_TRUE(remembered_failures().empty());
}

TEST_F(SelfUpdateTest, NewVersionThatCrashesOnProbationPutsThePreviousOneBack) {
    prepare(CORVELL_PACKAGED_PROGRAM, read_file(CORVELL_PACKAGED_PROGRAM) + "NEW");
    preload_cut_after_step();
    start();
    ASSERT_EQ(old_process_status(40s), 0) << log();
    ASSERT_TRUE(wait_logged("watchdog: Version 1.0.1 is on probation")) << log();
    ASSERT_TRUE(wait_logged("already on the latest version (v1.0.1)")) << log();
    downloads = 0;  // the release is offered again
    const auto crashed = std::chrono::steady_clock::now();
    crash_player();  // a crash of its own, outside any decoder call
    ASSERT_TRUE(
        wait_logged("watchdog: [ERROR] Version 1.0.1 failed on probation (SIGSEGV); the "
                    "previous version v1.0.1 takes its place again."))
        << log();
    EXPECT_TRUE(
        wait_logged("watchdog: Put v1.0.1 back in place of v1.0.2, which failed on "
                    "probation; starting it."))
        << log();
    const auto rolled_back = fs::file_time_type::clock::now();
    EXPECT_TRUE(read_file(exe) == old_version);
    // The previous version runs again, plays, and does not take that release again.
    EXPECT_EQ(remembered_failures(), std::vector<std::string>{test::sha256_of(new_version)});
    EXPECT_TRUE(wait_for([&] { return sound_since(rolled_back); }));
    std::cout << "music from the previous version " << milliseconds_since(crashed)
              << " ms after the new one crashed\n";
    EXPECT_TRUE(
        wait_logged("main: The offered update v1.0.2 failed here before; not installing "
                    "it again."))
        << log();
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(installed_files(), kInstalledAfterAFailure);
}

// A new version that fails on probation while its ".old" is no longer the previous version
// (replaced, damaged): nothing unchecked runs, and it plays on, the only whole version.
TEST_F(SelfUpdateTest, NewVersionThatCrashesOnProbationWithADamagedOldPlaysOn) {
    prepare(CORVELL_PACKAGED_PROGRAM, read_file(CORVELL_PACKAGED_PROGRAM) + "NEW");
    preload_cut_after_step();
    start();
    ASSERT_EQ(old_process_status(40s), 0) << log();
    ASSERT_TRUE(wait_logged("watchdog: Version 1.0.1 is on probation")) << log();
    fs::remove(old_file);
    std::ofstream(old_file) << "damaged";
    crash_player();
    ASSERT_TRUE(
        wait_logged("failed on probation (SIGSEGV), but stays: it is the only whole "
                    "version here."))
        << log();
    const auto after = fs::file_time_type::clock::now();
    EXPECT_TRUE(wait_for([&] { return sound_since(after); })) << log();
    EXPECT_TRUE(read_file(exe) == new_version);
    EXPECT_FALSE(fs::exists(old_file));
}

// A file that crashes the decoder is the file's fault, not the new version's: the file is left
// out and the version stays on probation.
TEST_F(SelfUpdateTest, FileThatCrashesTheDecoderOnProbationKeepsTheNewVersion) {
    // The music (with the file) arrives once the new version is on probation, as a share that
    // mounts late does, so that the old version never plays it.
    std::ofstream(music / "tone.zzz-no-channels.wav", std::ios::binary) << test::zero_channel_wav();
    const fs::path later = dir.path() / "music-later";
    fs::rename(music, later);
    prepare(CORVELL_PACKAGED_PROGRAM, read_file(CORVELL_PACKAGED_PROGRAM) + "NEW");
    start();
    ASSERT_EQ(old_process_status(40s), 0) << log();
    ASSERT_TRUE(wait_logged("watchdog: Version 1.0.1 is on probation")) << log();
    fs::rename(later, music);
    ASSERT_TRUE(wait_logged("watchdog: Version 1.0.1 stays: a file was to blame.", 60s)) << log();
    const auto after = fs::file_time_type::clock::now();
    EXPECT_TRUE(wait_for([&] { return sound_since(after); }));
    EXPECT_TRUE(wait_for([&] { return read_file(exe) == new_version; }));
    EXPECT_TRUE(read_file(old_file) == old_version);
    EXPECT_FALSE(logged("failed on probation"));
}

// A shop that runs day and night is offered its next update by a player its watchdog restarted:
// the version that put itself under the name starts its players from there, and the second
// update takes the name as the first did, leaving a clean folder.
TEST_F(SelfUpdateTest, TwoUpdatesInARowTheSecondFromAPlayerItsWatchdogRestarted) {
    const std::string program = read_file(CORVELL_SHORT_PROBATION_PROGRAM);
    prepare(CORVELL_SHORT_PROBATION_PROGRAM, program + "NEW");
    start();
    ASSERT_EQ(old_process_status(40s), 0) << log();
    ASSERT_TRUE(wait_logged("has proven itself (it has played for")) << log();
    EXPECT_EQ(installed_files(), kInstalled);

    const std::string newest = program + "NEWER";
    offer("1.0.3", newest);
    const auto first = current_player();  // started on trial, from the copy it was tried from
    ASSERT_TRUE(first);
    const pid_t watchdog = test::parent_of(*first);
    // The restarted player is its watchdog's new child (the next version it may start on trial
    // is the player's child).
    const auto restarted_player = [&]() -> pid_t {
        for (const pid_t id : processes()) {
            if (id != *first && test::parent_of(id) == watchdog) {
                return id;
            }
        }
        return 0;
    };
    kill(*first, SIGSEGV);
    const auto crashed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return restarted_player() != 0; }));
    // Between its fork and its exec a child still shows its parent's file: wait for the exec.
    // The restarted player may also have started the trial and ended already.
    fs::path restarted;
    wait_for(
        [&] {
            std::error_code gone;
            restarted =
                fs::read_symlink("/proc/" + std::to_string(restarted_player()) + "/exe", gone);
            return gone || restarted == exe;
        },
        5s);
    EXPECT_TRUE(restarted.empty() || restarted == exe) << restarted << ": not the program's name";
    ASSERT_TRUE(wait_logged("updater: Started the new version v1.0.3 from " + exe.string() +
                            ".new to try it."))
        << log();
    ASSERT_TRUE(wait_for([&] { return read_file(exe) == newest; }, 40s)) << log();
    ASSERT_TRUE(wait_for(
        [&] {
            const std::string text = log();
            return text.find("has proven itself") != text.rfind("has proven itself");
        },
        40s))
        << log();
    const auto placed = fs::file_time_type::clock::now();
    EXPECT_TRUE(wait_for([&] { return sound_since(placed); }));
    std::cout << "second update proven and playing " << milliseconds_since(crashed)
              << " ms after the crash that restarted the player\n";
    EXPECT_EQ(log().find("(deleted)"), std::string::npos) << log();
    EXPECT_EQ(installed_files(), kInstalled);
    EXPECT_TRUE(remembered_failures().empty());
    EXPECT_TRUE(end_all(SIGTERM));
}

// The program started again by hand the moment a trial begins (a second click, a login script):
// that start waits for the update's step and leaves the update to the copy that lives it.
TEST_F(SelfUpdateTest, ASecondStartDuringATrialLeavesTheUpdateAlone) {
    prepare(CORVELL_PACKAGED_PROGRAM, read_file(CORVELL_PACKAGED_PROGRAM) + "NEW");
    start();
    ASSERT_TRUE(wait_logged("updater: Started the new version v1.0.2 from")) << log();
    std::string program = exe.string();
    char* argv[] = {program.data(), nullptr};
    pid_t second = 0;
    ASSERT_EQ(posix_spawn(&second, program.c_str(), nullptr, nullptr, argv, environ), 0);
    EXPECT_EQ(old_process_status(40s), 0) << log();
    EXPECT_TRUE(wait_logged("watchdog: Version 1.0.1 is on probation")) << log();
    EXPECT_TRUE(wait_logged("goes on with the update to v1.0.2 (")) << log();
    EXPECT_TRUE(wait_for([&] { return read_file(exe) == new_version; })) << log();
    EXPECT_FALSE(logged("was not finished")) << log();
    EXPECT_TRUE(read_file(old_file) == old_version);
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
}

// A kill from outside during the trial (a person, a logout's end) is no fault of the release:
// it is removed, the old version plays on, and it is tried again at a later start.
TEST_F(SelfUpdateTest, ReleaseKilledFromOutsideDuringItsTrialIsTriedAgainLater) {
    setenv("CORVELL_TEST_BAD_RELEASE", "hang", 1);
    prepare(CORVELL_PACKAGED_PROGRAM, read_file(CORVELL_BAD_RELEASE));
    start();
    ASSERT_TRUE(wait_logged("main: Waiting up to 30 s for v1.0.2 to come up.")) << log();
    const auto on_trial = processes();
    for (const pid_t id : on_trial) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(id) + "/exe", ec) == exe.string() + ".new") {
            kill(id, SIGKILL);
        }
    }
    ASSERT_TRUE(
        wait_logged("main: The new version v1.0.2 was ended from outside before it came up (it "
                    "ended by SIGKILL); removed it, and v1.0.1 plays on."))
        << log();
    const auto after = fs::file_time_type::clock::now();
    EXPECT_TRUE(wait_for([&] { return sound_since(after); }));
    EXPECT_TRUE(remembered_failures().empty());
    EXPECT_EQ(installed_files(), kInstalled);
}

// A player stopped from outside (SIGSTOP) on probation hangs by no fault of the new version.
TEST_F(SelfUpdateTest, PlayerStoppedFromOutsideOnProbationKeepsTheNewVersion) {
    prepare(CORVELL_PACKAGED_PROGRAM, read_file(CORVELL_PACKAGED_PROGRAM) + "NEW");
    start();
    ASSERT_EQ(old_process_status(40s), 0) << log();
    ASSERT_TRUE(wait_logged("watchdog: Version 1.0.1 is on probation")) << log();
    const auto player = current_player();
    ASSERT_TRUE(player);
    kill(*player, SIGSTOP);
    ASSERT_TRUE(wait_logged("No file was to blame: it was stopped from outside.")) << log();
    EXPECT_TRUE(wait_logged("watchdog: Version 1.0.1 stays: the failure came from outside."));
    const auto after = fs::file_time_type::clock::now();
    EXPECT_TRUE(wait_for([&] { return sound_since(after); }));
    EXPECT_TRUE(read_file(exe) == new_version);
    EXPECT_TRUE(read_file(old_file) == old_version);
    EXPECT_FALSE(logged("failed on probation"));
}

// The previous version cannot be put back under the name (the disk is full): it plays from
// ".old" meanwhile, and takes the name at a later start once it can.
TEST_F(SelfUpdateTest, RollbackOntoAFullDiskStillPlaysThePreviousVersion) {
    prepare(CORVELL_PACKAGED_PROGRAM, read_file(CORVELL_PACKAGED_PROGRAM) + "NEW");
    preload_cut_after_step();
    const fs::path full = dir.path() / "full";
    setenv("CORVELL_FULL_FLAG", full.c_str(), 1);
    start();
    ASSERT_EQ(old_process_status(40s), 0) << log();
    ASSERT_TRUE(wait_logged("watchdog: Version 1.0.1 is on probation")) << log();
    std::ofstream(full).put('x');
    const auto crashed = std::chrono::steady_clock::now();
    crash_player();
    ASSERT_TRUE(
        wait_logged("watchdog: [ERROR] Could not put v1.0.1 back under the program's "
                    "name ("))
        << log();
    EXPECT_TRUE(logged("it plays from " + old_file.string() + " meanwhile"));
    const auto restore_failed = fs::file_time_type::clock::now();
    ASSERT_TRUE(wait_for([&] { return sound_since(restore_failed); })) << log();
    std::cout << "music from the previous version, its name full, " << milliseconds_since(crashed)
              << " ms after the new one crashed\n";

    // A later start, with room again: the previous version takes its name.
    fs::remove(full);
    ASSERT_TRUE(end_all(SIGTERM));
    start();
    EXPECT_TRUE(
        wait_logged("watchdog: Put v1.0.1 back in place of v1.0.2, which failed on "
                    "probation; starting it."))
        << log();
    EXPECT_TRUE(wait_for([&] { return read_file(exe) == old_version; }));
    const auto restored = fs::file_time_type::clock::now();
    EXPECT_TRUE(wait_for([&] { return sound_since(restored); }));
    EXPECT_EQ(remembered_failures(), std::vector<std::string>{test::sha256_of(new_version)});
}

// A forged or stale state that asks for a rollback, with a file planted as ".old": the planted
// file never runs, and the program plays.
TEST_F(SelfUpdateTest, ForgedRollbackRunsNoPlantedPreviousVersion) {
    fs::copy_file(CORVELL_PACKAGED_PROGRAM, exe);
    const fs::path ran = dir.path() / "planted-ran";
    std::ofstream(old_file) << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
    fs::permissions(old_file, fs::perms::owner_all);
    const std::string planted = read_file(old_file);
    std::ofstream(install / "update_state.json") << nlohmann::json{
        {"phase", "rolling back"},
        {"program", "Corvell_MediaPlayer"},
        {"old_sha256", test::sha256_of("what the update kept")},
        {"new_sha256", test::sha256_of(read_file(exe))},
        {"old_version", "1.0.0"},
        {"new_version", "1.0.1"}}.dump();
    start();
    ASSERT_TRUE(
        wait_logged("is not the previous version v1.0.0 (its SHA-256 differs); it is not "
                    "run."))
        << log();
    const auto after = fs::file_time_type::clock::now();
    EXPECT_TRUE(wait_for([&] { return sound_since(after); }));
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(fs::exists(install / "update_state.json"));
}

// An update that comes while the music's share is away: the engine waits on it and cannot pause,
// so this version does not step aside (both versions would sound together); the update waits
// for a later start, and the music goes on when the share is back.
class UpdateWhileTheShareIsAwayTest : public SelfUpdateTest {
protected:
    static void SetUpTestSuite() {
        SelfUpdateTest::SetUpTestSuite();
        holds_the_download_back = true;
    }
    static void TearDownTestSuite() {
        holds_the_download_back = false;
        SelfUpdateTest::TearDownTestSuite();
    }
    UpdateWhileTheShareIsAwayTest() {
        test::preload(CORVELL_SLOW_STORAGE);
        setenv("CORVELL_SLOW_UNDER", music.c_str(), 1);
        setenv("CORVELL_STALL_FLAG", stall_flag.c_str(), 1);
    }
    ~UpdateWhileTheShareIsAwayTest() override {
        try {
            allow_download.set_value();  // no server thread waits past the test
        } catch (const std::future_error&) {
            // the test let it go already
        }
        fs::remove(stall_flag);
        unsetenv("CORVELL_SLOW_UNDER");
        unsetenv("CORVELL_STALL_FLAG");
    }

    const fs::path stall_flag = dir.path() / "share-away";
};

TEST_F(UpdateWhileTheShareIsAwayTest, WaitsForALaterStartInsteadOfSoundingTwice) {
    prepare(CORVELL_PACKAGED_PROGRAM, read_file(CORVELL_PACKAGED_PROGRAM) + "NEW");
    start();
    const auto before = fs::file_time_type::clock::now();
    ASSERT_TRUE(wait_for([&] { return sound_since(before); })) << log();
    std::ofstream(stall_flag) << "away";
    ASSERT_TRUE(wait_for([&] { return fs::exists(stall_flag.string() + ".waited"); })) << log();
    allow_download.set_value();
    EXPECT_TRUE(
        wait_logged("main: The update to v1.0.2 waits for a later start: the music could "
                    "not be paused (its storage does not answer)."))
        << log();
    EXPECT_FALSE(logged("Started the new version"));
    EXPECT_EQ(processes().size(), 2u) << "only this version's watchdog and player";
    fs::remove(stall_flag);
    const auto back = fs::file_time_type::clock::now();
    EXPECT_TRUE(wait_for([&] { return sound_since(back); })) << log();
    EXPECT_EQ(installed_files(), kInstalled);
}

// An update's life cut right after each of its steps, as a kill, a logout (SIGTERM to every
// process of the program) or a power cut would cut it. Then the program is started as a person
// would: it must run a version that has come up here before, play, and leave no stray file
// after a normal close.
struct CutPoint {
    const char* step;
    const char* operation;  // after a rename or a link to `target`
    const char* target;     // in the program's folder
    const char* phase;      // for the state file: the phase it then holds
    bool on_probation;      // the cut comes after a crash of the new version on probation
    // Which version runs at the next start: after a kill of the process that made the step
    // (a player it left unwatched hands its music to a new start of its own file), after a
    // kill of every process, and after SIGTERM (the process that made the step finishes what
    // it was doing first).
    bool new_after_kill_self;
    bool new_after_kill_all;
    bool new_after_term;
};

struct Cut {
    CutPoint point;
    int signal;
    const char* who;  // "self": the process that made the step; "all": every one of ours
};

void PrintTo(const Cut& cut, std::ostream* out) {
    *out << cut.point.step << ", signal " << cut.signal << " to " << cut.who;
}

std::string cut_name(const ::testing::TestParamInfo<Cut>& info) {
    std::string name = info.param.point.step;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name + (info.param.signal == SIGKILL ? "_killed_" : "_terminated_") + info.param.who;
}

std::vector<Cut> cuts() {
    const CutPoint points[] = {
        {"trial noted", "rename", "update_state.json", "trying", false, false, false, false},
        {"placing noted", "rename", "update_state.json", "placing", false, true, false, true},
        {"previous version kept", "link", "Corvell_MediaPlayer.old", nullptr, false, true, false,
         true},
        {"new version under the name", "rename", "Corvell_MediaPlayer", nullptr, false, true, true,
         true},
        {"probation noted", "rename", "update_state.json", "probation", false, true, true, true},
        {"rollback noted", "rename", "update_state.json", "rolling back", true, false, false,
         false},
        {"previous version back", "rename", "Corvell_MediaPlayer", nullptr, true, false, false,
         false},
    };
    std::vector<Cut> all;
    for (const CutPoint& point : points) {
        all.push_back({point, SIGKILL, "self"});
        all.push_back({point, SIGKILL, "all"});
        all.push_back({point, SIGTERM, "all"});
    }
    return all;
}

class CutUpdateTest : public SelfUpdateTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(CutUpdateTest, NextStartRunsAVersionThatCameUpAndLeavesNoStrayFile) {
    const Cut& cut = GetParam();
    const fs::path done = dir.path() / "cut";
    prepare(CORVELL_PACKAGED_PROGRAM, read_file(CORVELL_PACKAGED_PROGRAM) + "NEW");
    preload_cut_after_step();
    setenv("CORVELL_CUT_AFTER",
           (std::string(cut.point.operation) + " " + (install / cut.point.target).string()).c_str(),
           1);
    if (cut.point.phase != nullptr) {
        setenv("CORVELL_CUT_PHASE", cut.point.phase, 1);
    }
    setenv("CORVELL_CUT_SIGNAL", std::to_string(cut.signal).c_str(), 1);
    setenv("CORVELL_CUT_WHO", cut.who, 1);
    setenv("CORVELL_CUT_DONE", done.c_str(), 1);
    if (cut.point.on_probation) {
        std::ofstream(done) << "not before the new version is on probation";
    }
    start();
    if (cut.point.on_probation) {
        // The old version has ended: its player is not taken for the new one's.
        ASSERT_EQ(old_process_status(40s), 0) << log();
        ASSERT_TRUE(wait_logged("watchdog: Version 1.0.1 is on probation", 60s)) << log();
        ASSERT_TRUE(wait_logged("already on the latest version (v1.0.1)")) << log();
        fs::remove(done);
        crash_player();
    }
    ASSERT_TRUE(wait_for([&] { return fs::exists(done); }, 60s)) << log();
    const auto cut_at = fs::file_time_type::clock::now();
    const auto cut_clock = std::chrono::steady_clock::now();
    // What survived the cut goes on until it plays under its watchdog, or nothing did; then it
    // is closed.
    EXPECT_TRUE(
        wait_for([&] { return processes().empty() || (sound_since(cut_at) && settled()); }, 60s))
        << log();
    if (sound_since(cut_at)) {
        std::cout << "music " << milliseconds_since(cut_clock) << " ms after the cut\n";
    } else {
        std::cout << "no process of the program left after the cut\n";
    }
    ASSERT_TRUE(end_all(SIGTERM)) << log();
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
        pid = 0;
    }
    unsetenv("LD_PRELOAD");

    const auto restarted = fs::file_time_type::clock::now();
    const auto restart_clock = std::chrono::steady_clock::now();
    start();
    EXPECT_TRUE(wait_for([&] { return sound_since(restarted); }, 60s)) << log();
    std::cout << "music " << milliseconds_since(restart_clock) << " ms after the next start\n";
    EXPECT_TRUE(wait_logged("main: Corvell Media Player 1.0.1 starting")) << log();
    const bool new_expected = cut.signal == SIGTERM                 ? cut.point.new_after_term
                              : std::string_view(cut.who) == "self" ? cut.point.new_after_kill_self
                                                                    : cut.point.new_after_kill_all;
    EXPECT_EQ(read_file(exe) == new_version, new_expected) << log();
    ASSERT_TRUE(end_all(SIGTERM)) << log();
    EXPECT_EQ(installed_files(), cut.point.on_probation ? kInstalledAfterAFailure : kInstalled)
        << log();
    if (cut.point.on_probation) {
        EXPECT_EQ(remembered_failures(), std::vector<std::string>{test::sha256_of(new_version)});
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CutUpdateTest, ::testing::ValuesIn(cuts()), cut_name);

// Signed releases, made with the maker's release tool and a key made for the test; the
// program under test carries that key's public half.
class SignedUpdateTest : public SelfUpdateTest {
protected:
    // Writes version.json for `release` with `key`, as the maker would, checked against the
    // public key `trust`; the tool's exit status.
    int make_release(const fs::path& key, const std::string& trust,
                     const std::string& release_bytes) {
        const fs::path folder = dir.path() / "release";
        fs::create_directories(folder);
        std::ofstream(folder / "Corvell_MediaPlayer", std::ios::binary) << release_bytes;
        const int status =
            shell(std::string(CORVELL_RELEASE_TOOL) + " --version 1.0.2 --base-url " +
                  server.url("/") + " --key " + key.string() + " --trust '" + trust + "' --out " +
                  (folder / "version.json").string() +
                  " linux=" + (folder / "Corvell_MediaPlayer").string() + " >/dev/null");
        manifest = read_file(folder / "version.json");
        return status;
    }
};

TEST_F(SignedUpdateTest, OnlyAReleaseSignedWithTheMakersKeyIsInstalled) {
    // Signed with a stranger's key (a take-over of the web host): refused before any download.
    // The stranger's own tool checks the release against the stranger's own public key.
    const fs::path stranger = dir.path() / "stranger.pem";
    ASSERT_EQ(shell("openssl genpkey -algorithm ed25519 -out " + stranger.string()), 0);
    const auto stranger_public =
        test::run({CORVELL_RELEASE_TOOL, "--public-key", stranger.string()});
    ASSERT_EQ(stranger_public.status, 0) << stranger_public.output;
    prepare(CORVELL_SIGNED_PROGRAM, read_file(CORVELL_SIGNED_PROGRAM) + "NEW");
    ASSERT_EQ(make_release(stranger, std::string(trim(stranger_public.output)), new_version), 0);
    start();
    EXPECT_TRUE(wait_logged("main: Update check failed: The update is not signed by the maker."))
        << log();
    EXPECT_EQ(downloads, 0);
    EXPECT_FALSE(logged("updates are not signature-checked"));
    kill(pid, SIGTERM);
    ASSERT_EQ(old_process_status(20s), 0);

    // Signed with the maker's key: installed, and the new version comes up.
    ASSERT_EQ(make_release(CORVELL_TEST_MAKER_KEY, CORVELL_TEST_MAKER_PUBLIC, new_version), 0);
    start();
    EXPECT_EQ(old_process_status(40s), 0) << log();
    EXPECT_TRUE(wait_for([&] { return read_file(exe) == new_version; }));
    EXPECT_TRUE(wait_logged("watchdog: Version 1.0.1 is up; the previous version can end."));
}

}  // namespace
}  // namespace corvell
