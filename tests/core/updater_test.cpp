/*
 * Runs check() against real HTTPS servers on localhost and compares the record, log line or error
 * text it gives. One set of certificates is made for the suite and its CA is put in the
 * environment before the first test. Each test then gets a server of its own that answers
 * /version.json with the fixture's body string, so a test picks its manifest by filling body
 * before it calls check(). The later tests cover manifest rules first and then failures of
 * address, transport and certificate name. No build is ever downloaded, so build URLs and digests
 * only need the right form.
 */
#include "updater.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging.h"
#include "test_support.h"
#include "version.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kDigest(64, 'a');

// A test CA made at test time, and server certificates it signed: one for localhost and
// 127.0.0.1, one for another name.
class Certificates {
public:
    // Writes all files into the temporary directory, where path() later finds them by name. Both
    // server certificates come from the same CA and differ in their subjectAltName, which lets a
    // test fail on the host name alone.
    Certificates() {
        const std::string d = dir_.path().string();
        const std::string script =
            "set -e; cd '" + d +
            "'\n"
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Corvell Test CA' 2>/dev/null\n"
            "for name in good other; do\n"
            "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout $name.key -out $name.csr -subj /CN=$name 2>/dev/null\n"
            "done\n"
            "echo 'subjectAltName=DNS:localhost,IP:127.0.0.1' > good.ext\n"
            "echo 'subjectAltName=DNS:other.example' > other.ext\n"
            "for name in good other; do\n"
            "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-days 2 -extfile $name.ext -out $name.pem 2>/dev/null\n"
            "done\n";
        // The quoted 'EOS' keeps the outer shell from expanding $name, so the inner bash receives
        // the script as written and expands it in its loops. With set -e the first failing openssl
        // call ends the script with a non-zero status, which leaves ok_ false.
        ok_ = std::system(("bash -c \"$(cat <<'EOS'\n" + script + "EOS\n)\"").c_str()) == 0;
    }
    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

private:
    test::TempDir dir_;
    bool ok_ = false;
};

// A real HTTPS server on 127.0.0.1, on a port of its own, in a thread of its own.
class Server {
public:
    // Binds before the thread starts, so port_ is final and url() can be used as soon as the
    // constructor returns. The name picks the pair of files, for example "good" loads good.pem and
    // good.key.
    Server(const Certificates& certificates, const std::string& name)
        : server_(certificates.path(name + ".pem").c_str(),
                  certificates.path(name + ".key").c_str()) {
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Bound already: connections wait in the backlog until the loop runs.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // The order matters: stop() makes listen_after_bind() return, and without it join() would wait
    // forever. The join is needed too, since destroying a std::thread that is still joinable ends
    // the program.
    ~Server() {
        server_.stop();
        thread_.join();
    }
    // The thread's lambda holds this, so the object must stay at one address.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    httplib::SSLServer& http() { return server_; }
    std::string url(const std::string& path) const {
        return "https://localhost:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

class UpdaterTest : public ::testing::Test {
protected:
    // Runs once, before any fixture is built, because the fixture's constructor dereferences
    // certificates_. The last argument of setenv replaces a value already present, so a
    // developer's own CA setting does not get in the way.
    static void SetUpTestSuite() {
        certificates_ = new Certificates;
        ASSERT_TRUE(certificates_->ok()) << "openssl could not make the test certificates";
        setenv("CURL_CA_BUNDLE", certificates_->path("ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() { delete certificates_; }

    // The handler reads body when a request arrives, not when it is registered, so one test can
    // serve several manifests in turn. It runs on a server thread and also records the User-Agent
    // header for the test to compare.
    UpdaterTest() : server(*certificates_, "good") {
        server.http().Get("/version.json",
                          [this](const httplib::Request& request, httplib::Response& response) {
                              user_agent = request.get_header_value("User-Agent");
                              response.set_content(body, "application/json");
                          });
    }

    // A manifest offering `version`, with a Linux build on this server unless told otherwise.
    json manifest(const std::string& version = "1.0.2") const {
        return {{"version", version},
                {"linux", {{"url", server.url("/Corvell_MediaPlayer")}, {"sha256", kDigest}}}};
    }

    std::optional<UpdateInfo> check_with(const json& document,
                                         const std::string& platform = "linux") {
        body = document.dump();
        return check(server.url("/version.json"), 5, platform);
    }

    // The UpdateError message the check gives, or "" when it gives none.
    std::string failure(const json& document, const std::string& platform = "linux") {
        // Other exception types pass through and fail the test. An empty result covers both a
        // record and "no update", so callers that need to tell them apart use check_with().
        try {
            check_with(document, platform);
        } catch (const UpdateError& e) {
            return e.what();
        }
        return "";
    }

    static inline Certificates* certificates_ = nullptr;
    Server server;
    std::string body;
    std::string user_agent;
};

TEST_F(UpdaterTest, NewerVersionGivesTheRecord) {
    // The spaces around the version must go while the "v" stays, and the upper-case digest must
    // come back in lower case. The notes, by contrast, must keep their spaces.
    json document = manifest(" v1.2 ");
    document["linux"]["sha256"] = std::string(64, 'A');
    document["notes"] = "  Faster start.  ";
    const auto info = check_with(document);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "v1.2");
    EXPECT_EQ(info->url, server.url("/Corvell_MediaPlayer"));
    EXPECT_EQ(info->sha256, kDigest);
    EXPECT_EQ(info->notes, "  Faster start.  ");
    EXPECT_EQ(info->platform, "linux");
    EXPECT_EQ(user_agent, USER_AGENT);
}

TEST_F(UpdaterTest, NothingToDo) {
    EXPECT_FALSE(check("", 5));  // no request at all
    // Not newer: nothing else is looked at, however broken.
    EXPECT_FALSE(check_with({{"version", "1.0.1"}, {"linux", "garbage"}, {"sha256", "xyz"}}));
    EXPECT_FALSE(check_with({{"version", "0.9"}}));
    // A version that is null or has no number counts as not newer, whereas a missing or blank one
    // is an error, as ManifestRules shows.
    EXPECT_FALSE(check_with({{"version", nullptr}}));
    EXPECT_FALSE(check_with({{"version", "latest"}}));
}

TEST_F(UpdaterTest, MissingBuildIsSkippedWithALogLine) {
    // Must exist before the check whose line it captures. The whole text is compared, so any
    // further log line would fail the test.
    const test::LogCapture log;
    json document = {{"version", "1.0.2"}, {"url", server.url("/x")}, {"sha256", kDigest}};
    EXPECT_FALSE(check_with(document));  // the top-level fields are for Windows only
    EXPECT_EQ(log.text(),
              "updater info Update 1.0.2 exists but has no 'linux' build in the manifest. "
              "Skipping.\n");
    // An entry of the wrong type is treated like an absent one: no record and no exception.
    document["linux"] = "not an object";
    EXPECT_FALSE(check_with(document));
}

TEST_F(UpdaterTest, WindowsReadsTheLegacyFieldsOnlyWithoutAWindowsObject) {
    const json legacy = {
        {"version", "1.0.2"}, {"url", server.url("/old.exe")}, {"sha256", kDigest}};
    auto info = check_with(legacy, "windows");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->url, server.url("/old.exe"));
    EXPECT_EQ(info->platform, "windows");

    // A "windows" entry that is a string does not count as an object, so the top-level fields
    // still apply.
    json text_entry = legacy;
    text_entry["windows"] = "not an object";
    ASSERT_TRUE(check_with(text_entry, "windows"));

    // Once "windows" is an object the top-level fields are ignored, even to fill a gap: the digest
    // at the top level does not make up for the one missing here.
    json without_digest = legacy;
    without_digest["windows"] = {{"url", server.url("/new.exe")}};
    EXPECT_EQ(failure(without_digest, "windows"), "The manifest has no download info for windows.");
    EXPECT_EQ(failure({{"version", "1.0.2"}}, "windows"),
              "The manifest has no download info for windows.");
}

TEST_F(UpdaterTest, ManifestRules) {
    // Nothing needs to listen on this port, since the URL is only examined. Its row expects no
    // error because the comparison covers the host and leaves out the port.
    const std::string other_port = "https://localhost:" + std::to_string(server.port() + 1) + "/x";
    // Takes json values instead of strings so that a row can pass null. The version stays at
    // 1.0.2, which is newer, so the check gets as far as the build.
    const auto with_build = [&](const json& url, const json& sha256) {
        json document = manifest();
        document["linux"] = {{"url", url}, {"sha256", sha256}};
        return document;
    };
    struct Case {
        const char* label;
        json document;
        std::string expected;  // "" for a record
    };
    const std::vector<Case> cases = {
        {"no version", {{"linux", {}}}, "The manifest must contain a version."},
        {"blank version", {{"version", "   "}}, "The manifest must contain a version."},
        {"no url",
         {{"version", "1.0.2"}, {"linux", {{"sha256", kDigest}}}},
         "The manifest has no download info for linux."},
        {"http url", with_build("http://localhost/x", kDigest), "The download URL must use https."},
        {"null url", with_build(nullptr, kDigest), "The download URL must use https."},
        {"capital scheme", with_build("HTTPS://LocalHost/x", kDigest), ""},
        {"other port", with_build(other_port, kDigest), ""},
        {"other host", with_build("https://example.org/x", kDigest),
         "The download URL points to a different host than the manifest."},
        {"sub-domain", with_build("https://sub.localhost/x", kDigest),
         "The download URL points to a different host than the manifest."},
        {"user information", with_build("https://localhost@evil.example/x", kDigest),
         "The download URL points to a different host than the manifest."},
        {"query before @", with_build("https://evil.example?@localhost/x", kDigest),
         "The download URL points to a different host than the manifest."},
        {"no host", with_build("https:///x", kDigest),
         "The download URL points to a different host than the manifest."},
        {"63 digits", with_build("https://localhost/x", std::string(63, 'a')),
         "The sha256 value is malformed."},
        {"65 digits", with_build("https://localhost/x", std::string(65, 'a')),
         "The sha256 value is malformed."},
        {"letter beyond f", with_build("https://localhost/x", std::string(63, 'a') + "g"),
         "The sha256 value is malformed."},
        {"top level a list", json::array({1}), "The manifest is not a JSON object."},
    };
    for (const auto& [label, document, expected] : cases) {
        EXPECT_EQ(failure(document), expected) << label;
    }
}

TEST_F(UpdaterTest, AddressAndTransportFailures) {
    // Appends the text of a nested exception, so one string shows both the message and its cause.
    // When nothing is nested, rethrow_if_nested does nothing and the message stands alone.
    const auto error_of = [](const std::string& url, double timeout = 5) -> std::string {
        try {
            check(url, timeout);
        } catch (const UpdateError& e) {
            std::string text = e.what();
            try {
                std::rethrow_if_nested(e);
            } catch (const std::exception& cause) {
                text += " | cause: " + std::string(cause.what());
            }
            return text;
        }
        return "";
    };
    EXPECT_EQ(error_of("http://localhost/version.json"), "The update URL must use https.");
    // The address is not trimmed, unlike the version in the manifest: a leading space means it
    // does not start with https.
    EXPECT_EQ(error_of(" " + server.url("/version.json")), "The update URL must use https.");

    server.http().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
    });
    // The target has the same host and port, so the scheme is the only thing that can be refused.
    server.http().Get("/to-http", [this](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("http://localhost:" + std::to_string(server.port()) +
                              "/version.json");
    });
    // Sends nothing for 3 seconds, well past the 1 second limit the test passes.
    server.http().Get("/stall", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(3s);
        response.set_content("{}", "application/json");
    });
    // Sends one byte every 1.5 seconds. The offset counts bytes already sent, so writes happen at
    // 0 to 3 and the reply ends at 4, after about 6 seconds. Data does keep arriving, which shows
    // that a trickle must not hold the check open. The is_writable() test ends the reply early
    // once the client has gone.
    server.http().Get("/drip", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/json",
                                              [](std::size_t offset, httplib::DataSink& sink) {
                                                  if (offset >= 4 || !sink.is_writable()) {
                                                      sink.done();
                                                      return true;
                                                  }
                                                  std::this_thread::sleep_for(1500ms);
                                                  return sink.write("{", 1);
                                              });
    });
    // Set directly because check_with() dumps a json value and so could not send malformed text.
    // Only the start of the message is compared, as the rest is the parser's own wording.
    body = "not json";
    EXPECT_TRUE(
        error_of(server.url("/version.json")).starts_with("The manifest is not valid JSON: "));
    body = "";
    EXPECT_TRUE(
        error_of(server.url("/version.json")).starts_with("The manifest is not valid JSON: "));

    const std::string prefix = "Could not read the update manifest: ";
    const std::string missing = error_of(server.url("/missing"));
    EXPECT_TRUE(missing.starts_with(prefix + "The requested URL returned error: 404")) << missing;
    // The nested cause must carry the transport's text without the prefix.
    EXPECT_NE(missing.find("| cause: The requested URL returned error: 404"), std::string::npos);
    const auto fails_with = [&](const std::string& url, const std::string& reason, double timeout) {
        const std::string error = error_of(url, timeout);
        EXPECT_TRUE(error.starts_with(prefix)) << error;
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    };
    fails_with(server.url("/to-http"), "Protocol \"http\" not supported", 5);  // no plain http
    fails_with(server.url("/stall"), "Operation too slow", 1);
    fails_with(server.url("/drip"), "Operation too slow", 1);

    // Signed by the same trusted CA but valid only for other.example, while url() asks for
    // localhost. The chain is therefore accepted and the name check alone must stop the request.
    Server other_name(*certificates_, "other");
    other_name.http().Get("/version.json",
                          [](const httplib::Request&, httplib::Response& response) {
                              response.set_content(R"({"version": "9"})", "application/json");
                          });
    fails_with(other_name.url("/version.json"), "no alternative certificate subject name", 5);
}

}  // namespace
}  // namespace corvell
