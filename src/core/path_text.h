#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvell {

// Paths travel as UTF-8 text (what SDL, JSON and the windows take) on every platform.
inline std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
#else
    return path.native();
#endif
}

inline std::filesystem::path text_path(std::string_view text) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(text);
#endif
}

}  // namespace corvell
