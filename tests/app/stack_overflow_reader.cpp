// Preloaded into the program under test: a read of a file whose name holds "stack-overflow"
// recurses without end, a little stack at each level, so that it meets the guard page below the stack, as a decoder with a deep recursion or a
// huge alloca on a malformed file does. The reads are SDL's, through the C library's fread,
// inside the decoder's call.

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

bool names_stack_overflow(FILE* stream) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(stream));
    char path[4096];
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0) {
        return false;
    }
    path[length] = '\0';
    return strstr(path, "stack-overflow") != nullptr;
}

volatile int g_depth_limit = 1 << 30;  // far past any stack: the compiler cannot see an end

int recurse(int depth) {
    volatile char page[256];
    page[static_cast<unsigned>(depth) % sizeof page] = static_cast<char>(depth);
    return depth >= g_depth_limit ? 0 : recurse(depth + 1) + page[0];
}

}  // namespace

extern "C" size_t fread(void* into, size_t size, size_t count, FILE* stream) {
    using Fread = size_t (*)(void*, size_t, size_t, FILE*);
    static const auto real = reinterpret_cast<Fread>(dlsym(RTLD_NEXT, "fread"));
    if (names_stack_overflow(stream)) {
        recurse(0);
    }
    return real(into, size, count, stream);
}
