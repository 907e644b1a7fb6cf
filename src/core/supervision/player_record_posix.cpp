#include "player_record.h"

#include <limits>
#include <new>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_text.h"

namespace corvell::watchdog {

extern thread_local std::uint32_t t_reader;

namespace {

RecordPage* g_crash_page = nullptr;  // set once, before other threads start

// Async-signal-safe: plain stores into the page, then the default action, which ends the
// process by the same signal. A signal another process sent (kill) is told apart by its
// sender; one this process raised (abort) is its own.
void on_crash(int number, siginfo_t* info, void*) {
    RecordPage* page = g_crash_page;
    page->crash_from_outside = info->si_code <= 0 && info->si_pid != ::getpid() ? 1 : 0;
    page->crash_reader = t_reader;
    page->crash_signal = number;
    ::signal(number, SIG_DFL);
    ::raise(number);  // delivered when this returns; a real fault also comes again
}

// An alternate signal stack for the thread that makes it: a thread whose stack overflowed
// (a decoder's deep recursion, a huge alloca) has no room left for the handler on its own.
// A thread that has one already (a sanitizer's) keeps it.
class CrashStack {
public:
    CrashStack() {
        stack_t current{};
        if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
            return;
        }
        void* memory = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED) {
            return;
        }
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = SIZE;
        if (::sigaltstack(&stack, nullptr) == 0) {
            _memory = memory;
        } else {
            ::munmap(memory, SIZE);
        }
    }
    ~CrashStack() {
        if (_memory != nullptr) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
            ::munmap(_memory, SIZE);
        }
    }
    CrashStack(const CrashStack&) = delete;
    CrashStack& operator=(const CrashStack&) = delete;

private:
    static constexpr std::size_t SIZE = 64 * 1024;
    void* _memory = nullptr;
};

RecordPage* map_page(int fd) {
    void* memory = ::mmap(nullptr, sizeof(RecordPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<RecordPage*>(memory);
}

}  // namespace

// Memory with no name in any file system: nothing is left behind, whatever the end.
Record Record::create() {
    const int fd = ::memfd_create("corvell-record", MFD_CLOEXEC);
    if (fd < 0) {
        throw errno_error("could not make the player's record");
    }
    RecordPage* page = ::ftruncate(fd, sizeof(RecordPage)) == 0 ? map_page(fd) : nullptr;
    if (page == nullptr) {
        const auto failure = errno_error("could not make the player's record");
        ::close(fd);
        throw failure;
    }
    return Record(new (page) RecordPage, fd);
}

// The descriptor is checked before it is mapped: a regular file (as memory is) of the page's
// size at least, else there is no record.
Record Record::inherited(const char* name) {
    const auto handle = take_handle(name);
    if (!handle || *handle > std::numeric_limits<int>::max()) {
        return {};
    }
    const int fd = static_cast<int>(*handle);
    struct stat info {};
    RecordPage* page = nullptr;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size >= static_cast<off_t>(sizeof(RecordPage))) {
        page = map_page(fd);
    }
    ::close(fd);  // the mapping stays; nothing this process starts inherits the page
    return page != nullptr ? Record(page, -1) : Record();
}

void prepare_thread_for_crashes() {
    thread_local const CrashStack stack;
}

void note_crashes(RecordPage* page) {
    if (page == nullptr) {
        return;
    }
    g_crash_page = page;
    prepare_thread_for_crashes();
    struct sigaction action {};
    action.sa_sigaction = on_crash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        ::sigaction(number, &action, nullptr);
    }
}

void Record::close() {
    if (_page != nullptr) {
        ::munmap(_page, sizeof(RecordPage));
        _page = nullptr;
    }
    if (_handle != -1) {
        ::close(static_cast<int>(_handle));
        _handle = -1;
    }
}

}  // namespace corvell::watchdog
