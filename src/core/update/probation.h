#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hand_over.h"
#include "watchdog.h"

// What an update adds to the new version's watchdog, on the watchdog's thread: first the
// hand-over to the old version (hand_over.h); then the new version is on probation while the
// previous one is kept beside it as ".old": it stays once it has played for PROBATION_PLAY or
// was closed normally; if its player fails before, the previous version is put back and
// started.
namespace corvell {

inline constexpr std::chrono::minutes PROBATION_PLAY{10};

class UpdateProbation final : public watchdog::Hooks {
public:
    // Takes the hand-over's report stream out of the environment: construct it before the
    // watchdog reads its environment, once the log is set up.
    UpdateProbation();

    void player_started(long id) override;
    void news(const watchdog::Heard& heard) override;
    std::optional<int> decide(const watchdog::PlayerEnd& end,
                              const watchdog::Heard& heard) override;

private:
    // A file's size and time of change; nothing when it does not exist.
    using Identity = std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>>;
    static Identity identity(const std::filesystem::path& path);

    // Whether the probation still runs: it ends when this version's own update replaced the
    // previous version file (that file is then the new version's way back).
    bool on_probation() const;
    void pass(std::string_view why);
    // Puts the previous version back and starts it; false when that cannot be done.
    bool roll_back(const std::string& what);

    HandOver hand_over_;
    const std::filesystem::path exe_;  // its name, read before anything replaces it
    const std::filesystem::path old_;
    const Identity kept_;
    bool active_ = false;
};

}  // namespace corvell
