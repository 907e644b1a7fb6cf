#include "player_record.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <windows.h>

#include "file_text.h"

namespace corvell::watchdog {

extern thread_local std::uint32_t t_reader;

namespace {

RecordPage* g_crash_page = nullptr;  // set once, before other threads start

// The codes noted for ends that raise no exception of their own.
constexpr DWORD ABORTED = 0x40000015;            // STATUS_FATAL_APP_EXIT, as abort() says
constexpr DWORD INVALID_PARAMETER = 0xC0000417;  // STATUS_INVALID_CRUNTIME_PARAMETER
constexpr DWORD PURE_CALL = 0xC0000025;          // STATUS_NONCONTINUABLE_EXCEPTION

void note(DWORD code) {
    RecordPage* page = g_crash_page;
    page->crash_reader = t_reader;
    page->crash_signal = static_cast<std::int32_t>(code);
}

// On the crashing thread. Another process ends this one with TerminateProcess, which raises
// nothing here: every exception noted is this process's own. Fast-fail (heap corruption, a
// broken stack cookie) ends the process without any handler: its exit code tells the watchdog.
LONG WINAPI on_crash(EXCEPTION_POINTERS* exception) {
    note(exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int) {
    note(ABORTED);  // the runtime then ends the process with exit code 3
}

// The runtime's own ends: noted, then ended as the runtime would, by a failure status.
void on_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
    note(INVALID_PARAMETER);
    TerminateProcess(GetCurrentProcess(), INVALID_PARAMETER);
}

void on_pure_call() {
    note(PURE_CALL);
    TerminateProcess(GetCurrentProcess(), PURE_CALL);
}

RecordPage* map_page(HANDLE mapping) {
    return static_cast<RecordPage*>(
        MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(RecordPage)));
}

}  // namespace

// Memory backed by the paging file, with no name: it goes when the last handle does.
Record Record::create() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE, 0,
                                              sizeof(RecordPage), nullptr);
    if (mapping == nullptr) {
        throw last_error("could not make the player's record");
    }
    RecordPage* page = map_page(mapping);
    if (page == nullptr) {
        const auto failure = last_error("could not make the player's record");
        CloseHandle(mapping);
        throw failure;
    }
    return Record(new (page) RecordPage, reinterpret_cast<NativeHandle>(mapping));
}

// A handle that is no file mapping, or a smaller one, cannot be mapped for the page's size.
Record Record::inherited(const char* name) {
    const auto handle = take_handle(name);
    if (!handle) {
        return {};  // not a number: no record
    }
    const auto mapping = reinterpret_cast<HANDLE>(*handle);
    RecordPage* page = map_page(mapping);
    CloseHandle(mapping);  // the view stays
    return page != nullptr ? Record(page, -1) : Record();
}

// Room on each reader's stack for the handler after a stack overflow.
void prepare_thread_for_crashes() {
    thread_local const bool prepared = [] {
        ULONG room = 64 * 1024;
        return SetThreadStackGuarantee(&room) != 0;
    }();
    static_cast<void>(prepared);
}

void note_crashes(RecordPage* page) {
    if (page != nullptr) {
        g_crash_page = page;
        prepare_thread_for_crashes();
        SetUnhandledExceptionFilter(on_crash);
        std::signal(SIGABRT, on_abort);
        _set_invalid_parameter_handler(on_invalid_parameter);
        _set_purecall_handler(on_pure_call);
    }
}

void Record::close() {
    if (_page != nullptr) {
        UnmapViewOfFile(_page);
        _page = nullptr;
    }
    if (_handle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(_handle));
        _handle = -1;
    }
}

}  // namespace corvell::watchdog
