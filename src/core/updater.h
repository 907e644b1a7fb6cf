#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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
// The manifest body is refused beyond MAX_MANIFEST_BYTES, counted after decoding.
std::optional<UpdateInfo> check(const std::string& manifest_url, double timeout = 15.0,
                                const std::string& platform = platform_key());

// The rules of `check` applied to a manifest body already fetched from `manifest_url`.
std::optional<UpdateInfo> _read_manifest(std::string_view body, const std::string& manifest_url,
                                         const std::string& platform = platform_key());

inline constexpr std::size_t MAX_MANIFEST_BYTES = 1'048'576;

inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 314'572'800;
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 262'144;

// The names of download folders and files in the temporary folder.
inline constexpr std::string_view DOWNLOAD_PREFIX = "mediaplayer_update_";

// Fetches the executable that `info` names into a new file in a new folder of the temporary
// folder that only its owner can enter ("mediaplayer_update_" + random, the file named the
// same with the platform's suffix) and returns its path once its size, SHA-256 digest and
// leading bytes are right (UpdateError otherwise). Other failures are HttpError or file-system
// errors. On every failure the file and its folder are removed again.
std::filesystem::path download(const UpdateInfo& info, double timeout = 60.0);

// Removes a file that `download` returned, with its private folder. Never throws.
void discard_download(const std::filesystem::path& file);

// The SHA-256 digest of a file, lower-case hexadecimal; empty when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);

// Whether this is the packaged program, the only one that replaces itself.
bool is_frozen();

// The absolute path of the running executable.
std::filesystem::path current_exe();

// Removes what an update left behind: the previous version (the executable's path + ".old"),
// and this user's downloads that an interrupted run left in the temporary folder. Packaged
// program only; never fails (a file that cannot be removed stays for the next start).
void cleanup_old();

// Puts `new_file` in the place of the running executable and starts it, detached, in a session
// of its own. The new file is first copied beside the executable (so the temporary folder may
// be on another file system) and synced; on POSIX the running executable is then hard-linked
// to ".old" and the copy renamed over it, so the executable's name always holds a whole
// program; on Windows, which cannot replace a running executable, the running one is renamed
// to ".old" first. On return the caller must end this process. Every failure is undone before
// UpdateError is thrown; the download is removed whatever happens.
void apply_and_restart(const std::filesystem::path& new_file);

// The environment for the new version: this one, with LD_LIBRARY_PATH and DYLD_LIBRARY_PATH
// restored from their "_ORIG" copies where a launcher saved them.
std::map<std::string, std::string> _clean_child_env();

}  // namespace corvell
