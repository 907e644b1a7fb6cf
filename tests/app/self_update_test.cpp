// The whole update with the real packaged program: it finds a newer version on a real HTTPS
// server, downloads it, swaps it in, starts it and ends with status 0; the new version takes
// over the single-instance lock and removes the previous version's file.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "https_test_server.h"
#include "test_support.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::read_file;
using test::wait_for;

TEST(SelfUpdateTest, NewVersionTakesOverAndTheOldOneEnds) {
    test::Certificates certificates;
    ASSERT_TRUE(certificates.ok());
    test::Server server(certificates, "good");
    test::TempDir dir;
    const fs::path install = dir.path() / "install";
    const fs::path exe = install / "Corvell_MediaPlayer";
    fs::create_directories(install);
    fs::copy_file(CORVELL_PACKAGED_PROGRAM, exe);
    const std::string new_version = read_file(CORVELL_PACKAGED_PROGRAM) + "NEW";

    bool downloaded = false;
    server.http().Get("/version.json", [&](const httplib::Request&, httplib::Response& response) {
        // Offered until it has been fetched once, so the new version finds nothing newer.
        const nlohmann::json manifest = {{"version", downloaded ? "1.0.1" : "1.0.2"},
                                         {"linux",
                                          {{"url", server.url("/Corvell_MediaPlayer")},
                                           {"sha256", test::sha256_of(new_version)}}}};
        response.set_content(manifest.dump(), "application/json");
    });
    server.http().Get("/Corvell_MediaPlayer",
                      [&](const httplib::Request&, httplib::Response& response) {
                          downloaded = true;
                          response.set_content(new_version, "application/octet-stream");
                      });
    std::ofstream(install / "config.json")
        << nlohmann::json{{"update_url", server.url("/version.json")}}.dump();

    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    setenv("CURL_CA_BUNDLE", certificates.path("ca.pem").c_str(), 1);
    setenv("TMPDIR", dir.path().c_str(), 1);
    std::string program = exe.string();
    char* argv[] = {program.data(), nullptr};
    pid_t old_pid = 0;
    ASSERT_EQ(posix_spawn(&old_pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

    const auto started = std::chrono::steady_clock::now();
    int status = -1;
    ASSERT_EQ(waitpid(old_pid, &status, 0), old_pid);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(read_file(exe).ends_with("NEW"));

    const fs::path log = install / "media_player.log";
    const auto logged = [&](const std::string& text) {
        return read_file(log).find(text) != std::string::npos;
    };
    EXPECT_TRUE(logged("main: Update available: v1.0.2"));
    EXPECT_TRUE(logged("updater: Update applied. Starting the new process and exiting."));
    EXPECT_TRUE(logged("main: Update applied. Exiting so the new version can take over."));
    // The new version came up past the lock, and cleaned up after the old one.
    EXPECT_TRUE(wait_for([&] {
        return logged("updater: Removed previous version file: " + exe.string() + ".old");
    })) << read_file(log);
    EXPECT_FALSE(fs::exists(exe.string() + ".old"));
    EXPECT_TRUE(wait_for([&] { return logged("already on the latest version (v1.0.1)"); }))
        << read_file(log);
    // Two starts, one box-less hand-over: the new version is the one running now.
    std::size_t starts = 0;
    for (std::size_t at = 0; (at = read_file(log).find(" starting", at)) != std::string::npos;
         ++at) {
        ++starts;
    }
    EXPECT_EQ(starts, 2u);
    system(("pkill -KILL -f '^" + exe.string() + "$'").c_str());
}

}  // namespace
}  // namespace corvell
