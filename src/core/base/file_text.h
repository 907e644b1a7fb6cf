#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <nlohmann/json.hpp>

// Text helpers shared by the core components.
namespace corvell {

// Paths travel as UTF-8 text (what SDL, JSON and the windows take) on every platform.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path text_path(std::string_view text);

// `path` with `suffix` appended to its last part: config.json -> config.json.tmp.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// The failure of the call just made, as an exception to throw: from GetLastError on Windows,
// from errno elsewhere.
#ifdef _WIN32
std::system_error last_error(const std::string& what);
#else
std::system_error errno_error(const std::string& what);
#endif

// Makes a rename or a new name in `folder` survive a power cut. Best effort: some file systems
// refuse; on Windows the replacing rename is durable on NTFS already.
void sync_folder(const std::filesystem::path& folder);

#ifndef _WIN32
// Opens `path` with `flags` (O_CLOEXEC, O_NOCTTY and, while opening, O_NONBLOCK are added)
// and answers the descriptor only when it is a regular file, with its status in `info`;
// otherwise -1, with `error` set. Opened without waiting and typed on the open descriptor, so
// a named pipe or a device swapped in for the file can never block the caller. The descriptor
// blocks as usual once answered.
int open_regular_file(const std::filesystem::path& path, int flags, struct stat& info,
                      std::string& error);
#endif

// Outside files the program reads whole (settings, playlists, certificates) are far smaller.
inline constexpr std::uintmax_t MAX_TEXT_FILE_BYTES = 64 * 1024 * 1024;

// The content of a regular file, a leading UTF-8 byte-order mark dropped; nothing, with
// `error` set, when it cannot be read or is larger than MAX_TEXT_FILE_BYTES. A named pipe or
// a device put in its place never blocks the caller.
std::optional<std::string> read_text_file(const std::filesystem::path& path, std::string& error);

// Nesting far beyond any real settings file, playlist or manifest. Deeper documents are
// refused before they are parsed: turning them into text again would recurse once per level.
inline constexpr int MAX_JSON_DEPTH = 64;

// The deepest nesting of arrays and objects in JSON text (strings skipped), counted without
// parsing; stops counting once `limit` is passed.
int json_depth(std::string_view text, int limit);

// Parses outside JSON (nlohmann::json or ordered_json); throws the library's parse_error for
// malformed text and for nesting deeper than MAX_JSON_DEPTH.
template <class Json>
Json parse_json(std::string_view text) {
    if (json_depth(text, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) {
        throw Json::parse_error::create(
            101, 0, "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", nullptr);
    }
    return Json::parse(text);
}

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// Whether an address begins with "https://", the scheme in any case.
bool starts_with_https(std::string_view url);

// `text` with the letters A to Z in lower case.
std::string ascii_lower(std::string text);

// `text` without blanks (spaces, tabs, line breaks) at either end.
std::string_view trim(std::string_view text);

}  // namespace corvell
