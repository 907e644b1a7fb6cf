/*
 * Keeps the record of an update under way as a small JSON object and reads it back strictly.
 * Writing and reading share the PHASES table, so a phase is read by the same text it was written
 * with. A record that lacks a field, or whose phase, program name or digests fail their checks, is
 * logged, removed and read as none. Callers therefore see either a checked state or nothing.
 */
#include "update_state.h"

#include <array>
#include <exception>
#include <system_error>
#include <utility>

#include "config_manager.h"
#include "file_text.h"
#include "logging.h"

namespace corvell {

namespace fs = std::filesystem;

namespace {

// These texts are the file's format: after a change to one, a record written before it is no
// longer understood and is removed. A new phase needs a row here, or phase_name writes "?" and the
// next read refuses it.
constexpr std::array<std::pair<UpdateState::Phase, const char*>, 4> PHASES = {{
    {UpdateState::Phase::trying, "trying"},
    {UpdateState::Phase::placing, "placing"},
    {UpdateState::Phase::probation, "probation"},
    {UpdateState::Phase::rolling_back, "rolling back"},
}};

std::optional<UpdateState::Phase> phase_named(const std::string& name) {
    for (const auto& [phase, text] : PHASES) {
        if (name == text) {
            return phase;
        }
    }
    return std::nullopt;
}

// A digest as the updater writes it: 64 lower-case hexadecimal digits.
bool is_digest(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A name in the settings' folder, never a way out of it.
bool is_plain_name(const std::string& name) {
    // The colon is refused for Windows, where "C:name" leads to another drive. A NUL would end the
    // name early once it is handed to the system.
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string::npos && name.find('\0') == std::string::npos;
}

std::optional<UpdateState> parse(const std::string& text) {
    try {
        // A missing key makes at() throw and a value that is not a string makes get() throw; both
        // end in the catch below as no state. The two versions may be any text.
        const Settings json = parse_json<Settings>(text);
        UpdateState state;
        const auto phase = phase_named(json.at("phase").get<std::string>());
        state.program = json.at("program").get<std::string>();
        state.old_sha256 = json.at("old_sha256").get<std::string>();
        state.new_sha256 = json.at("new_sha256").get<std::string>();
        state.old_version = json.at("old_version").get<std::string>();
        state.new_version = json.at("new_version").get<std::string>();
        if (!phase || !is_plain_name(state.program) || !is_digest(state.old_sha256) ||
            !is_digest(state.new_sha256)) {
            return std::nullopt;
        }
        state.phase = *phase;
        return state;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

fs::path UpdateState::folder() const {
    return CONFIG_PATH.parent_path();
}

fs::path UpdateState::file(const char* suffix) const {
    // The suffix is added to the whole name and replaces no extension: "player.exe" with ".new" is
    // "player.exe.new".
    return folder() / (program + suffix);
}

fs::path update_state_path() {
    return CONFIG_PATH.parent_path() / "update_state.json";
}

const char* phase_name(UpdateState::Phase phase) {
    for (const auto& [known, text] : PHASES) {
        if (known == phase) {
            return text;
        }
    }
    return "?";
}

std::optional<UpdateState> read_update_state(const fs::path& path) {
    std::error_code ec;
    // Looks at the name itself and not at what a link points to, so a dangling link counts as a
    // file and is cleared away below.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        return std::nullopt;
    }
    std::string error;
    const auto text = read_text_file(path, error);
    auto state = text ? parse(*text) : std::nullopt;
    if (!state) {
        get_logger("updater")->warn("The update's state file {} is unreadable ({}); removed it.",
                                    loggable(path_text(path)),
                                    text ? "not a whole state" : loggable(error));
        remove_update_state(path);
    }
    return state;
}

void write_update_state(const UpdateState& state, const fs::path& path) {
    // parse demands all six keys, so a key added or renamed must change in both places.
    atomic_write_json(path, Settings{{"phase", phase_name(state.phase)},
                                     {"program", state.program},
                                     {"old_sha256", state.old_sha256},
                                     {"new_sha256", state.new_sha256},
                                     {"old_version", state.old_version},
                                     {"new_version", state.new_version}});
}

void remove_update_state(const fs::path& path) {
    // Errors are dropped, and a file that is not there is none. Callers use this while handling
    // another failure, which must not be replaced by one from here.
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(with_suffix(path, ".tmp"), ec);
}

}  // namespace corvell
