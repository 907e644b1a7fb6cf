#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config_manager.h"
#include "download_folder.h"
#include "environment.h"
#include "failed_updates.h"
#include "processes.h"
#include "temp_dir.h"
#include "update_swap.h"
#include "updater.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// A file that cannot be opened reads as an empty string, so a comparison with "" holds both for a
// missing file and for an empty one.
std::string read(const fs::path& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// Runs a program to its end with extra environment variables; answers its standard output.
std::string run(const std::vector<std::string>& command,
                const std::map<std::string, std::string>& extra_env) {
    // The variables are set in the test process itself, because the child is given environ as it
    // stands. They are unset at the end, so that the next run does not inherit them.
    for (const auto& [name, value] : extra_env) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, and it closes the read end, which it has no
    // use for. Its standard error stays that of the test.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // posix_spawn wants an array of pointers to writable characters, closed by a null pointer. The
    // pointers lead into args, which therefore must neither change nor go away before the spawn.
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end before reading: read reports the end only when no
    // process holds one, so the loop below would wait for ever.
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
    // end. The exit status is not looked at; callers judge by the text and the files.
    waitpid(pid, nullptr, 0);
    for (const auto& [name, value] : extra_env) {
        unsetenv(name.c_str());
    }
    // Keeps the first line without its line feed; with no line feed, find answers npos and the
    // whole text is returned.
    return text.substr(0, text.find('\n'));
}

// A packaged program installed in a folder of its own, and a new version downloaded beside.
class SwapTest : public ::testing::Test {
protected:
    // Both files are the same probe. The three letters appended to the download do not stop it
    // from running, as the loader ignores bytes after an ELF program's own, and they let is_new
    // tell the two apart. The download gets mode 0600, so it cannot be started until the swap has
    // given it execute permission.
    SwapTest() {
        fs::create_directories(app.parent_path());
        fs::copy_file(CORVELL_SWAP_PROBE, app);
        fs::copy_file(CORVELL_SWAP_PROBE, download);
        std::ofstream(download, std::ios::app | std::ios::binary) << "NEW";
        fs::permissions(download, fs::perms::owner_read | fs::perms::owner_write);
    }

    // The marker's path goes to the old version, which passes its environment on to the new one;
    // that is how the new one knows where to report.
    std::string apply(const fs::path& new_file) {
        return run({app.string(), "apply", new_file.string()},
                   {{"CORVELL_TEST_MARKER", marker.string()}});
    }

    // Polls for up to 20 seconds, as the new version runs on its own. The probe writes its report
    // under another name and renames it, so once the marker exists it can be read whole.
    bool new_version_started() const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return fs::exists(marker);
    }

    static bool is_new(const fs::path& path) { return read(path).ends_with("NEW"); }

    // Has to come first: the paths below are built from it, and the constructor's body then finds
    // them ready.
    TempDir dir;
    const fs::path app = dir.path() / "install" / "Corvell_MediaPlayer";
    const fs::path old = dir.path() / "install" / "Corvell_MediaPlayer.old";
    const fs::path staged = dir.path() / "install" / "Corvell_MediaPlayer.new";
    const fs::path download = dir.path() / "mediaplayer_update_1234";
    // Kept out of the install folder, so that a listing of that folder shows only what the swap
    // put there.
    const fs::path marker = dir.path() / "started";
};

// Follows a successful swap up to the trial: the new version runs under its ".new" name while the
// program's own file is still the old one, and the state file records the phase "trying".
TEST_F(SwapTest, NewVersionIsTriedFromBesideTheProgram) {
    std::ofstream(old) << "left by an earlier update";
    const std::string output =
        run({app.string(), "apply", download.string()}, {{"CORVELL_TEST_MARKER", marker.string()},
                                                         {"LD_LIBRARY_PATH", "/launcher/lib"},
                                                         {"LD_LIBRARY_PATH_ORIG", "/saved/lib"}});
    EXPECT_EQ(output, "ok");
    EXPECT_FALSE(is_new(app));  // the program's name is the new version's only once it is up
    EXPECT_TRUE(is_new(staged));
    EXPECT_FALSE(fs::exists(old));  // the earlier leftover is gone
    EXPECT_FALSE(fs::exists(download));
    const std::string state = read(app.parent_path() / "update_state.json");
    // Searches the raw text, blanks included, so a change in how the state's JSON is laid out
    // breaks this check even when the values are the same.
    EXPECT_NE(state.find("\"phase\": \"trying\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"new_version\": \"1.0.2\""), std::string::npos) << state;
    ASSERT_TRUE(new_version_started());
    const std::string report = read(marker);
    // The three standard streams and the report back to the old version, nothing else.
    EXPECT_NE(report.find("descriptors=4\n"), std::string::npos) << report;
    // The launcher's library path must not reach the new version. The saved value takes its place,
    // and the variable that held it is dropped.
    EXPECT_NE(report.find("LD_LIBRARY_PATH=/saved/lib\n"), std::string::npos) << report;
    EXPECT_NE(report.find("LD_LIBRARY_PATH_ORIG=(unset)\n"), std::string::npos) << report;
    // This one expects npos, unlike its neighbours: the handover variable has to be set, whatever
    // its value.
    EXPECT_EQ(report.find("handover=(unset)"), std::string::npos) << report;
    EXPECT_NE(report.find("exe=" + staged.string() + "\n"), std::string::npos) << report;
}

TEST_F(SwapTest, NewVersionGetsThePreviousPermissionBitsWithExecuteForAll) {
    // Pairs of the old program's mode and the one the new version must get: the nine permission
    // bits, with execute added for owner, group and others. For example 0750 | 0111 is 0751, and
    // 06750 first loses its 06000 and then gives 0751 too.
    const std::vector<std::pair<fs::perms, fs::perms>> cases = {
        {static_cast<fs::perms>(0700), static_cast<fs::perms>(0711)},
        {static_cast<fs::perms>(0755), static_cast<fs::perms>(0755)},
        {static_cast<fs::perms>(0750), static_cast<fs::perms>(0751)},
        // Set-user-ID, set-group-ID and sticky bits are never carried over.
        {static_cast<fs::perms>(06750), static_cast<fs::perms>(0751)},
        {static_cast<fs::perms>(01755), static_cast<fs::perms>(0755)},
    };
    for (const auto& [before, after] : cases) {
        // Starts over with an empty install folder, so that neither the staged file nor the state
        // file of the case before can affect this one.
        fs::remove_all(app.parent_path());
        fs::remove(marker);  // and the state of the update tried before
        fs::create_directories(app.parent_path());
        fs::copy_file(CORVELL_SWAP_PROBE, app);
        // Overwriting is needed in the first round, where the constructor has already made the
        // download; a successful swap removes it, so later rounds copy it anew.
        fs::copy_file(CORVELL_SWAP_PROBE, download, fs::copy_options::overwrite_existing);
        fs::permissions(download, fs::perms::owner_read | fs::perms::owner_write);
        fs::permissions(app, before);
        EXPECT_EQ(apply(download), "ok");
        // The mask covers the set-ID and sticky bits as well as the nine others, so a special bit
        // carried over would show up as a difference.
        EXPECT_EQ(fs::status(staged).permissions() & fs::perms::mask, after);
        // Waiting here also keeps the rounds apart: a version that started late could otherwise
        // write its marker during the next case and pass for that one's.
        EXPECT_TRUE(new_version_started());
    }
}

TEST_F(SwapTest, FailuresLeaveThePreviousVersionInPlaceAndRemoveTheDownload) {
    // A failed swap removes the download as well, so an attempt that needs one has to begin with a
    // new copy.
    const auto fresh_download = [&] {
        fs::copy_file(CORVELL_SWAP_PROBE, download, fs::copy_options::overwrite_existing);
        return download;
    };
    // The leftover cannot be removed: nothing changes but the download, which is gone.
    fs::create_directories(old / "not empty");
    EXPECT_EQ(apply(fresh_download()),
              "UpdateError: Could not put the new version beside this one: the previous "
              "version file " +
                  old.string() + " cannot be removed");
    EXPECT_FALSE(is_new(app));
    EXPECT_FALSE(fs::exists(download));
    fs::remove_all(old);

    // The download is gone: nothing changes.
    EXPECT_TRUE(apply(dir.path() / "vanished")
                    .starts_with("UpdateError: Could not put the new version beside this one: "));
    EXPECT_TRUE(fs::exists(app));
    EXPECT_FALSE(fs::exists(staged));

    // A file of another user, as someone could put in a shared temporary folder, is refused.
    if (getuid() == 0) {
        ASSERT_EQ(chown(fresh_download().c_str(), 65534, 65534), 0);
        EXPECT_EQ(apply(download), "UpdateError: Could not put the new version beside this one: " +
                                       download.string() +
                                       " is not a file of this user: Operation not permitted");
        EXPECT_FALSE(fs::exists(staged));
    }

    // Not a program: it cannot start, and nothing of it is left.
    const fs::path text = dir.path() / "mediaplayer_update_text";
    std::ofstream(text) << "not a program";
    // This failure comes later than the ones above, when the new version is to be started, so the
    // swap has to undo its own preparations. Only the start of the message is compared, as the
    // system's reason follows it.
    EXPECT_TRUE(apply(text).starts_with("UpdateError: Could not start the new version: "));
    EXPECT_FALSE(is_new(app));
    EXPECT_TRUE(fs::exists(app));
    EXPECT_FALSE(fs::exists(text));
    EXPECT_FALSE(fs::exists(old));
    std::vector<std::string> installed;
    // Lists the whole folder instead of asking for known names, so a leftover of any name fails
    // the test, the state file included.
    for (const auto& entry : fs::directory_iterator(app.parent_path())) {
        installed.push_back(entry.path().filename().string());
    }
    // No stray copy, and no update under way.
    EXPECT_EQ(installed, std::vector<std::string>{"Corvell_MediaPlayer"});
}

// A /tmp on tmpfs is common: the download must not have to be renamed into place.
TEST_F(SwapTest, DownloadOnAnotherFileSystemIsInstalled) {
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    struct stat here {};
    struct stat there {};
    // Equal device numbers would mean one file system, where a rename works and the case under
    // test does not arise.
    if (!fs::is_directory(shm, ec) || stat(shm.c_str(), &there) != 0 ||
        stat(dir.path().c_str(), &here) != 0 || here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second file system at hand";
    }
    const fs::path folder = shm / ("mediaplayer_update_" + std::to_string(getpid()));
    fs::create_directory(folder);
    // The file bears the name of its folder, the layout a download has in the cleanup test too.
    // The process id in the name keeps test runs side by side from sharing a folder.
    const fs::path elsewhere = folder / folder.filename();
    fs::copy_file(download, elsewhere, fs::copy_options::overwrite_existing);
    EXPECT_EQ(apply(elsewhere), "ok");
    EXPECT_TRUE(is_new(staged));
    EXPECT_FALSE(fs::exists(folder));  // the download and its folder are gone
    EXPECT_TRUE(new_version_started());
    // Clears /dev/shm even if the checks above failed, as this folder lies outside the fixture's
    // temporary one. The error code keeps a failure here from throwing.
    fs::remove_all(folder, ec);
}

// Fills a temporary folder with both forms of leftover, a folder holding a file and a bare file,
// next to things that must stay: another name, a download in use and, when run as root, another
// user's file.
TEST_F(SwapTest, CleanupRemovesStaleDownloadsOfThisUserOnly) {
    const fs::path temporary = dir.path() / "tmp";
    fs::create_directories(temporary / "mediaplayer_update_aB3dE9");
    std::ofstream(temporary / "mediaplayer_update_aB3dE9" / "mediaplayer_update_aB3dE9")
        << "300 MB, cut short";
    std::ofstream(temporary / "mediaplayer_update_123") << "from an older version";
    std::ofstream(temporary / "other") << "not ours";
    // Another copy of this user is downloading into this one: it holds it.
    const fs::path busy = temporary / "mediaplayer_update_busy";
    fs::create_directories(busy);
    std::ofstream(busy / "mediaplayer_update_busy") << "half an update";
    // The hold is taken by the test process while the cleanup runs in the probe, so it has to be
    // visible from one process to another.
    hold_download_folder(busy);
    const bool root = getuid() == 0;
    if (root) {  // another user's download is none of ours
        std::ofstream(temporary / "mediaplayer_update_nobody") << "someone else's";
        ASSERT_EQ(chown((temporary / "mediaplayer_update_nobody").c_str(), 65534, 65534), 0);
    }
    const fs::path log = dir.path() / "log";
    // TMPDIR points the probe's search at the prepared folder, away from the real temporary one.
    run({app.string(), "cleanup", log.string()}, {{"TMPDIR", temporary.string()}});
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temporary)) {
        left.push_back(entry.path().filename().string());
    }
    // A directory is listed in no particular order; sorting makes the result comparable with the
    // expected lists, which are written in sorted order.
    std::sort(left.begin(), left.end());
    const std::vector<std::string> expected =
        root ? std::vector<std::string>{"mediaplayer_update_busy", "mediaplayer_update_nobody",
                                        "other"}
             : std::vector<std::string>{"mediaplayer_update_busy", "other"};
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(busy / "mediaplayer_update_busy"));
    discard_download(busy / "mediaplayer_update_busy");  // lets go of it, and removes it
    EXPECT_FALSE(fs::exists(busy));
    EXPECT_NE(read(log).find("INFO    updater: Removed a leftover update download: " +
                             (temporary / "mediaplayer_update_123").string()),
              std::string::npos);
}

TEST_F(SwapTest, CleanupKeepsTheFilesOfAnUpdateUnderWayOnly) {
    const fs::path log = dir.path() / "log";
    fs::create_directory(dir.path() / "empty-tmp");
    // The empty temporary folder keeps real leftovers on the machine out of the test: removing one
    // would add a line to the log, which the first check expects to be empty.
    const auto cleanup = [&] {
        run({app.string(), "cleanup", log.string()},
            {{"TMPDIR", (dir.path() / "empty-tmp").string()}});
    };
    cleanup();
    EXPECT_EQ(read(log), "");  // nothing to remove, nothing logged

    const std::vector<std::string> leftovers = {".new", ".old", ".failed", ".placing"};
    const auto make_leftovers = [&] {
        for (const std::string& suffix : leftovers) {
            std::ofstream(app.string() + suffix) << "half a copy";
        }
    };
    // An update under way (its state says so) keeps them.
    make_leftovers();
    // The object names no phase, so it is the presence of the state file that protects the
    // leftovers here, not what it says.
    std::ofstream(app.parent_path() / "update_state.json") << "{}";
    cleanup();
    for (const std::string& suffix : leftovers) {
        EXPECT_TRUE(fs::exists(app.string() + suffix)) << suffix;
    }
    // Without one, they go.
    fs::remove(app.parent_path() / "update_state.json");
    cleanup();
    for (const std::string& suffix : leftovers) {
        EXPECT_FALSE(fs::exists(app.string() + suffix)) << suffix;
    }
    EXPECT_NE(read(log).find("Removed " + app.string() + ".old, left by an earlier update."),
              std::string::npos);
}

// Uses a list file of its own. A missing file means no failures; a full list drops its oldest
// entry; and a file with unusable content counts as empty and can be written to again.
TEST(FailedUpdatesTest, AreRememberedBoundedAndSurviveABrokenFile) {
    TempDir dir;
    const fs::path list = dir.path() / "failed_updates.json";
    EXPECT_FALSE(failed_before(std::string(64, 'a'), list));
    remember_failed(std::string(64, 'a'), "1.0.2", list);
    EXPECT_TRUE(failed_before(std::string(64, 'a'), list));
    EXPECT_FALSE(failed_before(std::string(64, 'b'), list));  // a later build is installed

    remember_failed(std::string(64, 'a'), "1.0.2", list);  // once is enough
    // Makes distinct texts of 64 characters, the length of a SHA-256 in hex: 62 times 'c' and two
    // decimal digits, so 7 ends in "07" and 12 in "12".
    const auto digest = [](std::size_t i) {
        return std::string(62, 'c') + static_cast<char>('0' + i / 10) +
               static_cast<char>('0' + i % 10);
    };
    // With the first digest already in the list, this many more make one too many. That one must
    // go, while digest(0), now the oldest, must still be found.
    for (std::size_t i = 0; i < MAX_REMEMBERED_FAILURES; ++i) {
        remember_failed(digest(i), "", list);
    }
    EXPECT_FALSE(failed_before(std::string(64, 'a'), list));  // the oldest went
    EXPECT_TRUE(failed_before(digest(0), list));
    EXPECT_TRUE(failed_before(digest(MAX_REMEMBERED_FAILURES - 1), list));

    // Three kinds of damage: text that is not JSON, an object where a list belongs, and a list
    // whose elements are not the expected entries. Opening the stream replaces what the round
    // before stored.
    for (const std::string broken : {"{not json", R"({"sha256": "x"})", "[1, null, \"a\"]"}) {
        std::ofstream(list) << broken;
        EXPECT_FALSE(failed_before(std::string(64, 'a'), list)) << broken;
        remember_failed(std::string(64, 'a'), "1.0.2", list);
        EXPECT_TRUE(failed_before(std::string(64, 'a'), list)) << broken;
    }
}

TEST(SwapInDevelopmentRunTest, IsRefusedAndTouchesNoProgramFile) {
    TempDir dir;
    const fs::path file = dir.write("mediaplayer_update_1", "new");
    try {
        try_new_version(file, {UpdateState::Phase::trying, "program", std::string(64, 'a'),
                               std::string(64, 'b'), "1.0.1", "1.0.2"});
        // Reached only if no exception came; without it, a swap that wrongly went through would
        // pass unnoticed.
        ADD_FAILURE() << "a development run replaced itself";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "Automatic replacement is not supported when running from source.");
    }
    EXPECT_FALSE(fs::exists(file));  // a download is never left behind
    EXPECT_FALSE(fs::exists(current_exe().string() + ".old"));
    cleanup_old();  // does nothing here
}

TEST(CleanChildEnvTest, RestoresSavedLibraryPaths) {
    setenv("LD_LIBRARY_PATH", "/launcher/lib", 1);
    setenv("LD_LIBRARY_PATH_ORIG", "/saved/lib", 1);
    setenv("DYLD_LIBRARY_PATH", "/kept", 1);
    // Makes sure that this variable has no saved value, even if the test was started with one: the
    // path must then be kept as it is, not removed.
    unsetenv("DYLD_LIBRARY_PATH_ORIG");
    setenv("CORVELL_TEST_OTHER", "as it was", 1);
    const auto env = clean_child_env();
    // Looking up with at() throws when the name is missing, so a variable that was dropped fails
    // the test just as a wrong value does.
    EXPECT_EQ(env.at("LD_LIBRARY_PATH"), "/saved/lib");
    EXPECT_FALSE(env.contains("LD_LIBRARY_PATH_ORIG"));
    EXPECT_EQ(env.at("DYLD_LIBRARY_PATH"), "/kept");
    EXPECT_EQ(env.at("CORVELL_TEST_OTHER"), "as it was");
}

}  // namespace
}  // namespace corvell
