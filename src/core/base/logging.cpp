/*
 * Turns spdlog records into text lines and sends them to a log file and, if asked, a console.
 * Loggers from get_logger share the one distributing sink of log_sinks, and setup_logging decides
 * what stands behind it, so a channel may be created before or after the setup. The rotating sink
 * keeps its file open and tracks the size, while the appending sink opens the file afresh for each
 * record; both format with file_line and open through open_for_append.
 */
#include "logging.h"

#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "file_text.h"

namespace corvell {

namespace fs = std::filesystem;

namespace {

// The two platform calls take their arguments in opposite order. Both fill the caller's own
// struct, so threads share no static result.
std::tm local_time(std::time_t seconds) {
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &seconds);
#else
    localtime_r(&seconds, &parts);
#endif
    return parts;
}

std::string file_line(const spdlog::details::log_msg& msg) {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const std::tm parts = local_time(duration_cast<seconds>(since_epoch).count());
    const auto millis = duration_cast<milliseconds>(since_epoch).count() % 1000;
    // tm_year counts from 1900 and tm_mon from 0: 126 and 8 print as 2026-09.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03} {:<7} {}: {}\n",
                       parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                       parts.tm_min, parts.tm_sec, millis, level_name(msg.level),
                       std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                       std::string_view(msg.payload.data(), msg.payload.size()));
}

#ifdef _WIN32
// Shared for deleting and renaming too, so that another copy of the program holding the log
// open never keeps this one from rotating it.
std::FILE* open_for_append(const fs::path& path, std::uintmax_t& size) {
    // Append access without general write access puts each write at the file's current end, even
    // after another process has added to it.
    const HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    LARGE_INTEGER length{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &length)) {
        CloseHandle(handle);
        return nullptr;
    }
    // On success the descriptor owns the handle, and below the stream owns the descriptor. Only
    // the outermost owner is closed, or the handle would be closed twice.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "ab");
    if (file == nullptr) {
        _close(fd);
        return nullptr;
    }
    size = static_cast<std::uintmax_t>(length.QuadPart);
    return file;
}
#else
// A named pipe or a device in the log's place is left alone, and the program starts without
// its log file.
std::FILE* open_for_append(const fs::path& path, std::uintmax_t& size) {
    struct stat info {};
    std::string ignored;
    const int fd = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, info, ignored);
    if (fd < 0) {
        return nullptr;
    }
    // The stream takes over the descriptor, which is closed by hand only when fdopen fails.
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    size = static_cast<std::uintmax_t>(info.st_size);
    return file;
}
#endif

std::string escaped(char c) {
    switch (c) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
}

}  // namespace

std::shared_ptr<spdlog::sinks::dist_sink_mt> log_sinks() {
    static const auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sinks;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& channel) {
    static std::mutex creating;
    // Lookup and registration happen under one lock: two threads asking for a new channel would
    // otherwise both register it, and spdlog throws on a name already taken.
    const std::lock_guard lock(creating);
    if (auto existing = spdlog::get(channel)) {
        return existing;
    }
    auto logger = std::make_shared<spdlog::logger>(channel, log_sinks());
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

void setup_logging(const fs::path& log_file, bool console, bool rotating) {
    std::vector<spdlog::sink_ptr> sinks;
    if (rotating) {
        sinks.push_back(std::make_shared<RotatingFileSink>(log_file));
    } else {
        sinks.push_back(std::make_shared<AppendingFileSink>(log_file));
    }
    if (console) {
        sinks.push_back(std::make_shared<ConsoleSink>());
    }
    // Replaces the whole set, so a second setup does not write records twice. Loggers that already
    // exist follow, since they hold the distributing sink and not these.
    log_sinks()->set_sinks(std::move(sinks));
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        default:
            return "CRITICAL";
    }
}

std::string loggable(std::string_view text, std::size_t max_chars) {
    const std::string valid = valid_utf8(text);
    std::string result;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const char c = valid[i];
        // UTF-8 continuation bytes have the form 10xxxxxx. They are copied but not counted, so "é"
        // (C3 A9) is one character and the cut never splits it.
        const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
        // Text of exactly max_chars characters stays whole; the next character is replaced by the
        // ellipsis. Characters are counted before escaping, so the result can be longer than the
        // limit.
        if (!continuation && chars++ == max_chars) {
            result += "\u2026";
            break;
        }
        const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        result += control ? escaped(c) : std::string(1, c);
    }
    return result;
}

std::string describe_failure(const std::exception& failure) {
    std::string text = failure.what();
    try {
        // Does nothing when the failure carries no cause, which ends the recursion. A cause that
        // is not a std::exception has no description and ends the chain too.
        std::rethrow_if_nested(failure);
    } catch (const std::exception& cause) {
        text += "\nCaused by: " + describe_failure(cause);
    } catch (...) {
        text += "\nCaused by: an unknown failure";
    }
    return text;
}

RotatingFileSink::RotatingFileSink(fs::path path) : _path(std::move(path)) {
    open_file();
}

RotatingFileSink::~RotatingFileSink() {
    close_file();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string line = valid_utf8(file_line(msg));
    // An empty file is never rotated, however long the record. At 1,048,500 bytes a line of 75
    // still fits and one of 76 rotates. The countdown comes last in the condition, so only records
    // that reach the limit use it up; from 0 it falls to -1 and rotates at once.
    if (_file != nullptr && _size > 0 && _size + line.size() >= MAX_BYTES &&
        --_records_until_retry <= 0) {
        _records_until_retry = rotate() ? 0 : RETRY_RECORDS;
    }
    if (_file == nullptr) {
        open_file();  // the folder may have become writable since
    }
    // Reached after a failed rotation too: the live file then grows past MAX_BYTES, up to
    // HARD_LIMIT.
    if (_file != nullptr && _size + line.size() <= HARD_LIMIT) {
        _size += std::fwrite(line.data(), 1, line.size(), _file);
        std::fflush(_file);
    }
}

void RotatingFileSink::flush_() {
    if (_file != nullptr) {
        std::fflush(_file);
    }
}

void RotatingFileSink::open_file() {
    // Reset first, because open_for_append sets the size only when it succeeds.
    _size = 0;
    _file = open_for_append(_path, _size);
}

void RotatingFileSink::close_file() {
    if (_file != nullptr) {
        std::fclose(_file);
        _file = nullptr;
    }
}

// The live file is moved aside first: if that fails, no backup has been touched.
bool RotatingFileSink::rotate() {
    close_file();  // Windows cannot rename a file that is open
    const fs::path aside = with_suffix(_path, ".rotating");
    const fs::path first = with_suffix(_path, ".1");
    std::error_code ec;
    fs::rename(_path, aside, ec);
    if (ec) {
        open_file();
        return false;
    }
    // symlink_status does not follow links, so a dangling link named ".1" counts as present. When
    // there is no ".1" the query may leave an error in ec, which must not pass for a failed
    // rename.
    if (fs::exists(fs::symlink_status(first, ec))) {
        fs::rename(first, with_suffix(_path, ".2"), ec);
    } else {
        ec.clear();
    }
    if (!ec) {
        fs::rename(aside, first, ec);
    }
    if (ec) {
        // A separate code, so that ec keeps the failure the return value reports.
        std::error_code ignored;
        fs::rename(aside, _path, ignored);
    }
    open_file();
    return !ec;
}

void AppendingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::uintmax_t size = 0;
    // Opening by name for each record finds the new live file after another process has rotated
    // the old one away. The size is fresh as well, so the limit covers what others wrote.
    std::FILE* file = open_for_append(_path, size);
    if (file == nullptr) {
        return;
    }
    const std::string line = valid_utf8(file_line(msg));
    if (size + line.size() <= RotatingFileSink::HARD_LIMIT) {
        std::fwrite(line.data(), 1, line.size(), file);
    }
    std::fclose(file);
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
    fmt::print(_out, "{:<7} {}\n", level_name(msg.level),
               valid_utf8(std::string_view(msg.payload.data(), msg.payload.size())));
    // Flushed for each record, so a line shows at once even when the stream is buffered.
    std::fflush(_out);
}

void ConsoleSink::flush_() {
    std::fflush(_out);
}

}  // namespace corvell
