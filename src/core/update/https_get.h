#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The update's one way to the network: an HTTPS GET through libcurl, with its certificates,
// redirects and limits of speed and time. Runs on the update worker's thread; keeps no state
// but what it reports once per process.
namespace corvell {

// The HTTP client's own failure: a transport failure or a status from 400 to 599.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A transfer beyond its limits of speed or time.
class OverTime : public HttpError {
public:
    using HttpError::HttpError;
};

// How long one GET may take: `connect` for the connection, then at least `floor_bytes` a
// second over every `floor_window`, and `longest` in all.
struct GetLimits {
    std::chrono::milliseconds connect;
    long floor_bytes;
    std::chrono::seconds floor_window;
    std::chrono::seconds longest;
};

// One HTTPS GET; the body, decoded, goes to `receive` piece by piece, and what `receive` throws
// ends the GET and is thrown again. Certificates and host names are always verified; redirects
// are followed to https addresses only. A transport failure, a status from 400 to 599 or a
// redirect without an address throws HttpError with libcurl's description; going beyond
// `limits` throws OverTime.
//
// Certificates in the file named by the environment variable CURL_CA_BUNDLE are trusted too,
// for shops behind a TLS-inspecting proxy: a server the system's certificates refuse is tried
// once more with those alone.
void https_get(const std::string& url, const GetLimits& limits,
               const std::function<void(std::string_view)>& receive);

// The host name of an address as libcurl reads it: lower case, without user information or
// port. Empty when there is none.
std::string host_of(const std::string& url);

// Where Linux distributions keep their bundle of trusted certificates: Debian, Ubuntu and
// Arch; Fedora and RHEL (old and new place); openSUSE (two); Alpine and Arch's other name.
inline constexpr std::array<std::string_view, 6> SYSTEM_CA_BUNDLES = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/var/lib/ca-certificates/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// The bundle of trusted certificates that GETs use on Linux: libcurl's own when it was built
// with one that exists (`built_in`, empty when not), else the first of SYSTEM_CA_BUNDLES that
// is a file under `root`. Nothing when there is none.
std::optional<std::filesystem::path> system_ca_bundle(std::string_view built_in,
                                                      const std::filesystem::path& root = "/");

}  // namespace corvell
