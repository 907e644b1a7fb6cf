#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

namespace corvell {

// The one sink every channel writes to. It starts empty; `setup_logging` fills it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> log_sinks();

// The logger of one channel (one per component: "main", "playlist", "player_engine", ...),
// created on first use. Debug records are dropped.
std::shared_ptr<spdlog::logger> get_logger(const std::string& channel);

// Sends every channel to the log file and, for a development run, to standard error too.
// A log file that cannot be opened is skipped; it never stops the program. A process that
// writes a few records beside another that writes the same file (`rotating` false) leaves the
// rotation to that one and opens the live file for each record.
void setup_logging(const std::filesystem::path& log_file, bool console, bool rotating = true);

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
std::string_view level_name(spdlog::level::level_enum level);

// Outside text (a name, a version, a parser's message) made fit for one log line: invalid
// UTF-8 replaced by U+FFFD, control characters escaped, and cut to `max_chars` characters.
std::string loggable(std::string_view text, std::size_t max_chars = 200);

// A failure's description followed, one per line, by the chain of its nested causes.
std::string describe_failure(const std::exception& failure);

// The log file: UTF-8, appended, one "2026-09-09 09:00:01,250 INFO    main: text" line per
// record, flushed at once. Before a record would take the file to MAX_BYTES it is rotated:
// ".1" moved to ".2" (replacing it), the live file to ".1", and a fresh live file started.
// A rotation goes through whole or not at all (another program may hold the live file open
// on Windows); after a failure it is tried again RETRY_RECORDS records later, and records that
// would take the live file past HARD_LIMIT are dropped meanwhile. Only a regular file (or
// none) is opened, never waiting. Thread-safe: the base sink holds its mutex around each record.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr std::uintmax_t MAX_BYTES = 1'048'576;
    static constexpr std::uintmax_t HARD_LIMIT = 2 * MAX_BYTES;
    static constexpr int RETRY_RECORDS = 100;

    explicit RotatingFileSink(std::filesystem::path path);
    ~RotatingFileSink() override;
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open_file();
    void close_file();
    bool rotate();

    std::filesystem::path _path;
    std::FILE* _file = nullptr;  // null while the file cannot be opened
    std::uintmax_t _size = 0;
    int _records_until_retry = 0;  // after a failed rotation
};

// Appends each record to the live log file, opened for that record alone, and never rotates
// it: for a process that writes seldom beside one that rotates the file.
class AppendingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit AppendingFileSink(std::filesystem::path path) : _path(std::move(path)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::filesystem::path _path;
};

// A development run's console: "WARNING message" (level in 7 characters), no time or channel.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ConsoleSink(std::FILE* out = stderr) : _out(out) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    std::FILE* _out;
};

}  // namespace corvell
