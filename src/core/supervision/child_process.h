#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Starting other processes and talking with them, the same way on POSIX and Windows: the
// watchdog's player, an update's new version. What differs by system lives in
// child_process_posix.cpp and child_process_windows.cpp. Each object belongs to one thread.
namespace corvell {

// Name to value, sorted by name as Windows wants an environment block.
using Environment = std::map<std::string, std::string>;

// This process's environment. Entries without a name (Windows' per-drive folders,
// "=C:=C:\music") are left out: they are no variables, and no child needs them.
Environment own_environment();

// The value of the variable `name`, empty when it is unset. It is removed from this process's
// environment, so that nothing this process starts inherits it. Call before other threads
// start.
std::string take_variable(const char* name);

// A descriptor on POSIX, a HANDLE on Windows; -1 for none.
using NativeHandle = std::intptr_t;

// The handle that the process which started this one named in the variable `name` (a decimal
// number), taken out of the environment as take_variable does; nothing when it is missing or
// is no such number.
std::optional<NativeHandle> take_handle(const char* name);

// One end of a byte stream between two processes: a socket on POSIX, a pipe on Windows.
// Closed when destroyed.
class Channel {
public:
    Channel() = default;
    ~Channel();
    Channel(Channel&& other) noexcept;
    Channel& operator=(Channel&& other) noexcept;

    // A new stream from a child to this process: `ours` (first) reads and no child inherits
    // it; `theirs` is for the one child that a start function below hands it to. Throws
    // std::system_error when the system has none left.
    static std::pair<Channel, Channel> make_pair();
    // The end that the process which started this one named in the variable `name`, taken out
    // of the environment (see take_variable) and kept from anything this process starts.
    // Closed when the variable is missing or names no handle.
    static Channel inherited(const char* name);

    bool is_open() const { return _handle != -1; }
    NativeHandle native() const { return _handle; }

    // Hands `take` what has arrived, without waiting. False once the other end is closed.
    bool read_available(const std::function<void(std::string_view)>& take);
    // Writes all of `bytes`, waiting while the stream is full. False when the other end is
    // gone (which never ends this process with SIGPIPE).
    bool write_all(std::string_view bytes);
    // Writes what the stream takes now, without waiting: the bytes written (perhaps none, when
    // it is full), or nothing when the other end is gone.
    std::optional<std::size_t> write_now(std::string_view bytes);
    void close();

private:
    explicit Channel(NativeHandle handle) : _handle(handle) {}

    NativeHandle _handle = -1;
};

// How a process ended: normally (status 0), or not; how, for the log: "SIGSEGV",
// "exit status 3", "exit code 0xC0000005".
struct ProcessEnd {
    bool normal = true;
    bool by_signal = false;
    std::string cause;
    // The system's own sign of a failure inside the process: a fault signal (SIGSEGV, SIGABRT,
    // ...), or an exception status on Windows (0xC0000005, fast-fail's 0xC0000409, ...).
    bool fault = false;
    // Ended by another process in a way that leaves the process no moment to note anything:
    // SIGKILL, or on Windows a TerminateProcess (an exit code that is no exception status).
    bool killed = false;
};

// Whether a process can fail by itself without running any handler of its own: Windows'
// fast-fail (heap corruption, a broken stack cookie) ends it at once. Elsewhere a fault runs
// the handler, on a stack of its own where the thread has one.
#ifdef _WIN32
inline constexpr bool FAILURES_CAN_SKIP_HANDLERS = true;
#else
inline constexpr bool FAILURES_CAN_SKIP_HANDLERS = false;
#endif

// What the system says of a running process.
struct Usage {
    std::optional<std::chrono::milliseconds> cpu;  // processor time used so far
    std::optional<std::uint64_t> memory;           // bytes in memory (resident, or committed)
    bool stopped = false;                          // stopped from outside (SIGSTOP, a debugger)
};

// A process this one started. Destroying it neither ends it nor waits for it.
class Process {
public:
    Process() = default;
    // For the start functions below: the process `id` (on Windows with its handle).
    Process(NativeHandle handle, long id) : _handle(handle), _id(id) {}
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;

    long id() const { return _id; }
    // Waits up to `wait` for news: on POSIX, bytes on `channel` or on `also` (a descriptor,
    // -1 for none), or a signal; on Windows, where a pipe cannot be waited on, the process's
    // end. Read the channel and ask `end` afterwards either way.
    void wait_for_news(const Channel& channel, std::chrono::milliseconds wait,
                       NativeHandle also = -1) const;
    // What it uses now; empty once it has ended or when the system does not tell.
    Usage usage() const;
    // How it ended, once it has (without waiting); the same answer from then on.
    const std::optional<ProcessEnd>& end();
    // Ends it at once (SIGKILL, TerminateProcess) unless it ended already, and waits for it.
    void kill();
    // Passes a stop signal on (POSIX). Windows delivers none to pass.
    void pass_signal(int number);

private:
    static void close_handle(NativeHandle handle);

    NativeHandle _handle = -1;  // Windows: the process; POSIX: unused
    long _id = 0;
    std::optional<ProcessEnd> _end;
};

// A handle a child inherits, named in its environment by `variable`.
struct Handed {
    const char* variable;
    NativeHandle handle;
};

// Starts this program's own executable again (or `program_file`, a copy of it under another
// name) with `env` and the handles `handed` (a stream end, a record), each named in its
// environment. It outlives this process should this one die
// (a player whose watchdog crashed keeps the music going), and on POSIX it has a process group
// of its own, so that Ctrl-C in a terminal reaches this process alone. The caller keeps its
// handles; close them once the child has started. Throws std::system_error.
Process start_child(Environment env, const std::vector<Handed>& handed,
                    const std::filesystem::path& program_file = {});

// Starts `exe` with `env`, detached: in a session of its own (POSIX), out of this process's job
// (Windows). It inherits no handle of ours but the standard streams and, when open, `report`,
// named in its environment by `report_variable`. Throws std::system_error.
Process start_detached(const std::filesystem::path& exe, Environment env, Channel report = {},
                       const char* report_variable = nullptr);

// Ends the process `id` at once. Async-signal-safe on POSIX.
void end_at_once(long id);

// This process's id.
long current_process_id();

}  // namespace corvell
