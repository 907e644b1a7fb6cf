#include "download_folder.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "file_text.h"
#include "logging.h"

namespace corvell {

namespace fs = std::filesystem;

namespace {

// The download folders this process holds, each with what holds it.
std::mutex g_held_mutex;
std::map<fs::path, std::intptr_t> g_held;

// A folder that is not in the map is passed over, so releasing twice does no harm.
void release_download_folder(const fs::path& folder) {
    const std::lock_guard guard(g_held_mutex);
    const auto held = g_held.find(folder);
    if (held != g_held.end()) {
        close_holding(held->second);
        g_held.erase(held);
    }
}

}  // namespace

void hold_download_folder(const fs::path& folder) {
    // Opened before the mutex is taken; if it throws, the map is unchanged.
    const std::intptr_t handle = open_holding(folder);
    const std::lock_guard guard(g_held_mutex);
    g_held[folder] = handle;
}

fs::path create_download_folder() {
    const fs::path folder = create_private_folder();
    try {
        hold_download_folder(folder);
    } catch (...) {
        // The folder is still empty here, so a plain remove is enough to leave nothing behind
        // before the error goes on.
        std::error_code ignored;
        fs::remove(folder, ignored);
        throw;
    }
    return folder;
}

std::pair<fs::path, File> create_download_file(std::string_view suffix) {
    const fs::path folder = create_download_folder();
    const fs::path path = folder / (folder.filename().string() + std::string(suffix));
    File file(create_private_file(path));
    if (!file) {
        const std::error_code failure(errno, std::generic_category());
        discard_download(path);
        throw fs::filesystem_error("could not create the download file", path, failure);
    }
    return {path, std::move(file)};
}

void discard_download(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
    const fs::path folder = file.parent_path();
    // A file outside a download folder loses only itself, never its parent. The hold goes before
    // the folder does, because on Windows the open handle would block the removal.
    if (path_text(folder.filename()).starts_with(DOWNLOAD_PREFIX)) {
        release_download_folder(folder);
        fs::remove(folder, ignored);  // only when empty
    }
}

void remove_stale_downloads() {
    std::error_code ec;
    const fs::path temporary = fs::temp_directory_path(ec);
    // An error while listing ends the walk quietly, and the remaining entries wait for a later
    // call.
    for (fs::directory_iterator it(temporary, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        if (!path_text(entry.filename()).starts_with(DOWNLOAD_PREFIX) || !owned_by_me(entry)) {
            continue;
        }
        if (remove_unless_held(entry)) {
            get_logger("updater")->info("Removed a leftover update download: {}",
                                        loggable(path_text(entry)));
        }
    }
}

}  // namespace corvell
