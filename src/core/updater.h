#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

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

// Whether the manifest at `manifest_url` offers a newer version for `platform`, and where to
// get it. Nothing when there is no update (an empty address included). `timeout` (seconds)
// bounds the connection set-up and each wait for data separately. Throws UpdateError.
// Certificates in the file named by the environment variable CURL_CA_BUNDLE are trusted too,
// for shops behind a TLS-inspecting proxy.
std::optional<UpdateInfo> check(const std::string& manifest_url, double timeout = 15.0,
                                const std::string& platform = platform_key());

inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 314'572'800;
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 262'144;

// Fetches the executable that `info` names into a new temporary file that only its owner can
// read ("mediaplayer_update_" + random + the platform's suffix) and returns its path once its
// size, SHA-256 digest and leading bytes are right (UpdateError otherwise). Other failures are
// HttpError or file-system errors. On every failure the file is removed again.
std::filesystem::path download(const UpdateInfo& info, double timeout = 60.0);

// Whether this is the packaged program, the only one that replaces itself.
bool is_frozen();

// The absolute path of the running executable.
std::filesystem::path current_exe();

// Removes the previous version (the executable's path + ".old") that an update left behind.
// Packaged program only; never fails (a file that cannot be removed stays for the next start).
void cleanup_old();

// Puts `new_file` in the place of the running executable by renames (the running one becomes
// ".old"), and starts it, detached, in a session of its own. On return the caller must end
// this process. Every failure after the first rename is undone before UpdateError is thrown.
void apply_and_restart(const std::filesystem::path& new_file);

// The environment for the new version: this one, with LD_LIBRARY_PATH and DYLD_LIBRARY_PATH
// restored from their "_ORIG" copies where a launcher saved them.
std::map<std::string, std::string> _clean_child_env();

}  // namespace corvell
