#include "player_record.h"

#include <cstdint>
#include <new>
#include <string>

#include <windows.h>

#include "file_text.h"

namespace corvell::watchdog {

extern thread_local std::uint32_t t_reader;

namespace {

RecordPage* g_crash_page = nullptr;  // set once, before other threads start

// On the crashing thread. Another process ends this one with TerminateProcess, which raises
// nothing here: every exception noted is this process's own.
LONG WINAPI on_crash(EXCEPTION_POINTERS* exception) {
    RecordPage* page = g_crash_page;
    page->crash_reader = t_reader;
    page->crash_signal = static_cast<std::int32_t>(exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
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

void note_crashes(RecordPage* page) {
    if (page != nullptr) {
        g_crash_page = page;
        SetUnhandledExceptionFilter(on_crash);
    }
}

void Record::close() {
    if (page_ != nullptr) {
        UnmapViewOfFile(page_);
        page_ = nullptr;
    }
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
}

}  // namespace corvell::watchdog
