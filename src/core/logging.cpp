/*
 * Routes the records of every channel through one shared distributing sink to a log file and, on
 * request, a console. Loggers hold that distributing sink rather than its targets, so one created
 * before `setup_logging` reaches the file afterwards too. The file sink keeps a running byte count
 * and shifts full files to `.1` and `.2`.
 */
#include "logging.h"

#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "file_text.h"

namespace corvell {

namespace fs = std::filesystem;

namespace {

std::tm local_time(std::time_t seconds) {
    std::tm parts{};
#ifdef _WIN32
    // Windows takes the result first and the time second, the reverse of `localtime_r`; both fill
    // the caller's buffer instead of a static one shared between threads.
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
    // The remainder keeps only the part below a second: 5042 ms gives 42, printed as `042`.
    const auto millis = duration_cast<milliseconds>(since_epoch).count() % 1000;
    // The level is padded to seven columns, the width of `WARNING`; `CRITICAL` has eight letters
    // and shifts the rest by one.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03} {:<7} {}: {}\n",
                       parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                       parts.tm_min, parts.tm_sec, millis, level_name(msg.level),
                       std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                       std::string_view(msg.payload.data(), msg.payload.size()));
}

std::FILE* open_for_append(const fs::path& path) {
#ifdef _WIN32
    return _wfopen(path.c_str(), L"ab");
#else
    return std::fopen(path.c_str(), "abe");  // "e": not inherited by programs we start
#endif
}

}  // namespace

std::shared_ptr<spdlog::sinks::dist_sink_mt> log_sinks() {
    static const auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sinks;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& channel) {
    static std::mutex creating;
    // Lookup and registration form one step under the lock: spdlog throws when a name is
    // registered twice, which two threads asking for a new channel could otherwise cause.
    const std::lock_guard lock(creating);
    if (auto existing = spdlog::get(channel)) {
        return existing;
    }
    auto logger = std::make_shared<spdlog::logger>(channel, log_sinks());
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

void setup_logging(const fs::path& log_file, bool console) {
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<RotatingFileSink>(log_file)};
    if (console) {
        sinks.push_back(std::make_shared<ConsoleSink>());
    }
    // Replaces the whole list, so a second call does not make each record appear twice.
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

std::string describe_failure(const std::exception& failure) {
    std::string text = failure.what();
    try {
        // Does nothing when no cause is nested, which ends the recursion. An exception "A" nesting
        // "B" gives "A", then "Caused by: B" on the next line.
        std::rethrow_if_nested(failure);
    } catch (const std::exception& cause) {
        text += "\nCaused by: " + describe_failure(cause);
    } catch (...) {
        text += "\nCaused by: an unknown failure";
    }
    return text;
}

RotatingFileSink::RotatingFileSink(fs::path path) : path_(std::move(path)) {
    open_file();
}

RotatingFileSink::~RotatingFileSink() {
    close_file();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string line = file_line(msg);
    // An empty file is not rotated, so a line longer than the limit is still written, without
    // pushing out an older file.
    if (file_ != nullptr && size_ > 0 && size_ + line.size() >= MAX_BYTES) {
        rotate();
    }
    if (file_ == nullptr) {
        open_file();  // the folder may have become writable since
    }
    if (file_ != nullptr) {
        size_ += std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);
    }
}

void RotatingFileSink::flush_() {
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

void RotatingFileSink::open_file() {
    file_ = open_for_append(path_);
    std::error_code ec;
    // Appending continues an earlier run's file, so its existing bytes count towards the limit.
    const auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
}

void RotatingFileSink::close_file() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

void RotatingFileSink::rotate() {
    close_file();  // Windows cannot rename a file that is open
    std::error_code ignored;
    // The oldest goes first so each rename finds its target name free: `.2` is deleted, `.1`
    // becomes `.2`, the current file becomes `.1`. Errors are ignored because the older files do
    // not exist at first.
    fs::remove(with_suffix(path_, ".2"), ignored);
    fs::rename(with_suffix(path_, ".1"), with_suffix(path_, ".2"), ignored);
    fs::rename(path_, with_suffix(path_, ".1"), ignored);
    open_file();
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
    fmt::print(out_, "{:<7} {}\n", level_name(msg.level),
               std::string_view(msg.payload.data(), msg.payload.size()));
    std::fflush(out_);
}

void ConsoleSink::flush_() {
    std::fflush(out_);
}

}  // namespace corvell
