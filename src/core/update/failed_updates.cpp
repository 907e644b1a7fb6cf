#include "failed_updates.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "config_manager.h"
#include "file_text.h"
#include "logging.h"

namespace corvell {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("updater");
    return *logger;
}

Settings read_failed_updates(const fs::path& path) {
    std::string error;
    const auto text = read_text_file(path, error);
    // A file that is absent, unreadable, over 256 KiB, malformed or not an array counts as an
    // empty list, so failed_before then answers false.
    if (!text || text->size() > 256 * 1024) {
        return Settings::array();
    }
    try {
        Settings list = parse_json<Settings>(*text);
        return list.is_array() ? list : Settings::array();
    } catch (const std::exception&) {
        return Settings::array();
    }
}

}  // namespace

fs::path failed_updates_path() {
    return CONFIG_PATH.parent_path() / "failed_updates.json";
}

bool failed_before(const std::string& sha256, const fs::path& path) {
    const Settings list = read_failed_updates(path);
    return std::any_of(list.begin(), list.end(), [&](const Settings& entry) {
        // The digest must match exactly, letter case included; entries that are not objects are
        // skipped.
        return entry.is_object() && entry.value("sha256", "") == sha256;
    });
}

void remember_failed(const std::string& sha256, const std::string& version, const fs::path& path) {
    if (failed_before(sha256, path)) {
        return;
    }
    Settings list = read_failed_updates(path);
    Settings entry = {{"sha256", sha256}};
    if (!version.empty()) {
        entry["version"] = version;
    }
    list.push_back(entry);
    while (list.size() > MAX_REMEMBERED_FAILURES) {
        list.erase(list.begin());
    }
    try {
        atomic_write_json(path, list);
    } catch (const std::exception& e) {
        log().error("[ERROR] Could not remember the failed update v{}: {}", loggable(version),
                    e.what());
    }
}

}  // namespace corvell
