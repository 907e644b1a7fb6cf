// Preloaded into the program under test: a read of a WAV whose format chunk says 0 channels
// crashes the reader with an integer division by zero, as older SDL2_mixer releases did on
// such a file. The shipped decoders refuse that file, and no file is known that crashes them,
// so this stands in for one where a test needs a decoder that crashes. The reads are SDL's,
// through the C library's fread, inside the decoder's call.

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

bool holds_zero_channel_wav(FILE* stream) {
    unsigned char head[24];
    const int fd = fileno(stream);
    return fd >= 0 && pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
           memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVEfmt ", 8) == 0 && head[22] == 0 &&
           head[23] == 0;
}

}  // namespace

extern "C" size_t fread(void* into, size_t size, size_t count, FILE* stream) {
    using Fread = size_t (*)(void*, size_t, size_t, FILE*);
    static const auto real = reinterpret_cast<Fread>(dlsym(RTLD_NEXT, "fread"));
    if (holds_zero_channel_wav(stream)) {
        // The processor's division by zero (SIGFPE), as in those decoders; written out,
        // since the compiler may answer 1 / x without dividing.
        int quotient = 1;
        const int zero = 0;
        asm volatile("cltd\n\tidivl %1" : "+a"(quotient) : "r"(zero) : "edx");
    }
    return real(into, size, count, stream);
}
