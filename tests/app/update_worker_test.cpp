#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "environment.h"
#include "https_server.h"
#include "log_capture.h"
#include "player_app.h"
#include "sha256.h"
#include "temp_dir.h"
#include "updater.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The worker against a real HTTPS server, run on the test's thread so that its log lines can
// be read as soon as it returns.
class UpdateWorkerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        _certificates = new test::Certificates;
        ASSERT_TRUE(_certificates->ok());
        setenv("CURL_CA_BUNDLE", _certificates->path("ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() { delete _certificates; }

    UpdateWorkerTest() : server(*_certificates, "good") {
        setenv("TMPDIR", dir.path().c_str(), 1);
        server.http().Get("/version.json",
                          [this](const httplib::Request&, httplib::Response& response) {
                              response.set_content(manifest.dump(), "application/json");
                          });
        server.http().Get("/Corvell_MediaPlayer",
                          [](const httplib::Request&, httplib::Response& response) {
                              response.set_content(
                                  "\x7F"
                                  "ELF new version",
                                  "application/octet-stream");
                          });
        const fs::path music = dir.path() / "music";
        fs::create_directories(music);
        fs::copy_file(fs::path(CORVELL_TEST_AUDIO_DIR) / "tone.wav", music / "a.wav");
        std::ofstream(dir.path() / "config.json") << json{{"music_folder", music.string()}}.dump();
        app = std::make_unique<PlayerApp>(dir.path() / "config.json");
        // The folder is read off the UI thread: its list plays once the loop has taken it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !app->folder_pending(); }, 10'000));
        settle();
    }

    // Lets what the window posted to the engine run, and the UI loop take its view.
    void settle() {
        app->engine().call([](Player&) {});
        QApplication::processEvents();
    }
    ~UpdateWorkerTest() override { unsetenv("TMPDIR"); }

    std::string worker_log(bool enabled, const std::string& url, bool auto_install) {
        const test::LogCapture log;
        app->updates().look_once({enabled, url, auto_install});
        return log.text();
    }

    static inline test::Certificates* _certificates = nullptr;
    test::TempDir dir;
    test::Server server;
    json manifest = {
        {"version", "1.0.2"},
        {"linux", {{"url", server.url("/Corvell_MediaPlayer")}, {"sha256", std::string(64, 'a')}}}};
    std::unique_ptr<PlayerApp> app;
};

// What a build without the maker's key says first whenever it looks for updates.
const std::string UNSIGNED =
    "main info This build carries no maker's key: updates are not signature-checked.\n";

TEST_F(UpdateWorkerTest, LogsWhatItFound) {
    EXPECT_EQ(worker_log(false, server.url("/version.json"), true), "");
    EXPECT_EQ(worker_log(true, "", true),
              UNSIGNED + "main info Update check: already on the latest version (v1.0.1)\n");
    manifest["version"] = "1.0.1";
    EXPECT_EQ(worker_log(true, server.url("/version.json"), true),
              UNSIGNED + "main info Update check: already on the latest version (v1.0.1)\n");
    manifest["version"] = "v1.0.2";
    EXPECT_EQ(worker_log(true, server.url("/version.json"), false),
              UNSIGNED + "main info Update available: vv1.0.2\n");
    EXPECT_EQ(worker_log(true, server.url("/nothing"), true),
              UNSIGNED +
                  "main info Update check failed: Could not read the update manifest: The "
                  "requested URL returned error: 404\n");
}

TEST_F(UpdateWorkerTest, FailedInstallIsLoggedAndTheMusicGoesOn) {
    ASSERT_TRUE(app->player.playing);
    const std::string log = worker_log(true, server.url("/version.json"), true);
    EXPECT_TRUE(
        log.starts_with(UNSIGNED +
                        "main info Update available: v1.0.2\n"
                        "main error [ERROR] Could not install the update: Checksum mismatch."))
        << log;
    EXPECT_NE(log.find("\n  expected: " + std::string(64, 'a') + "\n  actual:   "),
              std::string::npos);
    settle();
    EXPECT_TRUE(app->player.playing);
    EXPECT_TRUE(app->player.ready);
}

TEST_F(UpdateWorkerTest, OfferOfTheRunningBuildIsNeverInstalled) {
    // A published build that still reports the old version: installing it would restart into
    // the same offer at every start.
    int downloads = 0;
    server.http().Get("/running",
                      [&downloads](const httplib::Request&, httplib::Response&) { ++downloads; });
    manifest["linux"] = {{"url", server.url("/running")}, {"sha256", file_sha256(current_exe())}};
    EXPECT_EQ(worker_log(true, server.url("/version.json"), true),
              UNSIGNED +
                  "main info Update available: v1.0.2\n"
                  "main warning The offered update v1.0.2 is the program already running (same "
                  "SHA-256); not installing it.\n");
    EXPECT_EQ(downloads, 0);
}

TEST_F(UpdateWorkerTest, FailedInstallLeavesNoDownloadBehind) {
    manifest["linux"]["sha256"] = test::sha256_of(
        "\x7F"
        "ELF new version");
    const std::string log = worker_log(true, server.url("/version.json"), true);
    EXPECT_NE(log.find("[ERROR] Could not install the update: Automatic replacement is not "
                       "supported when running from source."),
              std::string::npos)
        << log;
    // The window and the music made way for the new version, and came back.
    EXPECT_TRUE(app->root->isVisible());
    settle();
    EXPECT_TRUE(app->player.playing && !app->player.paused);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("mediaplayer_update_"))
            << entry.path();
    }
}

TEST_F(UpdateWorkerTest, ClosingTheWindowDoesNotWaitForASilentServer) {
    // A listener that never answers: the worker's request waits for its time-out.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    socklen_t length = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    app->config["update_url"] =
        "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/version.json";

    QTimer::singleShot(300, app->root.get(), [this] { app->root->close(); });
    const auto started = std::chrono::steady_clock::now();
    app->run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(app->wait_for_workers(std::chrono::milliseconds(100)));  // main ends here
    QApplication::processEvents();                                        // the engine's last view
    EXPECT_FALSE(app->player.ready);
    close(silent);  // lets the worker end, so that the test can clean up
    app.reset();
}

}  // namespace
}  // namespace corvell
