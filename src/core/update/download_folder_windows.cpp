#include "download_folder.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include "file_text.h"

namespace corvell {

namespace fs = std::filesystem;

// The folder open without leave to delete it.
std::intptr_t open_holding(const fs::path& folder) {
    // Leaving out FILE_SHARE_DELETE is what makes the hold: while this handle is open, requests to
    // open the folder for deletion fail. Backup semantics are required to open a folder at all.
    const HANDLE handle =
        CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error("could not hold the download folder", folder,
                                   last_error("").code());
    }
    return reinterpret_cast<std::intptr_t>(handle);
}

void close_holding(std::intptr_t handle) {
    CloseHandle(reinterpret_cast<HANDLE>(handle));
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
        // Only a name already taken is worth another try, up to 101 in all; other errors throw at
        // once.
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 100) {
            throw fs::filesystem_error("could not create the download folder", folder,
                                       last_error("").code());
        }
    }
}

// The folder is the user's own, in the user's own temporary folder.
std::FILE* create_private_file(const fs::path& path) {
    return _wfopen(path.c_str(), L"wbx");
}

// The temporary folder of a Windows user is the user's own.
bool owned_by_me(const fs::path&) {
    return true;
}

bool remove_unless_held(const fs::path& entry) {
    // Shares everything, so only another handle's refusal can cause a sharing violation. The
    // reparse flag opens a link itself rather than its target.
    const HANDLE probe = CreateFileW(
        entry.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION) {
            return false;  // another copy downloads into it
        }
    } else {
        // Closed before the removal, since an open handle can keep a deleted folder in place.
        // After other probe errors the removal is still tried, and its result decides.
        CloseHandle(probe);
    }
    std::error_code failed;
    fs::remove_all(entry, failed);
    return !failed;
}

}  // namespace corvell
