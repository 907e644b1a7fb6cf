// Preloaded into the program under test: a decoder that runs away on one file. A read of a file
// whose name holds "stack-overflow" recurses without end, as a decoder with a deep recursion or
// a huge alloca on a malformed file does; one whose name holds "takes-all-memory" takes 320 MB
// and is then killed as the kernel's out-of-memory killer would kill it (SIGKILL). The reads
// are SDL's, through the C library's fread, inside the decoder's call.

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool file_name_holds(FILE* stream, const char* text) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(stream));
    char path[4096];
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0) {
        return false;
    }
    path[length] = '\0';
    return strstr(path, text) != nullptr;
}

volatile int g_depth_limit = 1 << 30;  // far past any stack: the compiler cannot see an end

int recurse(int depth) {
    volatile char page[256];
    page[static_cast<unsigned>(depth) % sizeof page] = static_cast<char>(depth);
    return depth >= g_depth_limit ? 0 : recurse(depth + 1) + page[0];
}

// The watchdog looks at the memory every 250 ms: it sees it before the growth, and after.
[[noreturn]] void take_all_memory() {
    usleep(600'000);
    constexpr size_t STEP = 32u << 20;
    for (size_t taken = 0; taken < (320u << 20); taken += STEP) {
        auto* block = static_cast<volatile char*>(malloc(STEP));
        for (size_t at = 0; block != nullptr && at < STEP; at += 4096) {
            block[at] = 1;
        }
        usleep(20'000);
    }
    usleep(1'000'000);
    kill(getpid(), SIGKILL);
    for (;;) {
        pause();
    }
}

}  // namespace

extern "C" size_t fread(void* into, size_t size, size_t count, FILE* stream) {
    using Fread = size_t (*)(void*, size_t, size_t, FILE*);
    static const auto real = reinterpret_cast<Fread>(dlsym(RTLD_NEXT, "fread"));
    if (file_name_holds(stream, "stack-overflow")) {
        recurse(0);
    }
    if (file_name_holds(stream, "takes-all-memory")) {
        take_all_memory();
    }
    return real(into, size, count, stream);
}
