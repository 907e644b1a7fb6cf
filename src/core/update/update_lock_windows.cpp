#include "update_lock.h"

#include <windows.h>

// A byte-range lock on the whole file, which Windows lets go when its handle closes.
namespace corvell {

NativeHandle open_lock_file(const std::filesystem::path& path) {
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<NativeHandle>(file);
}

bool try_lock_file(NativeHandle file) {
    OVERLAPPED whole{};
    return LockFileEx(reinterpret_cast<HANDLE>(file),
                      LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                      &whole) != 0;
}

void close_lock_file(NativeHandle file) {
    CloseHandle(reinterpret_cast<HANDLE>(file));
}

}  // namespace corvell
