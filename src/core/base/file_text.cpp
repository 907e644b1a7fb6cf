/*
 * Turns paths to and from UTF-8 text, reads whole files up to a size cap, and answers small
 * questions about text. A read goes through read_text_file to the platform's read_whole, which on
 * POSIX gets its descriptor from open_regular_file; a byte-order mark is cut off only once the
 * content is complete. A failure to open or read comes back as an empty optional with a message in
 * `error`, not as an exception. The text functions keep no state between calls, and utf8_sequence
 * does the decoding for valid_utf8.
 */
#include "file_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvell {

namespace fs = std::filesystem;

#ifdef _WIN32
// GetLastError is read here, so no other system call may come between the failure and this one.
std::system_error last_error(const std::string& what) {
    return std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}
#else
std::system_error errno_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}
#endif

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
    // The char8_t string marks the bytes as UTF-8; a plain char string would be read in the
    // system's code page.
    return fs::path(std::u8string(text.begin(), text.end()));
#else
    return fs::path(text);
#endif
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path result = path;
    // += joins without a separator, where /= would make the suffix a file of its own inside
    // `path`.
    result += text_path(suffix);
    return result;
}

namespace {

std::string too_large() {
    return "the file is larger than " + std::to_string(MAX_TEXT_FILE_BYTES) + " bytes";
}

#ifdef _WIN32
std::string last_error_text() {
    return std::system_category().message(static_cast<int>(GetLastError()));
}

std::optional<std::string> read_whole(const fs::path& path, std::string& error) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = last_error_text();
        return std::nullopt;
    }
    std::optional<std::string> text;
    LARGE_INTEGER size{};
    if (GetFileType(file) != FILE_TYPE_DISK) {
        error = "not a regular file";
    } else if (!GetFileSizeEx(file, &size)) {
        error = last_error_text();
    } else if (static_cast<std::uintmax_t>(size.QuadPart) > MAX_TEXT_FILE_BYTES) {
        error = too_large();
    } else {
        std::string content(static_cast<std::size_t>(size.QuadPart), '\0');
        DWORD got = 0;
        // An empty file skips ReadFile and leaves `got` at 0. The size check above keeps the
        // length within a DWORD, and the resize trims the text when the file shrank after it was
        // measured.
        if (content.empty() ||
            ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr)) {
            content.resize(got);
            text = std::move(content);
        } else {
            error = last_error_text();
        }
    }
    CloseHandle(file);
    return text;
}
#else
std::optional<std::string> read_whole(const fs::path& path, std::string& error) {
    struct stat info {};
    const int fd = open_regular_file(path, O_RDONLY, info, error);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (static_cast<std::uintmax_t>(info.st_size) > MAX_TEXT_FILE_BYTES) {
        error = too_large();
    } else {
        // Read into room for the whole file and a byte more: on a network share every read is a
        // round trip, so a playlist of 20,000 tracks arrives in one, and the next one says the
        // file ended. The room doubles only for a file that grows while it is read.
        std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
        std::size_t have = 0;
        // A 10-byte file gets 11 bytes of room: the first read brings 10, the second asks for 1
        // more and gets 0, so the loop ends without growing.
        for (;;) {
            if (have == content.size()) {
                content.resize(2 * content.size());
            }
            const ssize_t got = ::read(fd, content.data() + have, content.size() - have);
            if (got == 0) {
                break;
            }
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = std::generic_category().message(errno);
                break;
            }
            have += static_cast<std::size_t>(got);
            if (have > MAX_TEXT_FILE_BYTES) {  // the file grew while being read
                error = too_large();
                break;
            }
        }
        if (error.empty()) {
            content.resize(have);
            text = std::move(content);
        }
    }
    ::close(fd);
    return text;
}
#endif

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when there is none.
std::size_t utf8_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // `text` must not be empty, since its first byte is read unchecked.
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text never reads past
    // it.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

#ifndef _WIN32
int open_regular_file(const fs::path& path, int flags, struct stat& info, std::string& error) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = std::generic_category().message(errno);
        return -1;
    }
    // F_SETFL replaces the status flags as a set, so passing `flags` again keeps O_APPEND while
    // O_NONBLOCK goes.
    if (::fstat(fd, &info) != 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = std::generic_category().message(errno);
    } else if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}
#endif

std::optional<std::string> read_text_file(const fs::path& path, std::string& error) {
    auto text = read_whole(path, error);
    if (text && text->starts_with("\xEF\xBB\xBF")) {
        // A file that holds nothing but the mark gives an empty text, not a missing one.
        text->erase(0, 3);
    }
    return text;
}

// `[{"a":"]"}]` gives 2, as the bracket inside the string is not counted. A text that passes the
// limit gives limit + 1, whatever follows. Kinds of brackets are not matched; parse_json leaves
// that to the parser.
int json_depth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character, whatever it is
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

std::string valid_utf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = utf8_sequence(text);
        if (length == 0) {
            // Only one byte is skipped, so decoding resumes at the very next one: E2 80 followed
            // by 'a' gives two U+FFFD and then the 'a'.
            result += "\uFFFD";
            text.remove_prefix(1);
        } else {
            result.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return result;
}

bool starts_with_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    // std::equal reads as many characters of `url` as the scheme has, so the length must be
    // checked first.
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

// The result is a view into `text` and lives no longer than its characters. For "  ab " `first` is
// 2 and the last kept index 3, which gives a length of 2.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

#ifdef _WIN32
void sync_folder(const std::filesystem::path&) {}
#else
void sync_folder(const std::filesystem::path& folder) {
    // The parent of a bare file name is an empty path, which stands for the current folder here.
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
#endif

}  // namespace corvell
