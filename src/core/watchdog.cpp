#include "watchdog.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <spdlog/fmt/fmt.h>

#include "config_manager.h"
#include "file_text.h"
#include "logging.h"
#include "single_instance.h"
#include "updater.h"
#include "version.h"

namespace corvell::watchdog {

namespace {

using Clock = std::chrono::steady_clock;

spdlog::logger& log() {
    static const auto logger = get_logger("watchdog");
    return *logger;
}

// A line longer than this is not ours; it is dropped whole.
constexpr std::size_t MAX_LINE = 16 * 1024;
// The most files a restarted player is told about: the environment has room for them.
constexpr std::size_t MAX_NOTED_FILES = 64;

// ---- the player's side

#ifdef _WIN32
HANDLE g_link = nullptr;
#else
int g_link = -1;
#endif
std::mutex g_sending;  // one message at a time on the link, from any thread
RestartNotes g_notes;

void send(std::string_view kind, std::string_view path = {}) {
#ifdef _WIN32
    if (g_link == nullptr) {
        return;
    }
#else
    if (g_link < 0) {
        return;
    }
#endif
    std::string line(kind);
    if (!path.empty()) {
        line += ' ';
        line += encode(path);
    }
    line += '\n';
    const std::lock_guard guard(g_sending);
    std::size_t sent = 0;
    while (sent < line.size()) {
#ifdef _WIN32
        DWORD count = 0;
        if (!WriteFile(g_link, line.data() + sent, static_cast<DWORD>(line.size() - sent), &count,
                       nullptr)) {
            return;  // the watchdog is gone; the player plays on without it
        }
#else
        // A watchdog that is gone must not end the player with SIGPIPE.
        const ssize_t count = ::send(g_link, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
#endif
        sent += static_cast<std::size_t>(count);
    }
}

std::string take_variable(const char* name) {
#ifdef _WIN32
    // The wide form: the narrow one is in the ANSI code page, which cannot hold every path.
    const std::wstring wide_name = text_path(name).wstring();
    const wchar_t* value = _wgetenv(wide_name.c_str());
    std::string text = value != nullptr ? path_text(std::filesystem::path(value)) : "";
    _putenv_s(name, "");
#else
    const char* value = std::getenv(name);
    std::string text = value != nullptr ? value : "";
    unsetenv(name);
#endif
    return text;
}

// ---- the watchdog's side

// What the player last said, read line by line from the link.
struct Heard {
    std::string opening;   // a decoder reads this file now
    std::string sounding;  // this file plays
    bool finished = false;
    bool closing = false;
    bool running = false;
    Clock::time_point last = Clock::now();
    Clock::duration played{};  // with something sounding, before sounding_since
    std::optional<Clock::time_point> sounding_since;
    std::string partial;
    bool overlong = false;

    void take(std::string_view bytes) {
        last = Clock::now();
        for (const char c : bytes) {
            if (c != '\n') {
                if (partial.size() < MAX_LINE) {
                    partial += c;
                } else {
                    overlong = true;
                }
                continue;
            }
            if (!overlong) {
                apply(partial);
            }
            partial.clear();
            overlong = false;
        }
    }

    void apply(std::string_view line) {
        const auto space = line.find(' ');
        const std::string_view kind = line.substr(0, space);
        const std::string path =
            space == std::string_view::npos ? std::string() : decode(line.substr(space + 1));
        if (kind == "opening") {
            opening = path;
        } else if (kind == "opened") {
            opening.clear();
        } else if (kind == "sounding") {
            sounding = path;
            if (!sounding_since) {
                sounding_since = Clock::now();
            }
        } else if (kind == "silent") {
            sounding.clear();
            if (sounding_since) {
                played += Clock::now() - *sounding_since;
                sounding_since.reset();
            }
        } else if (kind == "finished") {
            finished = true;
        } else if (kind == "closing") {
            closing = true;
        } else if (kind == "running") {
            running = true;
        }
    }

    // How long something has sounded so far.
    Clock::duration played_until(Clock::time_point now) const {
        return played + (sounding_since ? now - *sounding_since : Clock::duration{});
    }

    // The file that brought the player down: the one being opened, else the one playing.
    const std::string& suspect() const { return opening.empty() ? sounding : opening; }
};

enum class End { normal, failed, hung };

struct Outcome {
    End end = End::normal;
    std::string cause;  // for the log: "SIGSEGV", "exit status 3", ...
};

// How many restarts in a row the watchdog allows, and how long it waits before each.
class RestartBudget {
public:
    void track_finished() { restarts_.clear(); }

    // The wait before the next restart, or nothing when the limit is reached.
    std::optional<std::chrono::milliseconds> next() {
        const auto now = Clock::now();
        while (!restarts_.empty() && now - restarts_.front() > RESTART_WINDOW) {
            restarts_.pop_front();
        }
        if (static_cast<int>(restarts_.size()) >= RESTART_LIMIT) {
            return std::nullopt;
        }
        const std::size_t step = std::min(restarts_.size(), std::size(RESTART_DELAYS) - 1);
        restarts_.push_back(now);
        return RESTART_DELAYS[step];
    }

private:
    std::deque<Clock::time_point> restarts_;
};

void note_failure(RestartNotes& notes, const std::string& suspect) {
    notes.restarted = true;
    notes.resume_after = suspect;
    if (suspect.empty() ||
        std::find(notes.bad.begin(), notes.bad.end(), suspect) != notes.bad.end()) {
        return;
    }
    notes.bad.push_back(suspect);
    if (notes.bad.size() > MAX_NOTED_FILES) {
        notes.bad.erase(notes.bad.begin());
    }
}

void log_failure(const Outcome& outcome, const Heard& heard) {
    const std::string what = outcome.end == End::hung
                                 ? fmt::format("stopped responding for {} s", HANG_LIMIT.count())
                                 : fmt::format("stopped unexpectedly ({})", outcome.cause);
    if (heard.suspect().empty()) {
        log().error("[ERROR] The player {}; started again.", what);
        return;
    }
    log().error("[ERROR] The player {} while {} {}; started again without it.", what,
                heard.opening.empty() ? "playing" : "opening", loggable(heard.suspect(), 400));
}

// What follows a player's end: the watchdog ends with `status`, or starts the player again
// after `restart_in`, without the file to blame.
struct AfterEnd {
    std::optional<std::chrono::milliseconds> restart_in;
    int status = 0;
};

AfterEnd after_end(const Outcome& outcome, const Heard& heard, RestartNotes& notes,
                   RestartBudget& budget) {
    if (outcome.end == End::normal) {
        return {};
    }
    if (heard.closing) {
        log().error("[ERROR] The player ended abnormally while closing ({}).",
                    outcome.end == End::hung ? "no response" : outcome.cause);
        return {};
    }
    if (heard.finished) {
        budget.track_finished();
    }
    const auto delay = budget.next();
    if (!delay) {
        log().error(
            "[ERROR] The player stopped unexpectedly {} times in {} minutes; not starting it "
            "again.",
            RESTART_LIMIT + 1, RESTART_WINDOW.count());
        return {std::nullopt, 1};
    }
    log_failure(outcome, heard);
    note_failure(notes, heard.suspect());
    return {delay, 0};
}

// The report to the old version that started this one in an update (REPORT_VARIABLE): the
// first player's process id, then "running" once it shows its window. Until then the old
// version answers for this one: if the player fails first, the old one puts itself back.
class HandOver {
public:
    HandOver() {
        const std::string report = take_variable(REPORT_VARIABLE);
        try {
#ifdef _WIN32
            report_ = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(report)));
            SetHandleInformation(report_, HANDLE_FLAG_INHERIT, 0);
#else
            report_ = std::stoi(report);
            ::fcntl(report_, F_SETFD, FD_CLOEXEC);  // for this process alone
#endif
        } catch (const std::exception&) {
            // not started by an update
        }
    }
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
    ~HandOver() {
        end();
    }

    bool pending() const {
        return open();
    }

    void player_started(long id) {
        tell("player " + std::to_string(id) + "\n");
    }

    void news(const Heard& heard) {
        if (open() && heard.running) {
            log().info("Version {} is up; the previous version can end.", VERSION);
            tell("running\n");
            end();
        }
    }

private:
#ifdef _WIN32
    bool open() const {
        return report_ != nullptr;
    }
    void tell(const std::string& line) {
        DWORD count = 0;
        if (open()) {
            WriteFile(report_, line.data(), static_cast<DWORD>(line.size()), &count, nullptr);
        }
    }
    void end() {
        if (open()) {
            CloseHandle(report_);
            report_ = nullptr;
        }
    }
    HANDLE report_ = nullptr;
#else
    bool open() const {
        return report_ >= 0;
    }
    void tell(const std::string& line) {
        if (open()) {  // an old version that is gone must not end this one with SIGPIPE
            [[maybe_unused]] const auto sent =
                ::send(report_, line.data(), line.size(), MSG_NOSIGNAL);
        }
    }
    void end() {
        if (open()) {
            ::close(report_);
            report_ = -1;
        }
    }
    int report_ = -1;
#endif
};

// A version an update installed is on probation while the previous one is kept beside it: it
// stays once it has played for PROBATION_PLAY or was closed normally; if its player fails
// before, the previous version is put back and started.
class Probation {
public:
    Probation() : exe_(current_exe()), old_(with_suffix(exe_, ".old")), kept_(identity(old_)) {
        active_ = is_frozen() && kept_.has_value();
        if (active_) {
            log().info(
                "Version {} is on probation: the previous version stays in {} until this one "
                "has played for {} minutes or is closed normally.",
                VERSION, loggable(path_text(old_)), PROBATION_PLAY.count());
        }
    }

    // Whether the probation still runs: it ends when this version's own update replaced the
    // previous version file (that file is then the new version's way back).
    bool active() const { return active_ && identity(old_) == kept_; }

    void news(const Heard& heard) {
        if (active_ && heard.played_until(Clock::now()) >= PROBATION_PLAY) {
            pass(fmt::format("it has played for {} minutes", PROBATION_PLAY.count()));
        }
    }

    void pass(std::string_view why) {
        if (!active()) {
            active_ = false;
            return;
        }
        active_ = false;
        std::error_code ec;
        std::filesystem::remove(old_, ec);
        if (ec) {
            log().warn(
                "Version {} has proven itself ({}), but the previous version file {} "
                "could not be removed: {}",
                VERSION, why, loggable(path_text(old_)), ec.message());
            return;
        }
        log().info("Version {} has proven itself ({}); removed the previous version file {}.",
                   VERSION, why, loggable(path_text(old_)));
    }

    // Puts the previous version back and starts it; false when that cannot be done.
    bool roll_back(const std::string& what) {
        active_ = false;
        try {
            restore_previous_version(exe_);
        } catch (const std::exception& e) {
            log().error("[ERROR] Version {} failed on probation ({}), and the previous version "
                        "could not be put back: {}",
                        VERSION, what, e.what());
            return false;
        }
        try {
            auto env = _clean_child_env();
            env.erase(single_instance::HANDOVER_VARIABLE);
            start_detached(exe_, env);
        } catch (const std::exception& e) {
            log().error(
                "[ERROR] Version {} failed on probation ({}); the previous version is "
                "back in place but could not be started: {}",
                VERSION, what, e.what());
            return true;
        }
        log().error(
            "[ERROR] Version {} failed on probation ({}); put the previous version back "
            "and started it. This version will not be installed again.",
            VERSION, what);
        return true;
    }

private:
    // A file's size and time of change; nothing when it does not exist.
    using Identity = std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>>;
    static Identity identity(const std::filesystem::path& path) {
        std::error_code size_error;
        std::error_code time_error;
        const auto size = std::filesystem::file_size(path, size_error);
        const auto time = std::filesystem::last_write_time(path, time_error);
        if (size_error || time_error) {
            return std::nullopt;
        }
        return std::pair(size, time);
    }

    const std::filesystem::path exe_;  // its name, read before anything replaces it
    const std::filesystem::path old_;
    const Identity kept_;
    bool active_ = false;
};

std::string failure_text(const Outcome& outcome) {
    return outcome.end == End::hung ? fmt::format("no response for {} s", HANG_LIMIT.count())
                                    : outcome.cause;
}

// What an update's hand-over and probation make of a player's end; the watchdog's status when
// they end it.
std::optional<int> after_update(const Outcome& outcome, const Heard& heard, HandOver& hand_over,
                                Probation& probation) {
    if (outcome.end == End::normal) {
        if (heard.closing && !hand_over.pending()) {
            probation.pass("it was closed normally");
        }
        return std::nullopt;
    }
    if (heard.closing) {
        return std::nullopt;
    }
    if (hand_over.pending()) {
        log().error(
            "[ERROR] Version {} stopped before it was up ({}); the previous version "
            "takes over again.",
            VERSION, failure_text(outcome));
        return 1;
    }
    if (probation.active() && probation.roll_back(failure_text(outcome))) {
        return 1;
    }
    return std::nullopt;
}

// An update's hand-over (waiting for the old version's lock) is for the first player only.
void forget_hand_over(std::vector<std::string>& env) {
    const std::string prefix = std::string(single_instance::HANDOVER_VARIABLE) + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
}

// The environment of a player: ours with the link and the notes, without the variables that
// are meant for one process only.
std::vector<std::string> player_environment(const std::vector<std::string>& base,
                                            const std::string& link, const RestartNotes& notes) {
    std::vector<std::string> env;
    for (const std::string& entry : base) {
        const std::string name = entry.substr(0, entry.find('='));
        if (name != LINK_VARIABLE && name != NOTES_VARIABLE) {
            env.push_back(entry);
        }
    }
    env.push_back(std::string(LINK_VARIABLE) + "=" + link);
    if (notes.restarted) {
        env.push_back(std::string(NOTES_VARIABLE) + "=" + format_notes(notes));
    }
    return env;
}

#ifdef _WIN32

std::vector<std::string> own_environment() {
    std::vector<std::string> env;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        if (entry[0] != L'=') {  // per-drive folders ("=C:=C:\...") are not inherited
            env.push_back(path_text(std::filesystem::path(entry)));
        }
    }
    FreeEnvironmentStringsW(block);
    return env;
}

std::wstring wide(const std::string& text) {
    return text_path(text).wstring();
}

// The player is in a job that ends it when the watchdog ends, however the watchdog ends.
HANDLE make_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // An update's new version breaks away: it must outlive the old player and its watchdog.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

struct Child {
    HANDLE process = nullptr;
    HANDLE link = nullptr;  // our end: read
};

std::optional<Child> start_player(HANDLE job, const std::vector<std::string>& base,
                                  const RestartNotes& notes) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        return std::nullopt;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    auto env = player_environment(base, std::to_string(reinterpret_cast<std::uintptr_t>(write_end)),
                                  notes);
    std::sort(env.begin(), env.end());  // Windows keeps an environment block sorted by name
    std::wstring block;
    for (const std::string& entry : env) {
        block += wide(entry) + L'\0';
    }
    block += L'\0';

    // Only the pipe's end is inherited.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    InitializeProcThreadAttributeList(attributes, 1, 0, &size);
    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &write_end,
                              sizeof write_end, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;

    wchar_t exe[32768];
    const DWORD length = GetModuleFileNameW(nullptr, exe, 32768);
    std::wstring command = L"\"" + std::wstring(exe, length) + L"\"";
    PROCESS_INFORMATION process{};
    const BOOL started =
        length > 0 && length < 32768 &&
        CreateProcessW(exe, command.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                       block.data(), nullptr, &startup.StartupInfo, &process);
    DeleteProcThreadAttributeList(attributes);
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return std::nullopt;
    }
    if (job != nullptr) {
        AssignProcessToJobObject(job, process.hProcess);
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    return Child{process.hProcess, read_end};
}

void read_link(HANDLE link, Heard& heard) {
    DWORD available = 0;
    while (PeekNamedPipe(link, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        char buffer[4096];
        DWORD count = 0;
        if (!ReadFile(link, buffer, std::min<DWORD>(available, sizeof buffer), &count, nullptr) ||
            count == 0) {
            return;
        }
        heard.take(std::string_view(buffer, count));
    }
}

// News: called with what was heard after every read.
using News = std::function<void(const Heard&)>;

Outcome watch(const Child& child, Heard& heard, const News& news) {
    for (;;) {
        const DWORD waited = WaitForSingleObject(child.process, 250);
        read_link(child.link, heard);
        news(heard);
        if (waited == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(child.process, &code);
            if (code == 0) {
                return {};
            }
            return {End::failed, fmt::format("exit code 0x{:08X}", code)};
        }
        if (Clock::now() - heard.last > HANG_LIMIT) {
            TerminateProcess(child.process, 1);
            WaitForSingleObject(child.process, INFINITE);
            return {End::hung, {}};
        }
    }
}

int watch_players() {
    const HANDLE job = make_job();
    HandOver hand_over;  // before the environment is read: the report is for this process only
    auto base = own_environment();
    Probation probation;
    RestartNotes notes;
    RestartBudget budget;
    for (;;) {
        const auto child = start_player(job, base, notes);
        if (!child) {
            log().error("[ERROR] Could not start the player (error {}).", GetLastError());
            return 1;
        }
        forget_hand_over(base);
        Heard heard;
        const Outcome outcome = watch(*child, heard, [&](const Heard& news) {
            hand_over.news(news);
            probation.news(news);
        });
        CloseHandle(child->process);
        CloseHandle(child->link);
        if (const auto status = after_update(outcome, heard, hand_over, probation)) {
            return *status;
        }
        const AfterEnd after = after_end(outcome, heard, notes, budget);
        if (!after.restart_in) {
            return after.status;
        }
        Sleep(static_cast<DWORD>(after.restart_in->count()));
    }
}

#else

int g_signals[2] = {-1, -1};  // the self-pipe: signal numbers for the loop

void on_signal(int number) {
    const int saved = errno;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const auto ignored = ::write(g_signals[1], &byte, 1);
    errno = saved;
}

bool catch_signals() {
    if (::pipe2(g_signals, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaction(number, &action, nullptr);
    }
    return true;
}

std::vector<std::string> own_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    return env;
}

struct Child {
    pid_t pid = -1;
    int link = -1;  // our end of the socket pair
};

// fork and exec rather than posix_spawn: the child must ask to be ended with the watchdog
// before it runs anything. Between the two only async-signal-safe calls are made.
std::optional<Child> start_player(const std::string& argv0, const std::vector<std::string>& base,
                                  const RestartNotes& notes) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> env = player_environment(base, std::to_string(ends[1]), notes);
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = argv0;
    char* argv[] = {program.data(), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(127);  // the watchdog ended already
        }
        // A group of its own: Ctrl-C in a terminal reaches the watchdog, which passes it on once.
        ::setpgid(0, 0);
        ::fcntl(ends[1], F_SETFD, 0);
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return std::nullopt;
    }
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    return Child{pid, ends[0]};
}

// Reads what is there; false once the player closed its end.
bool read_link(int link, Heard& heard) {
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(link, buffer, sizeof buffer);
        if (count > 0) {
            heard.take(std::string_view(buffer, static_cast<std::size_t>(count)));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return count < 0 && errno == EAGAIN;
        }
    }
}

std::string signal_name(int number) {
    const char* abbreviation = sigabbrev_np(number);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                   : "signal " + std::to_string(number);
}

Outcome outcome_of(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) {
            return {};
        }
        return {End::failed, "exit status " + std::to_string(WEXITSTATUS(status))};
    }
    return {End::failed, signal_name(WTERMSIG(status))};
}

// Signals for the watchdog go on to the player, which then closes the normal way and says why.
// A second one a second later ends a close that hangs at once.
class Stopping {
public:
    bool requested() const { return first_.has_value(); }

    void take(int number, pid_t player) {
        const auto now = Clock::now();
        if (!first_) {
            first_ = now;
            log().info("Closing on signal {} ({}).", number, strsignal(number));
            ::kill(player, number);
        } else if (now - *first_ > std::chrono::seconds(1)) {
            ::kill(player, SIGKILL);
        }
    }

private:
    std::optional<Clock::time_point> first_;
};

// News: called with what was heard after every read.
using News = std::function<void(const Heard&)>;

Outcome watch(const Child& child, Heard& heard, Stopping& stopping, const News& news) {
    bool link_open = true;
    for (;;) {
        pollfd fds[2] = {{g_signals[0], POLLIN, 0}, {link_open ? child.link : -1, POLLIN, 0}};
        ::poll(fds, 2, 250);
        char number = 0;
        while (::read(g_signals[0], &number, 1) == 1) {
            if (number != SIGCHLD) {
                stopping.take(number, child.pid);
            }
        }
        if (link_open) {
            link_open = read_link(child.link, heard);
            news(heard);
        }
        int status = 0;
        if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
            read_link(child.link, heard);  // the last words may still be in the socket
            return outcome_of(status);
        }
        if (Clock::now() - heard.last > HANG_LIMIT) {
            ::kill(child.pid, SIGKILL);
            while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
            }
            return {End::hung, {}};
        }
    }
}

// Waits before a restart; false when a signal asked the watchdog to end meanwhile.
bool wait_quietly(std::chrono::milliseconds delay) {
    const auto until = Clock::now() + delay;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        pollfd fd{g_signals[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
        char number = 0;
        while (::read(g_signals[0], &number, 1) == 1) {
            if (number != SIGCHLD) {
                log().info("Closing on signal {} ({}).", int{number}, strsignal(number));
                return false;
            }
        }
    }
    return true;
}

int watch_players(const std::string& argv0) {
    if (!catch_signals()) {
        log().error("[ERROR] The watchdog could not start: {}", std::strerror(errno));
        return 1;
    }
    HandOver hand_over;  // before the environment is read: the report is for this process only
    std::vector<std::string> base = own_environment();
    Probation probation;
    RestartNotes notes;
    RestartBudget budget;
    for (;;) {
        const auto child = start_player(argv0, base, notes);
        if (!child) {
            log().error("[ERROR] Could not start the player: {}", std::strerror(errno));
            return 1;
        }
        hand_over.player_started(child->pid);
        forget_hand_over(base);
        Heard heard;
        Stopping stopping;
        const Outcome outcome = watch(*child, heard, stopping, [&](const Heard& news) {
            hand_over.news(news);
            probation.news(news);
        });
        ::close(child->link);
        if (stopping.requested()) {
            if (outcome.end == End::normal && heard.closing && !hand_over.pending()) {
                probation.pass("it was closed normally");
            }
            return 0;
        }
        if (const auto status = after_update(outcome, heard, hand_over, probation)) {
            return *status;
        }
        const AfterEnd after = after_end(outcome, heard, notes, budget);
        if (!after.restart_in) {
            return after.status;
        }
        if (!wait_quietly(*after.restart_in)) {
            return 0;
        }
    }
}

#endif

}  // namespace

bool is_player() {
    return std::getenv(LINK_VARIABLE) != nullptr;
}

int run() {
    setup_logging(LOG_PATH, !PACKAGED, false);
#ifdef _WIN32
    return watch_players();
#else
    return watch_players(program_invocation_name);
#endif
}

void connect() {
    const std::string link = take_variable(LINK_VARIABLE);
    g_notes = parse_notes(take_variable(NOTES_VARIABLE));
    if (link.empty()) {
        return;
    }
    try {
#ifdef _WIN32
        g_link = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(link)));
        SetHandleInformation(g_link, HANDLE_FLAG_INHERIT, 0);
#else
        const int fd = std::stoi(link);
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) {  // nothing we start inherits it
            g_link = fd;
        }
#endif
    } catch (const std::exception&) {
        // not a number: no watchdog to talk to
    }
    beat();
}

const RestartNotes& restart_notes() {
    return g_notes;
}

void beat() {
    send("beat");
}

void opening(std::string_view path) {
    send("opening", path);
}

void opened() {
    send("opened");
}

void sounding(std::string_view path) {
    send("sounding", path);
}

void silent() {
    send("silent");
}

void finished() {
    send("finished");
}

void closing() {
    send("closing");
}

void running() {
    send("running");
}

std::string encode(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '%') {
            out += fmt::format("%{:02X}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string decode(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int high = i + 2 < text.size() && text[i] == '%' ? digit(text[i + 1]) : -1;
        const int low = high >= 0 ? digit(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One line each: "bad PATH" for every file never to be played again, "after PATH" for where
// the music goes on.
std::string format_notes(const RestartNotes& notes) {
    std::string text = "restarted\n";
    for (const std::string& path : notes.bad) {
        text += "bad " + encode(path) + "\n";
    }
    if (!notes.resume_after.empty()) {
        text += "after " + encode(notes.resume_after) + "\n";
    }
    return text;
}

RestartNotes parse_notes(std::string_view text) {
    RestartNotes notes;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line == "restarted") {
            notes.restarted = true;
        } else if (line.starts_with("bad ") && notes.bad.size() < MAX_NOTED_FILES) {
            notes.bad.push_back(decode(line.substr(4)));
        } else if (line.starts_with("after ")) {
            notes.resume_after = decode(line.substr(6));
        }
    }
    return notes;
}

}  // namespace corvell::watchdog
