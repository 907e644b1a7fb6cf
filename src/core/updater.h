#pragma once

#include <optional>
#include <stdexcept>
#include <string>

// Self-update: the manifest check. Runs on the update worker's thread; keeps no state.
namespace corvell {

// What a check that found an update yields.
struct UpdateInfo {
    std::string version;   // as the manifest wrote it, trimmed (a leading "v" stays)
    std::string url;       // the executable's address, trimmed
    std::string sha256;    // 64 lower-case hexadecimal digits
    std::string notes;     // untrimmed; empty when absent
    std::string platform;  // the platform key whose build this is
};

// Every failure the update steps anticipate, with a message meant for the log. Where it
// stands for a failure of the HTTP client or the JSON reader, that failure is nested in it.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "windows", "linux", or an identifier of another system.
std::string platform_key();

// Whether the manifest at `manifest_url` offers a newer version for `platform`, and where to
// get it. Nothing when there is no update (an empty address included). `timeout` (seconds)
// bounds the connection set-up and each wait for data separately. Throws UpdateError.
// Certificates in the file named by the environment variable CURL_CA_BUNDLE are trusted too,
// for shops behind a TLS-inspecting proxy.
std::optional<UpdateInfo> check(const std::string& manifest_url, double timeout = 15.0,
                                const std::string& platform = platform_key());

}  // namespace corvell
