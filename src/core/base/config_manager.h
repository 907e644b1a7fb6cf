#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "version.h"

// Where the program's files live, and its settings file, config.json.
namespace corvell {

// True in the packaged program, false in a developer's run from the working tree. Each
// executable links one of the two definitions (packaged_run.cpp, development_run.cpp), so one
// build tree gives both programs.
extern const bool PACKAGED;

// The absolute path of the running executable; empty when it cannot be told.
std::filesystem::path current_exe();

// Fixed once at start-up. Writable files live in BASE_DIR: beside the executable when
// packaged, beside this component's source in a development run. Every function that
// touches these files also takes an explicit path, so tests work in temporary folders.
extern const std::filesystem::path BASE_DIR;
extern const std::filesystem::path RESOURCE_DIR;
extern const std::filesystem::path CONFIG_PATH;
extern const std::filesystem::path LOG_PATH;

// Key to value, in the order of DEFAULT_CONFIG.
using Settings = nlohmann::ordered_json;

inline constexpr std::string_view DEFAULT_UPDATE_URL =
    CORVELL_WEBSITE_URL "/mediaplayer/version.json";
inline constexpr std::array<std::string_view, 3> _REPEAT_VALUES = {"all", "one", "off"};

// Every key, with its default, in the order the file lists them.
extern const Settings DEFAULT_CONFIG;
inline constexpr std::array<std::string_view, 4> _BOOL_KEYS = {
    "shuffle", "autoplay", "update_enabled", "update_auto_install"};
struct Range {
    std::string_view key;
    std::int64_t low;
    std::int64_t high;
};
inline constexpr std::array<Range, 1> _RANGES = {{{"volume", 0, 100}}};

// A cleaned copy: unknown keys dropped, every value forced to its key's type and range.
Settings sanitize(const Settings& raw);

// The settings from the file; defaults when it is missing (the file is then created),
// unreadable or not an object (the file is then kept aside as ".broken"). Never throws.
Settings load_config(const std::filesystem::path& path = CONFIG_PATH);

// Writes the cleaned settings. Throws on a file-system failure; the old file then stays.
void save_config(const Settings& settings, const std::filesystem::path& path = CONFIG_PATH);

// Writes `value` to `path` + ".tmp", syncs it to disk and renames it over `path`, so that
// a crash or a power cut leaves either the old file or the new one. Throws on failure.
void atomic_write_json(const std::filesystem::path& path, const Settings& value);

// Saves settings on a thread of its own, so that the thread that hands them in never waits on
// the disk. Saves coalesce: settings handed in while others are being written replace any that
// still wait, so the newest settings are always the last ones written, never an older one
// after a newer one. `save` and `flush` may be called from any thread; `on_error` runs on the
// writer's thread.
class SettingsWriter {
public:
    using OnError = std::function<void(const std::exception&)>;

    SettingsWriter(std::filesystem::path path, OnError on_error);
    ~SettingsWriter();  // flushes first
    SettingsWriter(const SettingsWriter&) = delete;
    SettingsWriter& operator=(const SettingsWriter&) = delete;

    // Hands the settings over and returns at once; they are written with `save_config`.
    void save(Settings settings);
    // Returns once everything handed in so far is on disk (or has failed).
    void flush();

private:
    void run();

    const std::filesystem::path _path;
    const OnError _on_error;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::optional<Settings> _pending;  // guarded by _mutex
    bool _writing = false;             // guarded by _mutex
    bool _stopping = false;            // guarded by _mutex
    std::thread _thread;               // last, so it starts after everything above
};

}  // namespace corvell
