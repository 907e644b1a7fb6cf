#include "update_swap.h"

#include <windows.h>

#include <string>
#include <system_error>

#include "file_text.h"

namespace corvell {

namespace fs = std::filesystem;

void stage_copy(const fs::path& from, const fs::path& staged, const fs::path&) {
    fs::copy_file(from, staged, fs::copy_options::overwrite_existing);
    const HANDLE file = CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool flushed = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file);
    const auto failure = last_error("could not flush " + staged.string());
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (!flushed) {
        throw failure;
    }
}

void put_in_place(const fs::path& staged, const fs::path& exe, const fs::path& old) {
    rename_in_two_steps(staged, exe, old);
}

void put_previous_back(const fs::path& exe, const fs::path& old, const fs::path& staged) {
    fs::rename(exe, staged);  // a running program can be renamed, not replaced
    fs::rename(old, exe);
    std::error_code ignored;
    fs::remove(staged, ignored);  // fails while it still runs: the next start removes it
}

void keep_failed_version(const fs::path& exe, const fs::path& failed) {
    fs::rename(exe, failed);  // a running program can be renamed, not replaced
}

}  // namespace corvell
