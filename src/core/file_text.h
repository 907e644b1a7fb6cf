#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Text helpers shared by the core components.
namespace corvell {

// Paths travel as UTF-8 text (what SDL, JSON and the windows take) on every platform.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path text_path(std::string_view text);

// `path` with `suffix` appended to its last part: config.json -> config.json.tmp.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// The content of a regular file, a leading UTF-8 byte-order mark dropped; nothing, with
// `error` set, when it cannot be read. Special files (named pipes, devices) are refused
// without being opened, so they can never block the caller.
std::optional<std::string> read_text_file(const std::filesystem::path& path, std::string& error);

// Whether an address begins with "https://", the scheme in any case.
bool starts_with_https(std::string_view url);

// `text` with the letters A to Z in lower case.
std::string ascii_lower(std::string text);

// `text` without blanks (spaces, tabs, line breaks) at either end.
std::string_view trim(std::string_view text);

}  // namespace corvell
