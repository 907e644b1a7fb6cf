// Preloaded into the program under test, to cut an update's life right after one step, as a
// kill, a logout or a power cut would:
//   CORVELL_CUT_AFTER="rename PATH" or "link PATH"   the step: a rename or a link to PATH; for a
//                                                   rename, with CORVELL_CUT_PHASE, only one
//                                                   whose file then holds that update phase
//   CORVELL_CUT_SIGNAL=9|15                         the signal (SIGKILL, or SIGTERM as at logout)
//   CORVELL_CUT_WHO=self|all                        this process, or every process whose
//                                                   program lies in the same folder
//   CORVELL_CUT_DONE=PATH                           made at the cut; no second cut while it exists
// And, for a crash the program itself makes (no other process sends it): a player whose process
// id is written into the file CORVELL_CRASH_FLAG writes through a null pointer. While the file
// CORVELL_FULL_FLAG exists, a new file named "*.placing" cannot be made (ENOSPC), as on a full
// disk: the one real fault of a full disk that the update meets first.

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string program_of(const std::string& pid) {
    char buffer[4096];
    const ssize_t length = readlink(("/proc/" + pid + "/exe").c_str(), buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

void signal_program_processes(int number) {
    const std::string own = program_of("self");
    const std::string folder = own.substr(0, own.rfind('/') + 1);
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            const std::string pid = entry->d_name;
            if (pid.find_first_not_of("0123456789") == std::string::npos &&
                std::stol(pid) != getpid() && program_of(pid).rfind(folder, 0) == 0) {
                kill(static_cast<pid_t>(std::stol(pid)), number);
            }
        }
        closedir(proc);
    }
    kill(getpid(), number);
}

void cut_if_told(const char* operation, const char* target) {
    const char* step = getenv("CORVELL_CUT_AFTER");
    const char* done = getenv("CORVELL_CUT_DONE");
    if (step == nullptr || done == nullptr || std::string(operation) + " " + target != step) {
        return;
    }
    if (const char* phase = getenv("CORVELL_CUT_PHASE");
        phase != nullptr &&
        read_all(target).find(std::string("\"phase\": \"") + phase + "\"") == std::string::npos) {
        return;
    }
    const int made = open(done, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (made < 0) {
        return;  // cut once only
    }
    close(made);
    const char* signal_text = getenv("CORVELL_CUT_SIGNAL");
    const int number = signal_text != nullptr ? atoi(signal_text) : SIGKILL;
    const char* who = getenv("CORVELL_CUT_WHO");
    if (who != nullptr && strcmp(who, "all") == 0) {
        signal_program_processes(number);
    } else {
        kill(getpid(), number);
    }
}

// A player (started by its watchdog, which names the link in its environment) watches the flag.
__attribute__((constructor)) void watch_crash_flag() {
    const char* flag = getenv("CORVELL_CRASH_FLAG");
    if (flag == nullptr || getenv("CORVELL_WATCHDOG_LINK") == nullptr) {
        return;
    }
    std::thread([path = std::string(flag)] {
        const std::string own = std::to_string(getpid());
        for (;;) {
            if (read_all(path.c_str()) == own) {
                *static_cast<volatile int*>(nullptr) = 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }).detach();
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    using Rename = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    const int result = real(from, to);
    if (result == 0) {
        cut_if_told("rename", to);
    }
    return result;
}

extern "C" int link(const char* from, const char* to) {
    using Link = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Link>(dlsym(RTLD_NEXT, "link"));
    const int result = real(from, to);
    if (result == 0) {
        cut_if_told("link", to);
    }
    return result;
}

namespace {

bool disk_is_full_for(const char* path, int flags) {
    const char* flag = getenv("CORVELL_FULL_FLAG");
    const size_t length = strlen(path);
    return (flags & O_CREAT) != 0 && flag != nullptr && access(flag, F_OK) == 0 && length >= 8 &&
           strcmp(path + length - 8, ".placing") == 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    using Open = int (*)(const char*, int, ...);
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (disk_is_full_for(path, flags)) {
        errno = ENOSPC;
        return -1;
    }
    return real(path, flags, mode);
}
