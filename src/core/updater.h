#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "version.h"

// Self-update: the manifest check, the download, the swap and the restart. Runs on the update
// worker's thread (cleanup_old at start-up); keeps no state. The swap half lives in
// updater_swap.cpp, which has no network code and so also builds where libcurl is missing.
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
// for shops behind a TLS-inspecting proxy.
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

// The names of download folders and files in the temporary folder.
inline constexpr std::string_view DOWNLOAD_PREFIX = "mediaplayer_update_";

// Fetches the executable that `info` names into a new file in a new folder of the temporary
// folder that only its owner can enter ("mediaplayer_update_" + random, the file named the
// same with the platform's suffix) and returns its path once its size, SHA-256 digest and
// leading bytes are right (UpdateError otherwise, also beyond `limits`). Other failures are
// HttpError or file-system errors. On every failure the file and its folder are removed again.
// The folder is locked until discard_download, so other copies' clean-up leaves it alone.
std::filesystem::path download(const UpdateInfo& info, double timeout = 60.0,
                               const DownloadLimits& limits = {});

// Removes a file that `download` returned, with its private folder, and unlocks the folder.
// Never throws.
void discard_download(const std::filesystem::path& file);

// Removes this user's downloads in the temporary folder that no running copy holds: what a run
// that was ended during a download left behind.
void _remove_stale_downloads();

// Marks a new download folder as this process's until discard_download: a lock the operating
// system drops when the process ends. Throws a file-system error when it cannot be taken.
void _hold_download_folder(const std::filesystem::path& folder);

// Versions that failed after an update, by SHA-256 digest, in "failed_updates.json" beside
// the settings: never installed again. The list keeps the latest MAX_REMEMBERED_FAILURES.
std::filesystem::path failed_updates_path();
inline constexpr std::size_t MAX_REMEMBERED_FAILURES = 32;
bool failed_before(const std::string& sha256,
                   const std::filesystem::path& list = failed_updates_path());
// `version` may be empty where it is not known.
void remember_failed(const std::string& sha256, const std::string& version,
                     const std::filesystem::path& list = failed_updates_path());

// The SHA-256 digest of a file, lower-case hexadecimal; empty when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);

// Whether this is the packaged program, the only one that replaces itself.
bool is_frozen();

// The absolute path of the running executable.
std::filesystem::path current_exe();

// Removes what an update left behind: a staged copy of an interrupted swap, and this user's
// downloads that an interrupted run left in the temporary folder. The previous version
// (".old") stays: the watchdog removes it once the new version has proven itself. Packaged
// program only; never fails (a file that cannot be removed stays for the next start).
void cleanup_old();

// The previous version kept by an update, beside the running executable.
std::filesystem::path previous_version_file();

// Puts the previous version back under the name `exe` (the running executable's), keeping the
// version that failed beside it as ".failed" until the next start remembers it. Throws a
// file-system error when it cannot.
void restore_previous_version(const std::filesystem::path& exe);

// At the start of the packaged program: remembers a version that failed after an update (its
// ".failed" file, see restore_previous_version) among the failed updates, and removes it.
void remember_failed_version();

// The new version an update started. Until it reports that it runs, this process answers for
// it: it can end it and put itself back. Used by the update worker's thread only.
class NewVersion {
public:
    virtual ~NewVersion() = default;
    // True once the new version reports that it runs (it holds the single-instance lock and
    // shows its window); false when it ends first or `limit` passes, with `seen` saying which.
    virtual bool wait_until_running(std::chrono::milliseconds limit, std::string& seen) = 0;
    // Ends the new version, its player included, and puts this version back under the
    // executable's name. Throws a file-system error when that cannot be done.
    virtual void roll_back() = 0;
};

// Puts `new_file` in the place of the running executable and starts it, detached, in a session
// of its own. The new file is first copied beside the executable (so the temporary folder may
// be on another file system) and synced; on POSIX the running executable is then hard-linked
// to ".old" and the copy renamed over it, so the executable's name always holds a whole
// program; on Windows, which cannot replace a running executable, the running one is renamed
// to ".old" first. Every failure is undone before UpdateError is thrown; the download is
// removed whatever happens. The caller waits for the new version to come up, then ends this
// process, or rolls back.
std::unique_ptr<NewVersion> apply_and_restart(const std::filesystem::path& new_file);

// Starts `exe` with `env` in a session of its own (Windows: out of this process's job), with no
// handle of ours but the three standard streams and `report` (on POSIX as descriptor 3); not
// waited for. Answers its process id.
using ReportEnd = std::intptr_t;  // a descriptor, or a HANDLE on Windows; -1: none
long start_detached(const std::filesystem::path& exe, const std::map<std::string, std::string>& env,
                    ReportEnd report = -1);

// In the environment of a new version an update started: where it reports to the old one.
inline constexpr const char* REPORT_VARIABLE = "CORVELL_UPDATE_REPORT";

// The environment for the new version: this one, with LD_LIBRARY_PATH and DYLD_LIBRARY_PATH
// restored from their "_ORIG" copies where a launcher saved them.
std::map<std::string, std::string> _clean_child_env();

}  // namespace corvell
