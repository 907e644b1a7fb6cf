#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace corvell {

// The one sink every channel writes to. It starts empty; the program shell adds the
// log file (and, in a development run, standard error) to it. Thread-safe.
std::shared_ptr<spdlog::sinks::dist_sink_mt> log_sinks();

// The logger of one channel (one per component: "playlist", "player_engine", ...),
// created on first use. Debug records are dropped.
std::shared_ptr<spdlog::logger> get_logger(const std::string& channel);

}  // namespace corvell
