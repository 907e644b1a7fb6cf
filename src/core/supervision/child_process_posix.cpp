/*
 * Carries streams between processes over socket pairs, starts children with fork or posix_spawn,
 * and reads their usage from /proc. Stream ends made here are close-on-exec; a start function lets
 * a handed one through and puts its number in the child's environment, where `take_handle` finds
 * it. A started process is known by its id alone. Its end is collected with waitpid and kept in
 * `_end`; from then on the system may give the id to another process, so the methods that signal
 * test `_end` first.
 */
#include "child_process.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_text.h"

extern char** environ;

namespace corvell {

namespace {

// "NAME=value" texts, and the null-ended array of pointers into them that exec takes.
class EnvironmentBlock {
public:
    explicit EnvironmentBlock(const Environment& env) {
        for (const auto& [name, value] : env) {
            _texts.push_back(name + "=" + value);
        }
        // A second pass, because growing `_texts` can move the strings and would leave pointers
        // taken earlier dangling.
        for (std::string& text : _texts) {
            _pointers.push_back(text.data());
        }
        _pointers.push_back(nullptr);
    }
    char** get() { return _pointers.data(); }

private:
    std::vector<std::string> _texts;
    std::vector<char*> _pointers;
};

std::string signal_name(int number) {
    // 11 gives "SEGV" and so "SIGSEGV"; a number without an abbreviation, such as 200, gives
    // "signal 200".
    const char* abbreviation = sigabbrev_np(number);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                   : "signal " + std::to_string(number);
}

bool is_fault_signal(int number) {
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP}) {
        if (number == fault) {
            return true;
        }
    }
    return false;
}

ProcessEnd end_of(int status) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        return {code == 0, false, "exit status " + std::to_string(code)};
    }
    // The waitpid calls here do not ask for stopped children, so a status that is no exit means
    // death by a signal. SIGKILL sets `killed` but not `fault`; SIGSEGV does the reverse.
    const int number = WTERMSIG(status);
    return {false, true, signal_name(number), is_fault_signal(number), number == SIGKILL};
}

}  // namespace

Environment own_environment() {
    Environment env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const auto eq = text.find('=');
        if (eq != std::string_view::npos && eq > 0) {
            // The first '=' ends the name, so "A=b=c" gives A the value "b=c". Of two entries with
            // the same name, emplace keeps the first.
            env.emplace(text.substr(0, eq), text.substr(eq + 1));
        }
    }
    return env;
}

std::string take_variable(const char* name) {
    const char* value = std::getenv(name);
    // Copied before the variable is removed, since unsetenv may invalidate the pointer from
    // getenv.
    std::string text = value != nullptr ? value : "";
    ::unsetenv(name);
    return text;
}

std::pair<Channel, Channel> Channel::make_pair() {
    int ends[2] = {-1, -1};
    // Both ends are close-on-exec from the start, leaving no moment in which a child started by
    // another thread could inherit them.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw errno_error("could not make a stream between processes");
    }
    return {Channel(ends[0]), Channel(ends[1])};
}

Channel Channel::inherited(const char* name) {
    const auto handle = take_handle(name);
    // The handle type can be wider than a descriptor: cast to int, 4294967299 would become 3, a
    // different descriptor.
    if (!handle || *handle > std::numeric_limits<int>::max()) {
        return {};
    }
    const int fd = static_cast<int>(*handle);
    // Closed on exec: nothing this process starts inherits it. A descriptor that is not open
    // fails here, and no channel is made of it.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return {};
    }
    return Channel(fd);
}

bool Channel::read_available(const std::function<void(std::string_view)>& take) {
    char buffer[4096];
    // Reads until the socket is empty, so `take` may be called several times, with at most 4096
    // bytes each; the view is valid only during the call. The channel is tested again each round
    // because `take` might close it.
    while (is_open()) {
        const ssize_t count =
            ::recv(static_cast<int>(_handle), buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0) {
            take(std::string_view(buffer, static_cast<std::size_t>(count)));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            // An empty socket means the stream is still up. A count of 0 is the other end's close,
            // seen only after the bytes before it were read.
            return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return false;
}

bool Channel::write_all(std::string_view bytes) {
    std::size_t sent = 0;
    // One send may take only a part, so the rest is sent from `sent` on. After a false result,
    // some bytes may already have gone out.
    while (is_open() && sent < bytes.size()) {
        const ssize_t count = ::send(static_cast<int>(_handle), bytes.data() + sent,
                                     bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return is_open();
}

std::optional<std::size_t> Channel::write_now(std::string_view bytes) {
    while (is_open()) {
        const ssize_t count = ::send(static_cast<int>(_handle), bytes.data(), bytes.size(),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count >= 0) {
            // Can be less than was asked: if 300 of 1000 bytes fit, the caller has to offer the
            // other 700 again.
            return static_cast<std::size_t>(count);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void Channel::close() {
    if (is_open()) {
        ::close(static_cast<int>(_handle));
        // Makes a second close, such as the destructor's, do nothing, where it could otherwise hit
        // a new descriptor with the same number.
        _handle = -1;
    }
}

void Process::close_handle(NativeHandle) {}  // a process id needs no closing

void Process::wait_for_news(const Channel& channel, std::chrono::milliseconds wait,
                            NativeHandle also) const {
    pollfd fds[2] = {{static_cast<int>(channel.native()), POLLIN, 0},
                     {static_cast<int>(also), POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(wait.count()));  // entries of -1 are passed over
}

// From /proc/ID/stat: the state is the 3rd field, user and system time (in clock ticks) the
// 14th and 15th, the resident pages the 24th; the 2nd, the name, is in parentheses and may hold
// spaces.
Usage Process::usage() const {
    std::string text;
    if (_id > 0) {
        std::getline(std::ifstream("/proc/" + std::to_string(_id) + "/stat"), text);
    }
    // The last ')' is sought because the name may itself contain one. An unreadable or missing
    // file leaves the text empty and ends here.
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) {
        return {};
    }
    std::istringstream fields(text.substr(name_end + 1));
    Usage usage;
    char state = 0;
    if (!(fields >> state) || state == 'Z' || state == 'X') {
        return usage;  // ended, not yet waited for: it holds no memory any more
    }
    usage.stopped = state == 'T' || state == 't';
    std::string skipped;
    // The state was field 3, so ten fields (4 to 13) are passed over to reach user time.
    for (int field = 4; field < 14 && fields >> skipped; ++field) {
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!(fields >> user >> system) || ticks <= 0) {
        return usage;
    }
    // With 100 ticks a second, 250 user and 50 system ticks give 300 * 1000 / 100 = 3000 ms.
    // Multiplying first keeps the fractions of a second.
    usage.cpu =
        std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(ticks));
    // Fields 16 to 23 are passed over; the next read is the resident page count.
    for (int field = 16; field < 24 && fields >> skipped; ++field) {
    }
    unsigned long long pages = 0;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // None while it ends: its memory goes before it is a zombie.
    if (fields >> pages && pages > 0 && page_size > 0) {
        usage.memory = pages * static_cast<unsigned long long>(page_size);
    }
    return usage;
}

const std::optional<ProcessEnd>& Process::end() {
    int status = 0;
    // WNOHANG returns 0 while the child runs. A successful call also frees the id, so it must not
    // be asked again once `_end` is set. An id of 0 would make waitpid accept other children.
    if (!_end && _id > 0 && ::waitpid(static_cast<pid_t>(_id), &status, WNOHANG) == _id) {
        _end = end_of(status);
    }
    return _end;
}

void Process::kill() {
    // A recorded end means the id may already belong to a stranger. An id of 0 would signal this
    // process's whole group.
    if (_end || _id <= 0) {
        return;
    }
    ::kill(static_cast<pid_t>(_id), SIGKILL);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(_id), &status, 0) < 0 && errno == EINTR) {
    }
    _end = end_of(status);
}

void Process::pass_signal(int number) {
    if (!_end && _id > 0) {
        ::kill(static_cast<pid_t>(_id), number);
    }
}

// fork and exec rather than posix_spawn: the child must take its own process group and the
// handles before it runs anything. Between the two only async-signal-safe calls are made.
Process start_child(Environment env, const std::vector<Handed>& handed,
                    const std::filesystem::path& program_file) {
    // The texts are built before the fork, as allocating memory in the child could deadlock on a
    // lock another thread held.
    for (const Handed& one : handed) {
        env[one.variable] = std::to_string(one.handle);
    }
    EnvironmentBlock block(env);
    const std::string file = program_file.empty() ? "/proc/self/exe" : program_file.string();
    std::string program = program_invocation_name;
    char* argv[] = {program.data(), nullptr};
    // The parent learns only whether the fork worked; a failed execve shows later, as exit status
    // 127 from `end`.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // Clears close-on-exec in the child's own copy of the descriptor table; the parent's flags
        // stay as they were.
        for (const Handed& one : handed) {
            ::fcntl(static_cast<int>(one.handle), F_SETFD, 0);
        }
        ::execve(file.c_str(), argv, block.get());
        ::_exit(127);
    }
    if (pid < 0) {
        throw errno_error("could not start " + program);
    }
    return Process(-1, pid);
}

Process start_detached(const std::filesystem::path& exe, Environment env, Channel report,
                       const char* report_variable) {
    // The first number after the standard streams, so that one cut-off point separates what the
    // child keeps from what it loses.
    constexpr int REPORT_DESCRIPTOR = 3;
    if (report.is_open()) {
        env[report_variable] = std::to_string(REPORT_DESCRIPTOR);
    }
    EnvironmentBlock block(env);
    std::string program = exe.string();
    char* argv[] = {program.data(), nullptr};

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (report.is_open()) {
        posix_spawn_file_actions_adddup2(&actions, static_cast<int>(report.native()),
                                         REPORT_DESCRIPTOR);
    }
    // File actions run in the order added, so `report` is already at 3 when this closes everything
    // from 4 up. Without a report, closing starts at 3.
    posix_spawn_file_actions_addclosefrom_np(
        &actions, report.is_open() ? REPORT_DESCRIPTOR + 1 : REPORT_DESCRIPTOR);
    pid_t pid = 0;
    const int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, block.get());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so the exception is made from `result` and not
    // from errno.
    if (result != 0) {
        throw std::system_error(result, std::generic_category(), "could not start " + program);
    }
    return Process(-1, pid);
}

void end_at_once(long id) {
    // To kill, 0 means the caller's own group and -1 every process it may signal, so only positive
    // ids pass.
    if (id > 0) {
        ::kill(static_cast<pid_t>(id), SIGKILL);
    }
}

long current_process_id() {
    return ::getpid();
}

}  // namespace corvell
