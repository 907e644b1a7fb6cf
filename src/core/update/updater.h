#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "download_folder.h"
#include "version.h"

// Getting an update: the manifest check with its signatures, and the download, over HTTPS.
// Runs on the update worker's thread; keeps no state. What is done with the download lives in
// update_swap.h and probation.h.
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

// Throws `message` + the failure's description as an UpdateError with the failure nested.
[[noreturn]] inline void fail_with(const std::string& message, const std::exception& failure) {
    std::throw_with_nested(UpdateError(message + failure.what()));
}

// The HTTP client's own failure: a transport failure or a status from 400 to 599.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "windows", "linux", or an identifier of another system.
std::string platform_key();

// The maker's public keys (Ed25519, base64 of the 32 raw bytes, separated by blanks or ';'),
// fixed when the program is built. A build with none installs unsigned updates.
extern const std::string_view MAKER_KEYS;

// The raw keys of `keys`, in MAKER_KEYS's form; a malformed one is left out.
std::vector<std::string> decode_keys(std::string_view keys);

// What the maker signs for each build a manifest offers: product, platform, version (as the
// manifest writes it, trimmed) and the file's SHA-256 digest, one "name: value" line each.
std::string signed_statement(std::string_view platform, std::string_view version,
                             std::string_view sha256);

// Whether `signature` (base64) is a valid Ed25519 signature of `statement` by any of `keys`.
bool signed_by(std::string_view statement, std::string_view signature,
               const std::vector<std::string>& keys);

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

// The bundle of trusted certificates that checks use on Linux: libcurl's own when it was built
// with one that exists (`built_in`, empty when not), else the first of SYSTEM_CA_BUNDLES that
// is a file under `root`. Nothing when there is none.
std::optional<std::filesystem::path> _system_ca_bundle(std::string_view built_in,
                                                       const std::filesystem::path& root = "/");

// Whether the manifest at `manifest_url` offers a newer version for `platform`, and where to
// get it. Nothing when there is no update (an empty address included). `timeout` (seconds)
// bounds the connection set-up and each wait for data separately. Throws UpdateError.
// Certificates in the file named by the environment variable CURL_CA_BUNDLE are trusted too,
// for shops behind a TLS-inspecting proxy: a server the system's certificates refuse is tried
// once more with those alone (download does the same).
// The manifest body is refused beyond MAX_MANIFEST_BYTES, counted after decoding.
std::optional<UpdateInfo> check(const std::string& manifest_url, double timeout = 15.0,
                                const std::string& platform = platform_key());

// The rules of `check` applied to a manifest body already fetched from `manifest_url`, for a
// program at `current` that trusts `keys` (none: the offer need not be signed).
std::optional<UpdateInfo> _read_manifest(
    std::string_view body, const std::string& manifest_url,
    const std::string& platform = platform_key(), std::string_view current = VERSION,
    const std::vector<std::string>& keys = decode_keys(MAKER_KEYS));

inline constexpr std::size_t MAX_MANIFEST_BYTES = 1'048'576;

inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 314'572'800;
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 262'144;

// A download slower than `floor_bytes_per_second` over `floor_window`, or longer than
// `longest` in all, is given up: a trickle must not hold the worker and a connection for days.
struct DownloadLimits {
    long floor_bytes_per_second = 1024;
    std::chrono::seconds floor_window{60};
    std::chrono::seconds longest{30 * 60};
};

// Fetches the executable that `info` names into a new file in a new folder of the temporary
// folder that only its owner can enter ("mediaplayer_update_" + random, the file named the
// same with the platform's suffix) and returns its path once its size, SHA-256 digest and
// leading bytes are right (UpdateError otherwise, also beyond `limits`). Other failures are
// HttpError or file-system errors. On every failure the file and its folder are removed again.
// The folder is held until discard_download, so other copies' clean-up leaves it alone.
std::filesystem::path download(const UpdateInfo& info, double timeout = 60.0,
                               const DownloadLimits& limits = {});

// The SHA-256 digest of a file, lower-case hexadecimal; empty when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace corvell
