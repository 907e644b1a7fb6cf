#pragma once

// The program's log records, captured while a test runs.

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include "logging.h"

namespace corvell::test {

// Collects every record written on any channel while it lives, as "channel level message",
// each ending in a line feed (spdlog ends them in CR LF on Windows).
class LogCapture {
public:
    LogCapture() : _sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(_stream)) {
        _sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%n %l %v", spdlog::pattern_time_type::local, "\n"));
        log_sinks()->add_sink(_sink);
    }
    ~LogCapture() { log_sinks()->remove_sink(_sink); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return _stream.str(); }

    // How many records contain `needle`.
    int count(std::string_view needle) const {
        std::istringstream lines(_stream.str());
        int found = 0;
        for (std::string line; std::getline(lines, line);) {
            found += line.find(needle) != std::string::npos ? 1 : 0;
        }
        return found;
    }

private:
    std::ostringstream _stream;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> _sink;
};

}  // namespace corvell::test
