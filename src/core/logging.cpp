#include "logging.h"

#include <mutex>

#include <spdlog/spdlog.h>

namespace corvell {

std::shared_ptr<spdlog::sinks::dist_sink_mt> log_sinks() {
    static const auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sinks;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& channel) {
    static std::mutex creating;
    const std::lock_guard lock(creating);
    if (auto existing = spdlog::get(channel)) {
        return existing;
    }
    auto logger = std::make_shared<spdlog::logger>(channel, log_sinks());
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace corvell
