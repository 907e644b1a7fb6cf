#include "single_instance.h"

#include <windows.h>

#include <string>

#include "logging.h"

// The lock is a named mutex in the user's session: its existence is the lock.
namespace corvell::single_instance {

namespace {

// Held until the process ends (or an update's hand-over).
HANDLE g_mutex = nullptr;

}  // namespace

Lock try_lock() {
    const std::wstring name = L"Local\\" + std::wstring(NAME.begin(), NAME.end());
    const HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
    if (handle == nullptr) {
        get_logger("single_instance")
            ->debug("Could not create the single-instance lock; continuing anyway.");
        return Lock::unusable;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return Lock::held_elsewhere;
    }
    g_mutex = handle;
    return Lock::taken;
}

void release() {
    if (g_mutex != nullptr) {
        CloseHandle(g_mutex);
        g_mutex = nullptr;
    }
}

}  // namespace corvell::single_instance
