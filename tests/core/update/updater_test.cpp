#include "updater.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#ifndef _WIN32
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#endif

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "environment.h"
#include "log_capture.h"
#include "logging.h"
#include "processes.h"
#include "temp_dir.h"
#include "version.h"
#ifndef _WIN32
#include "https_server.h"
#endif

namespace corvell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Has the shape of a SHA-256 in lower-case hex but belongs to no file served here. Downloads that
// use it are expected to fail before the digest is compared.
const std::string kDigest(64, 'a');

// The tests that fetch from a real HTTPS server (cpp-httplib, with certificates the openssl
// program makes), or that start processes, are POSIX-only. Under Windows the manifest's rules
// are applied to the body as `check` applies them to what it fetched.
#ifdef _WIN32
// Where the manifest would be fetched from: the rules look at its address alone.
class ManifestAddress {
public:
    // Builds addresses of the same form as the tests use with the POSIX server, so the test bodies
    // shared by both platforms compile unchanged.
    std::string url(const std::string& path) const {
        return "https://localhost:" + std::to_string(port()) + path;
    }
    // Nothing listens here; the number just has to stay the same, because the manifest's address
    // and the build's address are both made from it.
    int port() const { return 8443; }
};

class ManifestSource : public ::testing::Test {
protected:
    // What `check` gives for `body` fetched from this address.
    std::optional<UpdateInfo> fetch(const std::string& platform = "linux") {
        return read_manifest(body, server.url("/version.json"), platform);
    }

    ManifestAddress server;
    std::string body;
};
#else
using test::Certificates;
using test::hex;
using test::Server;
using test::sha256_of;

// A gzip stream that unpacks to `size` zero bytes.
std::string gzip_of_zeros(std::uint64_t size) {
    std::string packed;
    // Zeroed on purpose: null allocator fields make zlib use its own allocation functions.
    z_stream stream{};
    // 15 is the largest window, and adding 16 asks zlib for a gzip header and trailer instead of
    // its own format. Level 1 is enough, since zeros shrink well at the fastest setting.
    EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // One block of 1 MiB is fed again and again, so the memory used doesn't grow with `size`.
    const std::string zeros(1 << 20, '\0');
    std::uint64_t left = size;
    std::string out(1 << 16, '\0');
    while (true) {
        // The last piece may be shorter than a block. For 64 MiB there are 64 full pieces; for one
        // byte over a whole number of MiB the final piece is a single byte.
        const auto length = static_cast<uInt>(std::min<std::uint64_t>(zeros.size(), left));
        // zlib declares its input pointer non-const, yet deflate just reads from it, so the cast
        // doesn't lead to a write into `zeros`.
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = length;
        left -= length;
        // `left` is already reduced by this piece, so the piece that brings it to 0 is sent with
        // Z_FINISH. With `size` 0 that happens in the first round, giving a valid empty stream.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        // A full output buffer means that deflate may hold more, so it is called again until it
        // leaves some room. Leaving earlier would overwrite `next_in` while input was still
        // waiting.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            status = deflate(&stream, flush);
            // `avail_out` counts the unused bytes, so the difference is what this call wrote.
            packed.append(out.data(), out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
        // Reached after the Z_FINISH round, once the trailer has been written; rounds before it
        // end with Z_OK and go on to the next piece.
        if (status == Z_STREAM_END) {
            break;
        }
    }
    deflateEnd(&stream);
    return packed;
}

// A real HTTPS server on 127.0.0.1 that serves `body` as its manifest.
class ManifestSource : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        _certificates = new Certificates;
        ASSERT_TRUE(_certificates->ok()) << "openssl could not make the test certificates";
        setenv("CURL_CA_BUNDLE", _certificates->path("ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() { delete _certificates; }

    ManifestSource() : server(*_certificates, "good") {
        server.http().Get("/version.json",
                          [this](const httplib::Request& request, httplib::Response& response) {
                              user_agent = request.get_header_value("User-Agent");
                              response.set_content(body, "application/json");
                          });
    }

    // The check of this server's manifest.
    std::optional<UpdateInfo> fetch(const std::string& platform = "linux") {
        return check(server.url("/version.json"), 5, platform);
    }

    static inline Certificates* _certificates = nullptr;
    Server server;
    std::string body;
    std::string user_agent;
};
#endif

// Adds manifest building and error capture to whichever ManifestSource the platform has. The tests
// written against these helpers alone run on both.
class UpdaterTest : public ManifestSource {
protected:
    // A manifest offering `version`, with a Linux build on this server unless told otherwise.
    json manifest(const std::string& version = "1.0.2") const {
        // The nested braces become JSON objects because each inner list is a pair that starts with
        // a string. The build's address is on the manifest's own host, as the host rule demands,
        // so this document is valid until a test alters it.
        return {{"version", version},
                {"linux", {{"url", server.url("/Corvell_MediaPlayer")}, {"sha256", kDigest}}}};
    }

    std::optional<UpdateInfo> check_with(const json& document,
                                         const std::string& platform = "linux") {
        body = document.dump();
        return fetch(platform);
    }

    // The UpdateError message the check gives, or "" when it gives none.
    std::string failure(const json& document, const std::string& platform = "linux") {
        // An empty result covers both an offered update and no update at all. A test that has to
        // tell them apart uses `check_with` and looks at the optional.
        try {
            check_with(document, platform);
        } catch (const UpdateError& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(UpdaterTest, NewerVersionGivesTheRecord) {
    // The blanks around the version are to be trimmed while its leading \"v\" stays, and the
    // upper-case digest set next is to come back in lower case. The notes, in contrast, must keep
    // their blanks.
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
#ifndef _WIN32
    EXPECT_EQ(user_agent, USER_AGENT);
#endif
}

TEST_F(UpdaterTest, NothingToDo) {
    EXPECT_FALSE(check("", 5));  // no request at all
    // Not newer: nothing else is looked at, however broken.
    EXPECT_FALSE(check_with({{"version", "1.0.1"}, {"linux", "garbage"}, {"sha256", "xyz"}}));
    // A version with two parts compares as well as one with three, and 0.9 is older than the
    // running program.
    EXPECT_FALSE(check_with({{"version", "0.9"}}));
    // A null version means no update, whereas an absent or blank one is an error; ManifestRules
    // covers those two.
    EXPECT_FALSE(check_with({{"version", nullptr}}));
    // Text without a number can't be newer, so it offers nothing and raises no error.
    EXPECT_FALSE(check_with({{"version", "latest"}}));
}

TEST_F(UpdaterTest, MissingBuildIsSkippedWithALogLine) {
    const test::LogCapture log;
    // A newer version with complete top-level fields but no \"linux\" object. Reading those fields
    // for Linux would hand a Windows build to a Linux user.
    json document = {{"version", "1.0.2"}, {"url", server.url("/x")}, {"sha256", kDigest}};
    EXPECT_FALSE(check_with(document));  // the top-level fields are for Windows only
    EXPECT_EQ(log.text(),
              "updater info Update 1.0.2 exists but has no 'linux' build in the manifest. "
              "Skipping.\n");
    // An entry of the wrong type counts as no build, so it is skipped like an absent one and
    // doesn't raise an error.
    document["linux"] = "not an object";
    EXPECT_FALSE(check_with(document));
}

TEST_F(UpdaterTest, WindowsReadsTheLegacyFieldsOnlyWithoutAWindowsObject) {
    // The older layout, with the address and digest at the top level and no object for a platform.
    const json legacy = {
        {"version", "1.0.2"}, {"url", server.url("/old.exe")}, {"sha256", kDigest}};
    auto info = check_with(legacy, "windows");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->url, server.url("/old.exe"));
    EXPECT_EQ(info->platform, "windows");

    json text_entry = legacy;
    // A \"windows\" entry that isn't an object doesn't count as one, so the top-level fields still
    // serve.
    text_entry["windows"] = "not an object";
    ASSERT_TRUE(check_with(text_entry, "windows"));

    json without_digest = legacy;
    // A \"windows\" object takes over completely, even when incomplete. Its missing digest must
    // not be filled in from the top level, which would pair the new file's address with the old
    // file's digest.
    without_digest["windows"] = {{"url", server.url("/new.exe")}};
    EXPECT_EQ(failure(without_digest, "windows"), "The manifest has no download info for windows.");
    EXPECT_EQ(failure({{"version", "1.0.2"}}, "windows"),
              "The manifest has no download info for windows.");
}

TEST_F(UpdaterTest, ManifestRules) {
    const std::string other_port = "https://localhost:" + std::to_string(server.port() + 1) + "/x";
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

#ifndef _WIN32
TEST_F(UpdaterTest, AddressAndTransportFailures) {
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
    EXPECT_EQ(error_of(" " + server.url("/version.json")), "The update URL must use https.");

    server.http().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
    });
    server.http().Get("/to-http", [this](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("http://localhost:" + std::to_string(server.port()) +
                              "/version.json");
    });
    server.http().Get("/stall", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(3s);
        response.set_content("{}", "application/json");
    });
    // A byte every 3 s against a 1 s window: libcurl measures the speed between its samples,
    // one a second, and on a busy machine a byte every 1.5 s could fall between two samples
    // taken close together and lift the speed over the floor.
    server.http().Get("/drip", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/json",
                                              [](std::size_t offset, httplib::DataSink& sink) {
                                                  if (offset >= 4 || !sink.is_writable()) {
                                                      sink.done();
                                                      return true;
                                                  }
                                                  std::this_thread::sleep_for(3000ms);
                                                  return sink.write("{", 1);
                                              });
    });
    body = "not json";
    EXPECT_TRUE(
        error_of(server.url("/version.json")).starts_with("The manifest is not valid JSON: "));
    body = "";
    EXPECT_TRUE(
        error_of(server.url("/version.json")).starts_with("The manifest is not valid JSON: "));

    const std::string prefix = "Could not read the update manifest: ";
    const std::string missing = error_of(server.url("/missing"));
    EXPECT_TRUE(missing.starts_with(prefix + "The requested URL returned error: 404")) << missing;
    EXPECT_NE(missing.find("| cause: The requested URL returned error: 404"), std::string::npos);
    const auto fails_with = [&](const std::string& url, const std::string& reason, double timeout) {
        const std::string error = error_of(url, timeout);
        EXPECT_TRUE(error.starts_with(prefix)) << error;
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    };
    fails_with(server.url("/to-http"), "Protocol \"http\" not supported", 5);  // no plain http
    fails_with(server.url("/stall"), "Operation too slow", 1);
    fails_with(server.url("/drip"), "Operation too slow", 1);

    Server other_name(*_certificates, "other");
    other_name.http().Get("/version.json",
                          [](const httplib::Request&, httplib::Response& response) {
                              response.set_content(R"({"version": "9"})", "application/json");
                          });
    fails_with(other_name.url("/version.json"), "no alternative certificate subject name", 5);
}
#endif

TEST_F(UpdaterTest, DeeplyNestedManifestIsRefused) {
    // 100,000 opening and as many closing brackets: the document is balanced and, at about 200,000
    // bytes, well under the size bound, so depth alone can be what refuses it.
    body = R"({"version": "1.0.2", "notes": )" + std::string(100'000, '[') +
           std::string(100'000, ']') + "}";
    try {
        // Goes through `fetch`, so the depth rule is tested on both platforms.
        fetch();
        ADD_FAILURE() << "no UpdateError";
    } catch (const UpdateError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The manifest is not valid JSON: [json.exception.parse_error.101] parse error: "
                  "nesting deeper than 64 levels");
    }
}

#ifndef _WIN32
TEST_F(UpdaterTest, ManifestBodyIsBoundedAfterDecoding) {
    // Exactly the bound passes.
    const std::string version = R"({"version": "1.0.1"})";
    // JSON allows blanks after the document, so the padding brings the body to exactly
    // MAX_MANIFEST_BYTES without changing its meaning. The version isn't newer, so passing shows
    // as an empty result without an exception.
    body = version + std::string(MAX_MANIFEST_BYTES - version.size(), ' ');
    EXPECT_FALSE(check(server.url("/version.json"), 5));

    // Never calls `done`, so the body has no end of its own and the client has to stop reading.
    // Sixteen pieces of 65,536 bytes make exactly 1,048,576, so the bound is passed in the
    // seventeenth.
    server.http().Get("/endless", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/json", [](std::size_t, httplib::DataSink& sink) {
                const std::string brackets(65536, '[');
                return sink.write(brackets.data(), brackets.size());
            });
    });
    // 64 MiB of zeros, 64 times the bound, in a small compressed body: counting the bytes as they
    // travel wouldn't notice it. The handler holds a reference, so this string must outlive the
    // requests.
    const std::string packed = gzip_of_zeros(64 << 20);
    server.http().Get("/bomb", [&packed](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Encoding", "gzip");
        response.set_content(packed, "application/json");
    });
    // One blank more puts the first address one byte over the bound that has just passed.
    body += " ";
    for (const std::string path : {"/version.json", "/endless", "/bomb"}) {
        try {
            check(server.url(path), 5);
            ADD_FAILURE() << path << ": no UpdateError";
        } catch (const UpdateError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Could not read the update manifest: the manifest is larger than 1048576 "
                      "bytes")
                << path;
        }
    }
}
#endif

TEST_F(UpdaterTest, OutsideVersionCannotForgeLogLines) {
    const test::LogCapture log;
    EXPECT_FALSE(check_with({{"version", "9.9\n[ERROR] forged\x1B[2J"}}));
    EXPECT_EQ(log.text(),
              "updater info Update 9.9\\n[ERROR] forged\\x1b[2J exists but has no 'linux' build "
              "in the manifest. Skipping.\n");
}

#ifndef _WIN32
TEST_F(UpdaterTest, UnusableCaBundleFallsBackToTheSystemsCertificates) {
    const test::LogCapture log;
    const std::string good = test::read_file(_certificates->path("ca.pem"));
    const std::string der_script = "openssl x509 -in '" + _certificates->path("ca.pem") +
                                   "' -outform DER -out '" + _certificates->path("ca.der") + "'";
    ASSERT_EQ(std::system(der_script.c_str()), 0);
    test::TempDir dir;
    const struct {
        const char* label;
        std::string path;
    } cases[] = {
        {"missing", "/nonexistent/ca.pem"},
        {"a folder", dir.path().string()},
        {"empty", dir.write("empty.pem", "").string()},
        {"DER", _certificates->path("ca.der")},
        {"cut short", dir.write("cut.pem", good.substr(0, good.size() / 2)).string()},
        {"a good one, then a broken block",
         dir.write("broken.pem", good + "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END "
                                        "CERTIFICATE-----\n")
             .string()},
    };
    for (const auto& [label, path] : cases) {
        setenv("CURL_CA_BUNDLE", path.c_str(), 1);
        std::string error;
        try {
            check(server.url("/version.json"), 5);
        } catch (const UpdateError& e) {
            error = e.what();
        }
        // The test CA is not among the system's: the server is refused, as it should be, and
        // not for a certificate file that could not be imported.
        EXPECT_TRUE(error.starts_with("Could not read the update manifest: ")) << label << error;
        EXPECT_EQ(error.find("CA certificate"), std::string::npos) << label << ": " << error;
    }
    setenv("CURL_CA_BUNDLE", _certificates->path("ca.pem").c_str(), 1);
    EXPECT_EQ(log.count("updater warning CURL_CA_BUNDLE names a file that cannot be used "
                        "(/nonexistent/ca.pem: No such file or directory); using the system's "
                        "certificates."),
              1)
        << log.text();
    EXPECT_EQ(log.text().find("cannot be used", log.text().find("cannot be used") + 1),
              std::string::npos);  // once a run

    // A bundle with some text around its certificates, as distributions ship them, serves.
    body = manifest("1.0.1").dump();
    const fs::path annotated = dir.write("annotated.pem", "# the shop's proxy\n" + good + "\n");
    setenv("CURL_CA_BUNDLE", annotated.c_str(), 1);
    EXPECT_NO_THROW(check(server.url("/version.json"), 5));
    setenv("CURL_CA_BUNDLE", _certificates->path("ca.pem").c_str(), 1);
}

// The system's certificates and CURL_CA_BUNDLE's serve together: a server whose CA is in the
// system's bundle and one whose CA is in CURL_CA_BUNDLE are both read; one of a third CA is
// refused, and so is one of the system's CA under another name. The probe runs in a mount
// namespace where the bundle that libcurl is given holds the test's "system" CA alone; this
// machine's own is left as it is.
class CaTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(system_ca.ok() && bundle_ca.ok() && stranger_ca.ok())
            << "openssl could not make the test certificates";
        for (Server* server : servers()) {
            server->http().Get("/version.json", [](const httplib::Request&, httplib::Response& r) {
                r.set_content(R"({"version": "0.0.1"})", "application/json");
            });
        }
        const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                         curl_easy_cleanup);
        char* built_in = nullptr;
        curl_easy_getinfo(handle.get(), CURLINFO_CAINFO, &built_in);
        const auto bundle = system_ca_bundle(built_in != nullptr ? built_in : "");
        if (!bundle) {
            GTEST_SKIP() << "this machine has no bundle of trusted certificates to stand in for";
        }
        system_bundle = bundle->string();
        // As root, a mount namespace; otherwise one in a user namespace, where that is allowed.
        for (const std::vector<std::string>& unshare :
             {std::vector<std::string>{"/usr/bin/env", "unshare", "--mount", "--"},
              {"/usr/bin/env", "unshare", "--user", "--map-root-user", "--mount", "--"}}) {
            if (run(unshare, {"true"}, true).second == 0) {
                in_namespace = unshare;
                return;
            }
        }
        GTEST_SKIP()
            << "no mount namespace with a bind mount can be made here (that takes unshare, and "
               "root or user namespaces)";
    }

    std::vector<Server*> servers() {
        // This order is relied on elsewhere: `probe` passes the addresses in it, and the expected
        // lines of the test follow it.
        return {&system_server, &bundle_server, &stranger_server, &misnamed_server};
    }

    // Runs `command` in a mount namespace made with `unshare`, where the system CA is bound over
    // the system's bundle; its output and its exit status.
    std::pair<std::string, int> run(const std::vector<std::string>& unshare,
                                    const std::vector<std::string>& command, bool quiet) const {
        std::vector<std::string> args = unshare;
        // The shell takes the word after the script as its `$0`, so `$1` is the test's CA file and
        // `$2` the system's bundle. After `shift 2` the remaining arguments are the command.
        // `exec` puts the command in the shell's place, so the exit status collected below is the
        // command's own.
        for (const char* arg :
             {"/bin/sh", "-c", "mount --bind \"$1\" \"$2\" || exit 99; shift 2; exec \"$@\"",
              "sh"}) {
            args.push_back(arg);
        }
        args.push_back(system_ca.path("ca.pem"));
        args.push_back(system_bundle);
        args.insert(args.end(), command.begin(), command.end());
        const fs::path output = dir.path() / "output";
        // A file rather than a pipe, so the child can't block on a full pipe while the parent
        // waits for it. O_TRUNC removes the output of an earlier run, such as the trial in SetUp.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = test::spawn(args, fd, quiet);
        ::close(fd);
        int status = -1;
        // A pid of 0 is taken as a failed start, and waiting for it is skipped: waitpid with 0
        // would wait for any child in the process group.
        if (pid == 0 || ::waitpid(pid, &status, 0) != pid) {
            return {"", -1};
        }
        // A child ended by a signal has no exit status; -1 keeps it apart from success and from
        // the script's 99.
        return {test::read_file(output), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }

    // The probe's line for each server, with CURL_CA_BUNDLE set to `bundle` (unset when empty).
    std::vector<std::string> probe(const std::string& bundle) {
        std::vector<std::string> command = {"/usr/bin/env"};
        if (bundle.empty()) {
            // Removed explicitly, because the child inherits this process's environment and other
            // suites set the variable there.
            command.insert(command.end(), {"-u", "CURL_CA_BUNDLE"});
        } else {
            command.push_back("CURL_CA_BUNDLE=" + bundle);
        }
        command.push_back(CORVELL_CA_PROBE);
        for (const Server* server : servers()) {
            // One address for each server, so the probe's lines can be compared by position.
            command.push_back(server->url("/version.json"));
        }
        const auto [output, status] = run(in_namespace, command, false);
        // Not fatal: the lines are still returned, and the comparison in the test then shows what
        // was printed.
        EXPECT_EQ(status, 0) << output;
        std::vector<std::string> lines;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The certificates must be declared before the servers, because members are initialised in
    // order of declaration and each server is built from one of these sets.
    Certificates system_ca, bundle_ca, stranger_ca;
    // The misnamed server has a certificate from the system CA for another name, so its issuer is
    // trusted and the host name is what fails.
    Server system_server{system_ca, "good"}, bundle_server{bundle_ca, "good"},
        stranger_server{stranger_ca, "good"}, misnamed_server{system_ca, "other"};
    test::TempDir dir;
    std::string system_bundle;
    std::vector<std::string> in_namespace;
};

TEST_F(CaTrustTest, SystemsCertificatesAndTheBundlesBothServe) {
    const std::string refused = "refused: Could not read the update manifest: ";
    const std::string untrusted = "SSL certificate problem: unable to get local issuer certificate";
    const std::string misnamed =
        "SSL: no alternative certificate subject name matches target host name 'localhost'";
    const std::string and_by_bundle = "; with the certificates of CURL_CA_BUNDLE: ";
    // What the four servers give when the system's certificates are all there is: the first is
    // read, the next two have an unknown issuer, and the last has a known issuer but the wrong
    // name.
    const std::vector<std::string> system_alone = {"read", refused + untrusted, refused + untrusted,
                                                   refused + misnamed};
    // With a usable bundle, a refused server is reported with both reasons, first under the
    // system's certificates and then under the bundle's. The misnamed server fails differently in
    // each: its name is wrong under the system CA, and its issuer is unknown to the bundle. A
    // bundle that is missing or cut to 200 characters must give the same lines as none, without
    // the second reason.
    const struct {
        const char* label;
        std::string bundle;
        // For the system CA's server, the bundle's, the stranger's and the misnamed one.
        std::vector<std::string> expected;
    } cases[] = {
        {"the bundle set",
         bundle_ca.path("ca.pem"),
         {"read", "read", refused + untrusted + and_by_bundle + untrusted,
          refused + misnamed + and_by_bundle + untrusted}},
        {"no bundle", "", system_alone},
        {"a missing bundle", (dir.path() / "missing.pem").string(), system_alone},
        {"a cut-off bundle",
         dir.write("cut.pem", test::read_file(bundle_ca.path("ca.pem")).substr(0, 200)).string(),
         system_alone},
    };
    for (const auto& [label, bundle, expected] : cases) {
        EXPECT_EQ(probe(bundle), expected) << label;
    }
}
#endif

// The system's bundle on each distribution's layout, and libcurl's own where it has one.
TEST(SystemCaBundleTest, FoundWhereEachDistributionKeepsIt) {
    const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
    const std::string fedora = "/etc/pki/tls/certs/ca-bundle.crt";
    const std::string fedora_new = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
    const std::string suse = "/var/lib/ca-certificates/ca-bundle.pem";
    const std::string arch_alpine = "/etc/ssl/cert.pem";
    const struct {
        const char* label;
        std::vector<std::string> files;
        std::string built_in;
        std::optional<std::string> expected;
    } cases[] = {
        {"Debian, with Debian's libcurl", {debian}, debian, debian},
        {"Debian, with no bundle built in", {debian}, "", debian},
        {"Fedora", {fedora, fedora_new}, "", fedora},
        {"Fedora without its old name", {fedora_new}, "", fedora_new},
        {"openSUSE", {suse}, "", suse},
        {"Alpine", {arch_alpine}, "", arch_alpine},
        {"Fedora, with a built-in place it lacks", {fedora}, debian, fedora},
        {"a built-in place of its own", {"/opt/ca.pem", debian}, "/opt/ca.pem", "/opt/ca.pem"},
        {"none", {}, debian, std::nullopt},
    };
    for (const auto& [label, files, built_in, expected] : cases) {
        test::TempDir root;
        for (const auto& file : files) {
            root.write(fs::path(file).relative_path(), "certificates");
        }
        const auto found = system_ca_bundle(built_in, root.path());
        if (expected) {
            EXPECT_EQ(found, root.path() / fs::path(*expected).relative_path()) << label;
        } else {
            EXPECT_EQ(found, std::nullopt) << label;
        }
    }
    // A folder where a bundle should be is no bundle.
    test::TempDir root;
    fs::create_directories(root.path() / fs::path(debian).relative_path());
    root.write(fs::path(arch_alpine).relative_path(), "certificates");
    EXPECT_EQ(system_ca_bundle("", root.path()),
              root.path() / fs::path(arch_alpine).relative_path());
}

#ifndef _WIN32
TEST_F(UpdaterTest, RedirectWithoutAnAddressIsNoManifest) {
    for (const int status : {301, 302, 303, 307, 308, 300}) {
        const std::string path = "/moved/" + std::to_string(status);
        server.http().Get(path, [status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content(R"({"version": "9", "linux": {}})", "application/json");
        });
        try {
            check(server.url(path), 5);
            ADD_FAILURE() << status << " was read as the manifest";
        } catch (const UpdateError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Could not read the update manifest: The server "
                      "answered " +
                          std::to_string(status) + " without an address to follow")
                << status;
        }
    }
}
#endif

// An Ed25519 key pair made for the test, and what the maker's tool would write with it.
class SignedManifestTest : public ::testing::Test {
protected:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

    static Key new_key() {
        // The deleter is part of the type, so a key is freed with its fixture. Key pairs are made
        // anew for each test and nothing is stored.
        return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    }

    static std::string raw_public(EVP_PKEY* key) {
        // A raw Ed25519 public key is 32 bytes. `length` goes in as the room available and comes
        // back as the size written.
        std::string raw(32, '\0');
        std::size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length);
        return raw;
    }

    static std::string base64(const std::string& raw) {
        // Base64 turns every 3 bytes, or a final part of them, into 4 characters, and
        // EVP_EncodeBlock adds a zero byte, hence the extra 1. A 32-byte key takes 4 * 11 = 44
        // characters and a 64-byte signature 4 * 22 = 88. The resize to the returned length drops
        // the zero byte again.
        std::string text(4 * ((raw.size() + 2) / 3) + 1, '\0');
        text.resize(static_cast<std::size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(text.data()),
            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()))));
        return text;
    }

    static std::string sign(EVP_PKEY* key, const std::string& statement) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a
        // separate digest for it. For the same reason the statement is signed in one call rather
        // than in pieces.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key);
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(statement.data()), statement.size());
        return base64(signature);
    }

    std::string manifest_signed(const std::string& signature,
                                const std::string& platform = "linux") const {
        // The signature sits beside the address and digest in the platform's object and is passed
        // as text, so a case can put in something that isn't a signature.
        json build = {{"url", url}, {"sha256", kDigest}, {"signature", signature}};
        return json{{"version", "1.0.2"}, {platform, build}}.dump();
    }

    // The UpdateError of reading `body` with `keys`; "" when it offers the update.
    std::string refusal(const std::string& body, const std::vector<std::string>& keys) const {
        try {
            const auto offer = read_manifest(body, manifest_url, "linux", "1.0.1", keys);
            return offer ? "" : "no update";
        } catch (const UpdateError& e) {
            return e.what();
        }
    }

    // The manifest and the build share a host, so the host rule passes and the signature is what
    // decides.
    const std::string manifest_url = "https://corvell.example/mediaplayer/version.json";
    const std::string url = "https://corvell.example/mediaplayer/Corvell_MediaPlayer";
    Key maker = new_key();
    Key stranger = new_key();
};

TEST_F(SignedManifestTest, OnlyTheMakersSignatureOverThisOfferPasses) {
    const std::vector<std::string> keys = {raw_public(maker.get())};
    // The signed text is made from the platform, version and digest. A signature made for one
    // offer therefore can't be moved to another that differs in any of the three.
    const std::string statement = signed_statement("linux", "1.0.2", kDigest);
    const std::string refused = "The update is not signed by the maker.";
    const std::string good = sign(maker.get(), statement);
    std::string flipped = good;
    // Swaps one character for another from the base64 alphabet, so the text still decodes and the
    // refusal has to come from the verification.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    // The three \"another ... signed\" cases carry genuine signatures by the right key over a
    // statement that differs from the manifest in one field. \"Too short\" takes 44 of the 88
    // characters, which decode properly but to 33 bytes instead of 64. The number 7 must give the
    // same refusal as a bad signature rather than a JSON type error.
    const struct {
        const char* label;
        std::string body;
        std::string expected;
    } cases[] = {
        {"signed by the maker", manifest_signed(good), ""},
        {"signed by a stranger", manifest_signed(sign(stranger.get(), statement)), refused},
        {"unsigned",
         json{{"version", "1.0.2"}, {"linux", {{"url", url}, {"sha256", kDigest}}}}.dump(),
         refused},
        {"another version signed",
         manifest_signed(sign(maker.get(), signed_statement("linux", "1.0.3", kDigest))), refused},
        {"another digest signed",
         manifest_signed(
             sign(maker.get(), signed_statement("linux", "1.0.2", std::string(64, 'b')))),
         refused},
        {"another platform signed",
         manifest_signed(sign(maker.get(), signed_statement("windows", "1.0.2", kDigest))),
         refused},
        {"one bit changed", manifest_signed(flipped), refused},
        {"not base64", manifest_signed("not base64!"), refused},
        {"too short", manifest_signed(good.substr(0, 44)), refused},
        {"a number",
         json{{"version", "1.0.2"},
              {"linux", {{"url", url}, {"sha256", kDigest}, {"signature", 7}}}}
             .dump(),
         refused},
    };
    for (const auto& [label, body, expected] : cases) {
        EXPECT_EQ(refusal(body, keys), expected) << label;
    }
    // Key rotation: any of the keys the program carries will do.
    EXPECT_EQ(refusal(manifest_signed(good), {raw_public(stranger.get()), raw_public(maker.get())}),
              "");
    // A program without keys installs unsigned offers, as before.
    EXPECT_EQ(
        refusal(json{{"version", "1.0.2"}, {"linux", {{"url", url}, {"sha256", kDigest}}}}.dump(),
                {}),
        "");
}

TEST_F(SignedManifestTest, KeysAreReadFromTheirBuildSetting) {
    const std::string maker_key = base64(raw_public(maker.get()));
    const std::string stranger_key = base64(raw_public(stranger.get()));
    // Keys are separated by semicolons, and a blank at the end is ignored.
    EXPECT_EQ(decode_keys(maker_key + ";" + stranger_key + " ").size(), 2u);
    EXPECT_EQ(decode_keys(maker_key)[0], raw_public(maker.get()));
    // Each of these gives an empty list instead of a key of the wrong size. 40 characters decode
    // to 30 bytes, short of the 32 needed. A whole key ends in one \"=\", so adding \"AAAA\" puts
    // padding in the middle of the text.
    for (const std::string& bad :
         std::vector<std::string>{"", "A", maker_key.substr(0, 40), "!!!!", maker_key + "AAAA"}) {
        EXPECT_TRUE(decode_keys(bad).empty()) << bad;
    }
}

#ifndef _WIN32
// `size` bytes: the ELF magic, then zeros.
char elf_byte(std::size_t offset) {
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, the E of ELF would be read as part of the number. The other ELF literals here are
    // split for the same reason.
    return offset < 4 ? "\x7F"
                        "ELF"[offset]
                      : '\0';
}

// Downloads, each into a temporary folder of the test's own.
class DownloadTest : public UpdaterTest {
protected:
    DownloadTest() {
        // Directs the updater's temporary files into this test's folder, so `leftovers` sees what
        // a download leaves behind and nothing from other programs. It is set before any download
        // runs, and the destructor unsets it.
        setenv("TMPDIR", temporary.path().c_str(), 1);
        server.http().Get("/file", [this](const httplib::Request&, httplib::Response& response) {
            // `file` is read at the time of the request, so a test can change what is served
            // between two downloads.
            response.set_content(file, "application/octet-stream");
        });
    }
    ~DownloadTest() override { unsetenv("TMPDIR"); }

    UpdateInfo info_for(const std::string& path, const std::string& digest,
                        const std::string& platform = "linux") const {
        // The platform chooses which executable type the file is tested for; the file itself comes
        // from this fixture's server in any case.
        return UpdateInfo{"1.0.2", server.url(path), digest, "", platform};
    }

    std::vector<std::string> leftovers() const {
        // An empty list after a failure shows that both the partial file and the folder made for
        // it are gone.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temporary.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::string update_error(const UpdateInfo& info) {
        try {
            // Catches UpdateError alone. An HttpError passes through and fails the test, so a
            // transport failure can't be mistaken for an empty result.
            download(info, 5);
        } catch (const UpdateError& e) {
            return e.what();
        }
        return "";
    }

    test::TempDir temporary;
    std::string file;
};

TEST_F(DownloadTest, VerifiedFileIsKeptOwnerOnly) {
    file = std::string(
               "\x7F"
               "ELF") +
           "the new version";
    const fs::path path = download(info_for("/file", sha256_of(file)), 5);
    // In a folder of its own that nobody else can enter, named like the file.
    EXPECT_EQ(path.parent_path().parent_path(), temporary.path());
    EXPECT_EQ(path.filename(), path.parent_path().filename());
    EXPECT_TRUE(path.filename().string().starts_with("mediaplayer_update_"));
    EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(path.extension(), "");
    // Readable and writable by the owner, and not executable at this stage.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Has to remove the folder made for the file as well as the file, or `leftovers` would list
    // it.
    discard_download(path);
    EXPECT_TRUE(leftovers().empty());

    // The two letters with which a Windows executable begins; the platform given next selects that
    // test and the .exe ending.
    file = "MZ windows build";
    EXPECT_EQ(download(info_for("/file", sha256_of(file), "windows"), 5).extension(), ".exe");
    file = "any file at all";
    EXPECT_NO_THROW(download(info_for("/file", sha256_of(file), "plan9"), 5));  // no row, no test
}

// The SHA-256 of what /big serves: the ELF magic, then zeros, `size` bytes in all.
std::string elf_and_zeros_digest(std::uint64_t size) {
    // The digest is built from 1 MiB blocks, so hashing a body of the size limit doesn't need that
    // much memory. The result must match the bytes that the /big handler produces.
    std::string block(1 << 20, '\0');
    block.replace(0, 4,
                  "\x7F"
                  "ELF");
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (std::uint64_t done = 0; done < size; done += block.size()) {
        // The last block is cut to what remains, so a size that isn't a multiple of 1 MiB is
        // hashed correctly.
        EVP_DigestUpdate(context, block.data(), std::min<std::uint64_t>(block.size(), size - done));
        // The magic belongs to the start of the body alone; from the second block on these four
        // bytes are zeros as well.
        block.replace(0, 4, 4, '\0');
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return hex(digest, length);
}

TEST_F(DownloadTest, ExactlyTheLimitPassesAndOneByteMoreFails) {
    // The handler refers to this variable, so changing it between downloads changes the length
    // served by the same route.
    std::uint64_t size = 0;  // of the body served at /big
    server.http().Get("/big", [&size](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            size, "application/octet-stream",
            [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // At most 1 MiB for each call; the server calls again with a higher offset until
                // `size` bytes have been sent.
                std::string piece(std::min<std::size_t>(length, 1 << 20), '\0');
                // Goes by the position in the whole body, so the magic comes out right even if the
                // first pieces are shorter than four bytes, and later pieces skip the loop.
                for (std::size_t i = 0; i < piece.size() && offset + i < 4; ++i) {
                    piece[i] = elf_byte(offset + i);
                }
                return sink.write(piece.data(), piece.size());
            });
    });
    size = MAX_DOWNLOAD_BYTES;
    // At the limit the download runs to its end and is verified, so this needs the real digest.
    const fs::path path = download(info_for("/big", elf_and_zeros_digest(size)), 10);
    EXPECT_EQ(fs::file_size(path), MAX_DOWNLOAD_BYTES);
    discard_download(path);

    size = MAX_DOWNLOAD_BYTES + 1;
    // The digest is wrong here on purpose: the size has to be reported first, before any
    // comparison of digests.
    EXPECT_EQ(update_error(info_for("/big", kDigest)), "The file is unexpectedly large. Aborting.");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, CompressedBodyIsCountedAfterDecoding) {
    // A small gzip body that unpacks to one byte over the limit.
    const std::string packed = gzip_of_zeros(MAX_DOWNLOAD_BYTES + 1);
    server.http().Get("/bomb", [&packed](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Encoding", "gzip");
        response.set_content(packed, "application/octet-stream");
    });
    // The body as sent is far below the limit, so the refusal that follows can come from nothing
    // but the count of decoded bytes.
    EXPECT_LT(packed.size(), 2'000'000u);  // 300 MiB of zeros
    EXPECT_EQ(update_error(info_for("/bomb", kDigest)),
              "The file is unexpectedly large. Aborting.");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, WrongDigestOrTypeIsRefused) {
    file = std::string(
               "\x7F"
               "ELF") +
           "the new version";
    const std::string expected = sha256_of(file);
    // Changed after `expected` was taken, so the server sends a file of the right length and type
    // that differs in content alone.
    file.back() ^= 1;  // one flipped bit in the last byte
    EXPECT_EQ(update_error(info_for("/file", expected)),
              "Checksum mismatch. The file may be corrupted or tampered with, so it will not be "
              "installed.\n  expected: " +
                  expected + "\n  actual:   " + sha256_of(file));

    // The digests given below match, so the type test is what refuses these. The second is a
    // single byte that agrees with the start of the magic: a file shorter than the magic must not
    // pass as a match.
    for (const std::string& content : {std::string("MZ not for linux"), std::string("\x7F")}) {
        file = content;
        EXPECT_EQ(update_error(info_for("/file", sha256_of(file))),
                  "The downloaded file is not a Linux executable.");
        EXPECT_EQ(update_error(info_for("/file", sha256_of(file), "")),  // this system's row
                  "The downloaded file is not a Linux executable.");
    }
    // The bare four bytes are a correct start for Linux, and are refused because the offer says
    // Windows.
    file =
        "\x7F"
        "ELF";
    EXPECT_EQ(update_error(info_for("/file", sha256_of(file), "windows")),
              "The downloaded file is not a Windows executable.");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, TransportFailuresAreTheClientsOwn) {
    server.http().Get("/cut", [](const httplib::Request&, httplib::Response& response) {
        // Announces 1,000,000 bytes and sends 8, so the client can tell that the body was cut off
        // rather than finished.
        response.set_content_provider(1'000'000, "application/octet-stream",
                                      [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset > 0) {
                                              return false;  // drops the connection mid-body
                                          }
                                          return sink.write(
                                              "\x7F"
                                              "ELF....",
                                              8);
                                      });
    });
    for (const char* path : {"/nothing-here", "/cut"}) {
        try {
            download(info_for(path, kDigest), 5);
            ADD_FAILURE() << path << " was accepted";
        } catch (const UpdateError& e) {
            // An UpdateError is the wrong answer here: `download` lets the HTTP client's own
            // exception through, whereas `check` wraps it.
            ADD_FAILURE() << path << ": " << e.what();
        } catch (const HttpError& e) {
            // The wording is pinned for the 404 alone; for the cut connection it is enough that an
            // HttpError arrives.
            if (std::string(path) == "/nothing-here") {
                EXPECT_STREQ(e.what(), "The requested URL returned error: 404");
            }
        }
        EXPECT_TRUE(leftovers().empty()) << path;
    }
}

TEST_F(DownloadTest, TrickleAndEndlessDownloadsAreGivenUp) {
    // 4 bytes every 100 ms: more than the old one-byte rule, far less than the floor.
    server.http().Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [](std::size_t offset, httplib::DataSink& sink) {
                                                  // Four bytes every 100 ms come to about 40 bytes a
                                                  // second, against the floor of 1024 used below.
                                                  std::this_thread::sleep_for(100ms);
                                                  return sink.write(offset == 0 ? "\x7F"
                                                                                  "ELF"
                                                                                : "....",
                                                                    4);
                                              });
    });
    // Fast enough, but without end.
    server.http().Get("/endless", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [](std::size_t, httplib::DataSink& sink) {
                                                  // At most 16,384 * 20 = 327,680 bytes a second, far
                                                  // above the floor. In the 3 s allowed that is under
                                                  // 1 MiB, so the size limit isn't reached and the
                                                  // total time has to end it.
                                                  std::this_thread::sleep_for(50ms);
                                                  const std::string block(16384, '.');
                                                  return sink.write(block.data(), block.size());
                                              });
    });
    // Takes the limits as an argument, so the rules can be tested in seconds instead of with the
    // normal waiting times.
    const auto error_of = [&](const std::string& path, const DownloadLimits& limits) {
        try {
            download(info_for(path, kDigest), 5, limits);
        } catch (const UpdateError& e) {
            return std::string(e.what());
        }
        return std::string("no UpdateError");
    };
    // The values are the floor in bytes a second, how long the speed may stay under it, and the
    // longest total time. 30 minutes keeps the total out of the way here; in the next case it is 3
    // s and decides.
    EXPECT_EQ(error_of("/trickle", {1024, 2s, 30min}),
              "The download was given up: it was slower than 1024 bytes a second for 2 s.");
    EXPECT_EQ(error_of("/endless", {1024, 2s, 3s}),
              "The download was given up: it took longer than 3 s.");
    EXPECT_TRUE(leftovers().empty());
}
#endif

}  // namespace
}  // namespace corvell
