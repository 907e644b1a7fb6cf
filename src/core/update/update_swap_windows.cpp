/*
 * Does the same file steps with Win32 calls, where write-through and an explicit flush take the
 * place of syncing folders.
 */
#include "update_swap.h"

#include <windows.h>

#include <string>
#include <system_error>

#include "file_text.h"

namespace corvell {

namespace fs = std::filesystem;

void copy_synced(const fs::path& from, const fs::path& to, const fs::path&) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Share mode 0 asks for sole access, so this fails while another handle to the copy is open
    // for reading or writing.
    const HANDLE file = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool flushed = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file);
    // Taken before CloseHandle can change the last error; thrown only if the flush failed.
    const auto failure = last_error("could not flush " + path_text(to));
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (!flushed) {
        throw failure;
    }
}

// A running program cannot be replaced: this fails while `to` runs.
void replace_file(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const auto failure = last_error("could not rename");
        throw fs::filesystem_error(failure.what(), from, to, failure.code());
    }
}

bool second_name(const fs::path& from, const fs::path& to) {
    // An existing `to` is not replaced and also answers false.
    return CreateHardLinkW(to.c_str(), from.c_str(), nullptr) != 0;
}

}  // namespace corvell
