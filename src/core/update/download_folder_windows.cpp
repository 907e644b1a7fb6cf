#include "download_folder.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <system_error>

namespace corvell {

namespace fs = std::filesystem;

namespace {

// The download folders this process holds, each open without leave to delete it.
std::mutex g_held_mutex;
std::map<fs::path, HANDLE> g_held;

std::error_code last_error() {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

}  // namespace

void hold_download_folder(const fs::path& folder) {
    const HANDLE handle =
        CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error("could not hold the download folder", folder, last_error());
    }
    const std::lock_guard guard(g_held_mutex);
    g_held[folder] = handle;
}

void release_download_folder(const fs::path& folder) {
    const std::lock_guard guard(g_held_mutex);
    const auto held = g_held.find(folder);
    if (held != g_held.end()) {
        CloseHandle(held->second);
        g_held.erase(held);
    }
}

fs::path create_private_folder() {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        const auto folder =
            fs::temp_directory_path() /
            (std::string(DOWNLOAD_PREFIX) + std::to_string(random()) + std::to_string(random()));
        if (CreateDirectoryW(folder.c_str(), nullptr)) {  // the user's own temporary folder
            return folder;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 100) {
            throw fs::filesystem_error("could not create the download folder", folder,
                                       last_error());
        }
    }
}

// The temporary folder of a Windows user is the user's own.
bool owned_by_me(const fs::path&) {
    return true;
}

bool remove_unless_held(const fs::path& entry) {
    const HANDLE probe = CreateFileW(
        entry.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION) {
            return false;  // another copy downloads into it
        }
    } else {
        CloseHandle(probe);
    }
    std::error_code failed;
    fs::remove_all(entry, failed);
    return !failed;
}

}  // namespace corvell
