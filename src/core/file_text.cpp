/*
 * Converts paths to and from UTF-8 text, reads a regular file whole, and offers small checks and
 * changes on text that keep no state.
 */
#include "file_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace corvell {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
#else
    return path.native();
#endif
}

fs::path text_path(std::string_view text) {
#ifdef _WIN32
    // char8_t marks the bytes as UTF-8 on Windows, where plain char means the system's code page.
    return fs::path(std::u8string(text.begin(), text.end()));
#else
    return fs::path(text);
#endif
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path result = path;
    result += text_path(suffix);
    return result;
}

std::optional<std::string> read_text_file(const fs::path& path, std::string& error) {
    std::error_code ec;
    // `ec` tells a failed lookup, with its own message, from a path that exists but is a folder or
    // a device.
    if (!fs::is_regular_file(path, ec)) {
        error = ec ? ec.message() : "not a regular file";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // The test is on `in`, not on `content`: for an empty file the insertion copies nothing and
    // marks `content` as failed, yet the file was read and gives an empty text.
    if (!in.is_open() || in.bad()) {
        error = std::generic_category().message(errno);
        return std::nullopt;
    }
    std::string text = std::move(content).str();
    if (constexpr std::string_view bom = "\xEF\xBB\xBF"; text.starts_with(bom)) {
        text.erase(0, bom.size());
    }
    return text;
}

bool starts_with_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    // Without this return a blank text would give substr a start past its end, which throws.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace corvell
