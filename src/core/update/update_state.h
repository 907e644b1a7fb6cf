#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where an update stands, in "update_state.json" beside the settings: written and synced before
// each step of the update's life, so that a start after a cut (a kill, a logout, a power cut)
// can tell which step was cut and finish or undo it, instead of guessing from the files beside
// the executable. No file: no update under way.
namespace corvell {

struct UpdateState {
    enum class Phase {
        trying,        // the old version staged "<program>.new" and started it from there
        placing,       // the new version came up and is putting itself under the program's name
        probation,     // the new version runs under the name; the old one waits as ".old"
        rolling_back,  // the new version failed on probation; ".old" goes back under the name
    };
    Phase phase = Phase::trying;
    std::string program;  // the executable's file name, a plain name in the settings' folder
    std::string old_sha256;
    std::string new_sha256;
    std::string old_version;
    std::string new_version;

    std::filesystem::path folder() const;
    // The program's name in its folder, and the files beside it: "<program><suffix>".
    std::filesystem::path file(const char* suffix = "") const;
};

std::filesystem::path update_state_path();

// Nothing when there is no file; a file that is not a whole state (cut, edited) is removed and
// read as none, since the files it would describe cannot be trusted either way.
std::optional<UpdateState> read_update_state(
    const std::filesystem::path& path = update_state_path());
// Written whole and synced before it returns; throws a file-system error when it cannot be.
void write_update_state(const UpdateState& state,
                        const std::filesystem::path& path = update_state_path());
void remove_update_state(const std::filesystem::path& path = update_state_path());

const char* phase_name(UpdateState::Phase phase);

}  // namespace corvell
