/*
 * Starts processes on Windows, carries bytes between them over anonymous pipes, and watches or
 * ends them through their process handles. A handle reaches a child as decimal text in an
 * environment variable: start_child and start_detached write the number, and Channel::inherited in
 * the child reads it back. Process::end and Process::kill share `_end`: the first outcome stored
 * there is final. A handle of -1 means there is none.
 */
#include "child_process.h"

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/fmt/fmt.h>

#include "config_manager.h"
#include "file_text.h"

namespace corvell {

namespace {

// The C runtime's abort() ends the process with this code.
constexpr DWORD ABORT_EXIT_CODE = 3;

// The -1 that means no handle here is what Windows takes for the current process, so usage, end
// and kill test for it before they act.
HANDLE as_handle(NativeHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::wstring wide(const std::string& text) {
    return text_path(text).wstring();
}

// The one way this program starts a process on Windows: `env` is its whole environment, and
// of our handles it inherits `inherited` alone.
PROCESS_INFORMATION create_process(const std::filesystem::path& exe, const Environment& env,
                                   std::vector<HANDLE> inherited, DWORD flags) {
    // Each entry ends with a null and the block with one more: A=1 and B=2 become A=1, null, B=2,
    // null, null.
    std::wstring block;
    for (const auto& [name, value] : env) {
        block += wide(name) + L"=" + wide(value) + L'\0';
    }
    block += L'\0';
    std::wstring command = L"\"" + exe.wstring() + L"\"";

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    InitializeProcThreadAttributeList(attributes, 1, 0, &size);
    // The attribute list keeps a pointer to the vector's data, not a copy, so `inherited` must
    // stay as it is until the list is deleted.
    if (!inherited.empty()) {
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                  inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                  nullptr);
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(
        exe.c_str(), command.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | flags, block.data(), nullptr,
        &startup.StartupInfo, &process);
    // Read before the cleanup call, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started) {
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "could not start " + path_text(exe));
    }
    return process;
}

}  // namespace

Environment own_environment() {
    Environment env;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::string text = path_text(std::filesystem::path(entry));
        const auto eq = text.find('=');
        // Windows keeps entries such as =C:=C:\dir for each drive's current directory; their first
        // equals sign is at 0, so they are left out.
        if (eq != std::string::npos && eq > 0) {
            env.emplace(text.substr(0, eq), text.substr(eq + 1));
        }
    }
    FreeEnvironmentStringsW(block);
    return env;
}

std::string take_variable(const char* name) {
    // The wide form: the narrow one is in the ANSI code page, which cannot hold every path.
    const std::wstring wide_name = text_path(name).wstring();
    // The text is copied before _putenv_s, whose empty value removes the variable. A missing
    // variable and an empty one both give an empty string.
    const wchar_t* value = _wgetenv(wide_name.c_str());
    std::string text = value != nullptr ? path_text(std::filesystem::path(value)) : "";
    _putenv_s(name, "");
    return text;
}

std::pair<Channel, Channel> Channel::make_pair() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        throw last_error("could not make a pipe between processes");
    }
    // Both ends are made inheritable, and the reading end, first in the pair, loses that here: a
    // child can be handed only the writing end.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    return {Channel(reinterpret_cast<NativeHandle>(read_end)),
            Channel(reinterpret_cast<NativeHandle>(write_end))};
}

Channel Channel::inherited(const char* name) {
    const auto handle = take_handle(name);
    if (!handle) {
        return {};  // not a number: nobody to talk to
    }
    SetHandleInformation(as_handle(*handle), HANDLE_FLAG_INHERIT, 0);
    return Channel(*handle);
}

// Peeking first keeps ReadFile from blocking, as it then asks only for bytes already there: 10,000
// waiting bytes arrive as 4096, 4096 and 1808. True means drained but still open, false ended or
// never open. The view given to `take` points into a local buffer, good only during that call.
bool Channel::read_available(const std::function<void(std::string_view)>& take) {
    while (is_open()) {
        DWORD available = 0;
        if (!PeekNamedPipe(as_handle(_handle), nullptr, 0, nullptr, &available, nullptr)) {
            return false;  // the other end is closed
        }
        if (available == 0) {
            return true;
        }
        char buffer[4096];
        DWORD count = 0;
        if (!ReadFile(as_handle(_handle), buffer, std::min<DWORD>(available, sizeof buffer), &count,
                      nullptr) ||
            count == 0) {
            return false;
        }
        take(std::string_view(buffer, count));
    }
    return false;
}

bool Channel::write_all(std::string_view bytes) {
    std::size_t sent = 0;
    while (is_open() && sent < bytes.size()) {
        DWORD count = 0;
        if (!WriteFile(as_handle(_handle), bytes.data() + sent,
                       static_cast<DWORD>(bytes.size() - sent), &count, nullptr)) {
            return false;
        }
        sent += count;
    }
    return is_open();
}

// A pipe in "no wait" mode takes what fits in its buffer and returns at once.
std::optional<std::size_t> Channel::write_now(std::string_view bytes) {
    if (!is_open()) {
        return std::nullopt;
    }
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    SetNamedPipeHandleState(as_handle(_handle), &mode, nullptr, nullptr);
    DWORD count = 0;
    // Success can report fewer bytes than given, even 0 when the pipe is full, and the caller
    // keeps the rest. No value means the write failed, on which flush in player_link closes the
    // channel.
    if (!WriteFile(as_handle(_handle), bytes.data(), static_cast<DWORD>(bytes.size()), &count,
                   nullptr)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(count);
}

void Channel::close() {
    if (is_open()) {
        CloseHandle(as_handle(_handle));
        _handle = -1;
    }
}

void Process::close_handle(NativeHandle handle) {
    if (handle != -1) {
        CloseHandle(as_handle(handle));
    }
}

// Only the end of the process cuts the wait short. Bytes arriving on the channel do not, so they
// may sit unread for up to `wait`.
void Process::wait_for_news(const Channel&, std::chrono::milliseconds wait, NativeHandle) const {
    WaitForSingleObject(as_handle(_handle), static_cast<DWORD>(wait.count()));
}

Usage Process::usage() const {
    Usage usage;
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    if (_handle == -1 || !GetProcessTimes(as_handle(_handle), &created, &ended, &kernel, &user)) {
        return usage;
    }
    // FILETIME counts units of 100 ns in two 32-bit halves, so 10,000 make a millisecond:
    // 25,000,000 kernel and 5,000,000 user units give 3000 ms.
    const auto hundreds = [](const FILETIME& time) {
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    usage.cpu = std::chrono::milliseconds((hundreds(kernel) + hundreds(user)) / 10'000);
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (K32GetProcessMemoryInfo(as_handle(_handle),
                                reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters)) {
        usage.memory = counters.PrivateUsage;
    }
    return usage;
}

const std::optional<ProcessEnd>& Process::end() {
    // A wait of 0 only polls. The exit code is read once the process has ended, since a running
    // one reports STILL_ACTIVE instead.
    if (!_end && _handle != -1 && WaitForSingleObject(as_handle(_handle), 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(as_handle(_handle), &code);
        // Exception statuses (0xC...) are the process's own failures: an access violation,
        // a stack overflow, fast-fail (0xC0000409), heap corruption (0xC0000374). Another
        // code that the process did not exit with by itself comes from TerminateProcess.
        const bool fault = code >= 0xC0000000;
        // 0xC0000005 sets the fault flag, 1 sets the last flag, for an end from outside, and 3
        // sets neither, as an abort is the process's own doing.
        _end = ProcessEnd{code == 0, false, fmt::format("exit code 0x{:08X}", code), fault,
                          code != 0 && !fault && code != ABORT_EXIT_CODE};
    }
    return _end;
}

void Process::kill() {
    if (_end || _handle == -1) {
        return;
    }
    // TerminateProcess can return before the process is gone, hence the wait of at most 10
    // seconds. Storing the outcome here keeps end() from judging by exit code 1.
    TerminateProcess(as_handle(_handle), 1);
    WaitForSingleObject(as_handle(_handle), 10'000);
    _end = ProcessEnd{false, false, "ended at once", false, true};
}

void Process::pass_signal(int) {
    kill();  // nothing on Windows sends signals to pass on
}

Process start_child(Environment env, const std::vector<Handed>& handed,
                    const std::filesystem::path& program_file) {
    std::vector<HANDLE> inherited;
    for (const Handed& one : handed) {
        // An inherited handle has the same value in the child, so its number is enough. The handle
        // must be inheritable, as the writing end from make_pair is.
        env[one.variable] = std::to_string(one.handle);
        inherited.push_back(as_handle(one.handle));
    }
    const PROCESS_INFORMATION process = create_process(
        program_file.empty() ? current_exe() : program_file, env, std::move(inherited), 0);
    CloseHandle(process.hThread);
    return Process(reinterpret_cast<NativeHandle>(process.hProcess),
                   static_cast<long>(process.dwProcessId));
}

Process start_detached(const std::filesystem::path& exe, Environment env, Channel report,
                       const char* report_variable) {
    if (report.is_open()) {
        env[report_variable] = std::to_string(report.native());
    }
    // Out of any job this process is in, which may end everything in it with this process.
    const PROCESS_INFORMATION process = create_process(
        exe, env,
        report.is_open() ? std::vector{as_handle(report.native())} : std::vector<HANDLE>{},
        DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB);
    CloseHandle(process.hThread);
    return Process(reinterpret_cast<NativeHandle>(process.hProcess),
                   static_cast<long>(process.dwProcessId));
}

long current_process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

// An id that cannot be opened is passed over silently. Unlike Process::kill, this does not wait
// for the end.
void end_at_once(long id) {
    const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
    if (process != nullptr) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
}

}  // namespace corvell
