// The swap half of the updater: replacing the running executable and starting the new one.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <spdlog/fmt/fmt.h>

#include "config_manager.h"
#include "file_text.h"
#include "logging.h"
#include "single_instance.h"
#include "updater.h"

#ifndef _WIN32
// Replaces the running executable with a downloaded one, starts it and can put the previous
// version back. apply_and_restart copies the download beside the executable as ".new", swaps it in
// with the running program kept as ".old", and starts it with a report channel. The caller waits
// on the returned object, which reads that channel and watches the process, and may then roll
// back. Download folders are locked through one mutex-guarded map, so that start-up clean-up
// passes over those still in use. Versions that failed are kept by digest in a JSON list.
extern char** environ;
#endif

namespace corvell {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() {
    // The logger is looked up once, on first use. The static keeps the pointer, so the returned
    // reference stays valid.
    static const auto logger = get_logger("updater");
    return *logger;
}

// Throws `message` + the failure's description as an UpdateError with the failure nested.
[[noreturn]] void fail_with(const std::string& message, const std::exception& failure) {
    // throw_with_nested nests the exception being handled at this moment, not the `failure`
    // argument, so this must be called from inside a catch block.
    std::throw_with_nested(UpdateError(message + failure.what()));
}

#ifdef _WIN32
// Copies `from` to `to` (replacing a leftover of an interrupted update), flushed to disk.
void copy_synced(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // The finished copy is opened again because FlushFileBuffers needs a handle with write access.
    const HANDLE file = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool flushed = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file);
    // The error is captured before CloseHandle can change the last-error value. The object is
    // built on success as well, but thrown only when the flush failed.
    const auto failure = std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                           "could not flush " + to.string());
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (!flushed) {
        throw failure;
    }
}

std::wstring wide(const std::string& text) {
    return text_path(text).wstring();
}

}  // namespace

// Builds the environment block, limits inheritance to the report handle and creates the process.
// Both process handles are closed again before returning, so a caller that wants to wait for the
// process has to open it by its id, as start_new_version does.
long start_detached(const fs::path& exe, const std::map<std::string, std::string>& env,
                    ReportEnd report) {
    std::map<std::string, std::string> child_env = env;
    HANDLE inherited = reinterpret_cast<HANDLE>(report);
    if (report != -1) {
        // An inherited handle has the same value in the child, so its number is all the child
        // needs to find it.
        child_env[REPORT_VARIABLE] = std::to_string(report);
    }
    // The block is a run of "name=value" strings, each ended by a null character, with one more
    // null to end the block. A=1 and B=2 become "A=1\0B=2\0\0".
    std::wstring block;
    for (const auto& [name, value] : child_env) {
        block += wide(name) + L"=" + wide(value) + L'\0';
    }
    block += L'\0';
    // The quotes keep a path with blanks together as one argument. The text is held in a variable
    // because CreateProcessW may write to its command-line buffer.
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    // Only the report's end is inherited, if there is one.
    SIZE_T size = 0;
    // This first call is expected to fail: it only reports the bytes needed for a list with one
    // attribute. The second call sets the list up in storage of that size.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    InitializeProcThreadAttributeList(attributes, 1, 0, &size);
    if (report != -1) {
        // The list keeps a pointer to `inherited` rather than a copy of it, so that variable has
        // to live until CreateProcessW has returned.
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                  sizeof inherited, nullptr, nullptr);
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    // Out of the watchdog's job, which ends everything in it when the old version ends.
    const BOOL started =
        CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, report != -1 ? TRUE : FALSE,
                       CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB |
                           EXTENDED_STARTUPINFO_PRESENT,
                       block.data(), nullptr, &startup.StartupInfo, &process);
    // Read before the attribute list is deleted, since a later call may overwrite the last error.
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started) {
        throw std::system_error(static_cast<int>(error), std::system_category(), "CreateProcessW");
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<long>(process.dwProcessId);
}

namespace {
#else
}  // namespace

// Prepares the environment and arguments as C arrays, then lets posix_spawn make the new session
// and arrange the descriptors in the child. The process stays a child of this one, so whoever
// takes the id has to reap it with waitpid, as StartedVersion does.
long start_detached(const fs::path& exe, const std::map<std::string, std::string>& env,
                    ReportEnd report) {
    std::map<std::string, std::string> child_env = env;
    if (report >= 0) {
        child_env[REPORT_VARIABLE] = "3";
    }
    std::vector<std::string> texts;
    for (const auto& [name, value] : child_env) {
        texts.push_back(name + "=" + value);
    }
    // Pointers are taken only after `texts` is complete. Adding another string could move the
    // earlier ones and leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& text : texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::string program = exe.string();
    char* argv[] = {program.data(), nullptr};

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // In a session of its own the new version has no controlling terminal, so a hang-up or Ctrl+C
    // at this program's terminal does not reach it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (report >= 0) {
        posix_spawn_file_actions_adddup2(&actions, static_cast<int>(report), 3);
    }
    // File actions run in the order they were added. The report is therefore copied to descriptor
    // 3 before everything from 4 up is closed; the other way round, a report at descriptor 7 would
    // be closed before it was copied.
    posix_spawn_file_actions_addclosefrom_np(&actions, report >= 0 ? 4 : 3);
    pid_t pid = 0;
    const int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself and need not set errno, so `result` goes into
    // the exception.
    if (result != 0) {
        throw std::system_error(result, std::generic_category(), "could not start " + program);
    }
    return pid;
}

namespace {

// The running executable's permission bits (no set-user-ID, set-group-ID or sticky bit) with
// execute added for everyone; 0755 when they cannot be read.
fs::perms new_permissions(const fs::path& previous) {
    std::error_code ec;
    const fs::perms old = fs::status(previous, ec).permissions();
    // The mask keeps the nine permission bits. An old mode of 04750 becomes 0750 here, and the
    // execute bits below make it 0751.
    const fs::perms bits = ec ? static_cast<fs::perms>(0755) : (old & fs::perms::all);
    return bits | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
}

std::system_error errno_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// Copies `from` to a file created anew at `to` with `mode`, synced to disk.
void copy_synced(const fs::path& from, const fs::path& to, fs::perms mode) {
    struct stat info {};
    std::string error_text;
    // O_NOFOLLOW refuses a symbolic link in place of the download. The owner check below uses what
    // was learned about the opened file, so a later change of the name cannot affect it.
    const int in = open_regular_file(from, O_RDONLY | O_NOFOLLOW, info, error_text);
    if (in < 0) {
        throw std::runtime_error("could not open the download: " + error_text);
    }
    // Only a file of our own is installed, whatever a shared temporary folder allows others.
    if (info.st_uid != ::geteuid()) {
        ::close(in);
        throw std::system_error(EPERM, std::generic_category(),
                                "the download is not a file of this user");
    }
    ::unlink(to.c_str());  // a leftover of an interrupted update
    // O_EXCL makes this fail if something has appeared under the name since the unlink. The file
    // stays private at 0600 until its content is complete.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        // errno is stored in the exception first, because closing `in` could change it.
        const auto failure = errno_error("could not create " + to.string());
        ::close(in);
        throw failure;
    }
    bool ok = true;
    char buffer[65536];
    // A read of 0 bytes is the end of the file. After an error other than EINTR, `ok` is false and
    // stops the loop before another read, which leaves errno as the failure set it.
    for (ssize_t got; ok && (got = ::read(in, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            ok = errno == EINTR;
            continue;
        }
        // A write may take fewer bytes than offered. If 65536 were read and the first write takes
        // 40000, the next one starts at offset 40000 with the remaining 25536.
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t written =
                ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            ok = written >= 0 || errno == EINTR;
            done += written > 0 ? written : 0;
        }
    }
    // The mode is set before fsync so that the sync covers it too. The chain stops at the first
    // failure, so errno on the next line belongs to that step.
    ok = ok && ::fchmod(out, static_cast<mode_t>(mode)) == 0 && ::fsync(out) == 0;
    int error = ok ? 0 : errno;
    ::close(in);
    // Closing can report a delayed write error. It counts only when nothing failed before, so the
    // first cause is the one reported.
    if (::close(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(to.c_str());
        throw std::system_error(error, std::generic_category(), "could not write " + to.string());
    }
}
#endif

// Renames the running executable to `old`, then the staged copy to its name: the only way on
// Windows, where a running executable can be renamed but not replaced.
void rename_in_two_steps(const fs::path& staged, const fs::path& exe, const fs::path& old) {
    std::error_code ignored;
    try {
        // If this first rename fails, the executable still has its name and only the staged copy
        // has to go.
        fs::rename(exe, old);
    } catch (...) {
        fs::remove(staged, ignored);
        throw;
    }
    try {
        fs::rename(staged, exe);
    } catch (const fs::filesystem_error& e) {
        // The executable's name is vacant at this point, so it is given back to the old program
        // before the staged copy is removed.
        fs::rename(old, exe);
        fs::remove(staged, ignored);
        fail_with("Could not put the new version in place: ", e);
    }
}

// Moves the staged copy over the executable and keeps the previous version as `old`. A failure
// of the first step reaches the caller as the file system's error; every later one is undone.
void put_in_place(const fs::path& staged, const fs::path& exe, const fs::path& old) {
#ifdef _WIN32
    rename_in_two_steps(staged, exe, old);
#else
    // The name always points at a whole program: a second name for the running one first,
    // then the new one over it in one step.
    std::error_code ignored;
    // link refuses a name that already exists, which is why apply_and_restart removes an earlier
    // ".old" first. Afterwards both names stand for the same file, and the rename below takes away
    // just one of them.
    if (::link(exe.c_str(), old.c_str()) != 0) {
        const int failure = errno;
        if (failure == EPERM || failure == EOPNOTSUPP) {  // no hard links here (FAT)
            rename_in_two_steps(staged, exe, old);
            return;
        }
        fs::remove(staged, ignored);
        throw fs::filesystem_error("could not keep the previous version", exe, old,
                                   std::error_code(failure, std::generic_category()));
    }
    try {
        fs::rename(staged, exe);
    } catch (const fs::filesystem_error& e) {
        // The executable's name still holds the running version, so removing `old` merely drops
        // its second name.
        fs::remove(old, ignored);
        fs::remove(staged, ignored);
        fail_with("Could not put the new version in place: ", e);
    }
#endif
}

}  // namespace

bool is_frozen() {
    return PACKAGED;
}

fs::path current_exe() {
#ifdef _WIN32
    // Windows paths have at most 32767 characters, so the buffer also has room for the ending
    // null. The resize then cuts it to the length that was written.
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return fs::absolute(buffer);
#else
    std::error_code ec;
    // On Linux this link follows the running file, not its name: once another file has been
    // renamed over it, the text ends in " (deleted)". Code that works across the swap must
    // therefore keep the path it read beforehand, as apply_and_restart and StartedVersion do. When
    // the link cannot be read, the result is an empty path.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
#endif
}

namespace {

// The download folders this process holds, each with what holds it.
std::mutex g_held_mutex;
#ifdef _WIN32
std::map<fs::path, HANDLE> g_held;
#else
// The key is the folder path as _hold_download_folder received it. discard_download looks it up by
// the file's parent path, so the two must be spelled alike.
std::map<fs::path, int> g_held;
#endif

void release_download_folder(const fs::path& folder) {
    const std::lock_guard guard(g_held_mutex);
    // A folder this process does not hold is passed over, so a repeated discard does no harm.
    const auto held = g_held.find(folder);
    if (held == g_held.end()) {
        return;
    }
#ifdef _WIN32
    CloseHandle(held->second);
#else
    ::close(held->second);
#endif
    g_held.erase(held);
}

}  // namespace

// Windows: the folder open without leave to delete it; POSIX: an flock on the folder.
void _hold_download_folder(const fs::path& folder) {
#ifdef _WIN32
    // Leaving out FILE_SHARE_DELETE is what makes the lock: the probe in remove_unless_held asks
    // for DELETE access and gets a sharing violation. FILE_FLAG_BACKUP_SEMANTICS is required to
    // open a folder at all.
    const HANDLE handle =
        CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error(
            "could not hold the download folder", folder,
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
#else
    // The flock lasts as long as this open descriptor, so it is stored in g_held and not closed
    // here. O_CLOEXEC keeps it out of programs started later, which would otherwise prolong the
    // lock.
    const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0 || ::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        const std::error_code failure(errno, std::generic_category());
        if (handle >= 0) {
            ::close(handle);
        }
        throw fs::filesystem_error("could not hold the download folder", folder, failure);
    }
#endif
    const std::lock_guard guard(g_held_mutex);
    g_held[folder] = handle;
}

void discard_download(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
    const fs::path folder = file.parent_path();
    // The parent folder is touched only when its name has the download prefix. A file lying
    // anywhere else is removed alone.
    if (path_text(folder.filename()).starts_with(DOWNLOAD_PREFIX)) {
        // The lock goes first: on Windows our own handle would keep the folder from being deleted.
        release_download_folder(folder);
        fs::remove(folder, ignored);  // only when empty
    }
}

namespace {

// Whether an entry of the shared temporary folder belongs to this user. The temporary folder
// of a Windows user is the user's own.
bool owned_by_me(const fs::path& entry) {
#ifdef _WIN32
    (void)entry;
    return true;
#else
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link is judged by the link's owner and not by
    // its target's.
    return ::lstat(entry.c_str(), &info) == 0 && info.st_uid == ::getuid();
#endif
}

// Removes a leftover download unless a running copy holds it; true when it is gone.
bool remove_unless_held(const fs::path& entry) {
    std::error_code failed;
#ifdef _WIN32
    // The probe shares everything, so a sharing violation comes from how someone else opened the
    // folder. After other errors the removal is still tried, and its own result decides the
    // answer.
    const HANDLE probe = CreateFileW(
        entry.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION) {
            return false;  // another copy downloads into it
        }
    } else {
        CloseHandle(probe);
    }
    fs::remove_all(entry, failed);
#else
    // Opening fails for a plain file or a symbolic link. Such an entry cannot carry the folder
    // lock and is removed without that test. For a folder, the lock taken here is kept until the
    // removal is over.
    const int folder = ::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0 && ::flock(folder, LOCK_EX | LOCK_NB) != 0) {
        ::close(folder);
        return false;  // another copy downloads into it
    }
    fs::remove_all(entry, failed);  // never follows a symbolic link
    if (folder >= 0) {
        ::close(folder);
    }
#endif
    return !failed;
}

// Puts the previous version back under the executable's name, where it was before the swap.
void put_previous_back(const fs::path& exe, const fs::path& old, const fs::path& staged) {
#ifdef _WIN32
    fs::rename(exe, staged);  // a running program can be renamed, not replaced
    fs::rename(old, exe);
    std::error_code ignored;
    fs::remove(staged, ignored);  // fails while it still runs: the next start removes it
#else
    (void)staged;
    fs::rename(old, exe);  // in one step
#endif
}

Settings read_failed_updates(const fs::path& path) {
    std::string error;
    const auto text = read_text_file(path, error);
    // A missing, unreadable, oversized (above 262144 bytes), malformed or non-array list counts as
    // empty. The next remember_failed then writes a new list in its place.
    if (!text || text->size() > 256 * 1024) {
        return Settings::array();
    }
    try {
        Settings list = parse_json<Settings>(*text);
        return list.is_array() ? list : Settings::array();
    } catch (const std::exception&) {
        return Settings::array();
    }
}

}  // namespace

void _remove_stale_downloads() {
    std::error_code ec;
    const fs::path temporary = fs::temp_directory_path(ec);
    // An error while listing ends the walk quietly. Failing to remove one entry does not, because
    // remove_unless_held keeps its own error code.
    for (fs::directory_iterator it(temporary, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        if (!path_text(entry.filename()).starts_with(DOWNLOAD_PREFIX) || !owned_by_me(entry)) {
            continue;
        }
        if (remove_unless_held(entry)) {
            log().info("Removed a leftover update download: {}", loggable(path_text(entry)));
        }
    }
}

fs::path failed_updates_path() {
    return CONFIG_PATH.parent_path() / "failed_updates.json";
}

bool failed_before(const std::string& sha256, const fs::path& path) {
    const Settings list = read_failed_updates(path);
    return std::any_of(list.begin(), list.end(), [&](const Settings& entry) {
        return entry.is_object() && entry.value("sha256", "") == sha256;
    });
}

void remember_failed(const std::string& sha256, const std::string& version, const fs::path& path) {
    // A digest is listed once, and meeting it again does not move it to the newer end.
    if (failed_before(sha256, path)) {
        return;
    }
    Settings list = read_failed_updates(path);
    Settings entry = {{"sha256", sha256}};
    if (!version.empty()) {
        entry["version"] = version;
    }
    list.push_back(entry);
    // New entries go to the end, so the oldest is at the front. With 32 remembered, the new one
    // makes 33 and the first is dropped.
    while (list.size() > MAX_REMEMBERED_FAILURES) {
        list.erase(list.begin());
    }
    // A failed write is logged and goes no further, so the caller carries on, but the version may
    // then be offered again.
    try {
        _atomic_write_json(path, list);
    } catch (const std::exception& e) {
        log().error("[ERROR] Could not remember the failed update v{}: {}", loggable(version),
                    e.what());
    }
}

fs::path previous_version_file() {
    return with_suffix(current_exe(), ".old");
}

void restore_previous_version(const fs::path& exe) {
    const fs::path failed = with_suffix(exe, ".failed");
    std::error_code ignored;
    // A ".failed" file from an earlier rollback has to go first, because link below does not
    // replace an existing name.
    fs::remove(failed, ignored);
#ifdef _WIN32
    fs::rename(exe, failed);  // a running program can be renamed, not replaced
#else
    // Keeping the failed version is optional here. Without the link, the rename below still
    // restores the previous version, and only the ".failed" copy is lost.
    if (::link(exe.c_str(), failed.c_str()) != 0) {
        log().debug("Could not keep the failed version as {}: {}", path_text(failed),
                    std::strerror(errno));
    }
#endif
    fs::rename(with_suffix(exe, ".old"), exe);
}

void cleanup_old() {
    if (!is_frozen()) {
        return;
    }
    _remove_stale_downloads();
    std::error_code ec;
    fs::remove(with_suffix(current_exe(), ".new"), ec);  // a copy an interrupted swap left behind
}

std::map<std::string, std::string> _clean_child_env() {
    std::map<std::string, std::string> env;
#ifdef _WIN32
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::string text = path_text(fs::path(entry));
        // Searching from index 1 skips a leading '='. In "=C:=C:\dir" the match is at index 3,
        // which gives the name "=C:" and the value "C:\dir".
        const auto eq = text.find('=', 1);  // names like "=C:" start with '='
        if (eq != std::string::npos) {
            env[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    FreeEnvironmentStringsW(block);
#else
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq != std::string::npos) {
            env[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
#endif
    for (const std::string name : {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH"}) {
        // Without a saved copy the variable is passed on unchanged. With one, the saved value
        // replaces it and the "_ORIG" entry is dropped; adding to a std::map leaves `saved` valid
        // for the erase.
        if (const auto saved = env.find(name + "_ORIG"); saved != env.end()) {
            env[name] = saved->second;
            env.erase(saved);
        }
    }
    return env;
}

namespace {

// The lines a new version sends back on its report: "player PID" once its player runs (POSIX),
// and "running" once that player holds the lock and shows its window.
class Report {
public:
    // Takes what arrived; true once "running" did.
    bool take(std::string_view bytes) {
        // A line may arrive in pieces, so the unfinished part waits in line_ for the next call:
        // "run" followed by "ning\n" counts as "running". Lines of any other kind are ignored.
        for (const char c : bytes) {
            if (c != '\n') {
                // At most 64 characters of a line are kept, so a sender that never ends its line
                // cannot make this grow.
                if (line_.size() < 64) {
                    line_ += c;
                }
                continue;
            }
            if (line_ == "running") {
                running_ = true;
            } else if (line_.starts_with("player ")) {
                // Skips the 7 characters of "player ", so "player 4321" gives 4321. Text that is
                // no number gives 0, which roll_back takes as no player known.
                player_ = std::atol(line_.c_str() + 7);
            }
            line_.clear();
        }
        return running_;
    }
    long player() const { return player_; }

private:
    std::string line_;
    bool running_ = false;
    long player_ = 0;
};

std::string no_report_within(std::chrono::milliseconds limit) {
    // Whole seconds, rounded down: a limit of 1500 ms reads as 1 s.
    return fmt::format("it did not report within {} s",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

#ifdef _WIN32
class StartedVersion final : public NewVersion {
public:
    StartedVersion(HANDLE process, HANDLE report, fs::path exe)
        : process_(process), report_(report), exe_(std::move(exe)) {}
    // Letting go of the object does not end the new version. Only roll_back does that.
    ~StartedVersion() override {
        CloseHandle(process_);
        CloseHandle(report_);
    }

    bool wait_until_running(std::chrono::milliseconds limit, std::string& seen) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Each round waits up to 100 ms here. The process state is taken before the pipe is
            // emptied, so a report written just before the end is still read before the end is
            // acted on.
            const DWORD waited = WaitForSingleObject(process_, 100);
            DWORD available = 0;
            // ReadFile would block on an empty pipe, so it is called only after the peek has found
            // bytes.
            while (PeekNamedPipe(report_, nullptr, 0, nullptr, &available, nullptr) &&
                   available > 0) {
                char buffer[256];
                DWORD count = 0;
                if (!ReadFile(report_, buffer, std::min<DWORD>(available, sizeof buffer), &count,
                              nullptr) ||
                    count == 0) {
                    break;
                }
                if (heard_.take(std::string_view(buffer, count))) {
                    return true;
                }
            }
            if (waited == WAIT_OBJECT_0) {
                DWORD code = 0;
                GetExitCodeProcess(process_, &code);
                seen = fmt::format("it ended with exit code 0x{:08X}", code);
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                seen = no_report_within(limit);
                return false;
            }
        }
    }

    void roll_back() override {
        TerminateProcess(process_, 1);  // its job then ends its player
        // TerminateProcess returns before the process is gone, so its end is awaited, for up to 10
        // s, before the files are renamed.
        WaitForSingleObject(process_, 10000);
        restore_previous_version(exe_);
    }

private:
    HANDLE process_;
    HANDLE report_;
    fs::path exe_;
    Report heard_;
};
#else
class StartedVersion final : public NewVersion {
public:
    StartedVersion(pid_t pid, int report, fs::path exe)
        : pid_(pid), report_(report), exe_(std::move(exe)) {}
    ~StartedVersion() override { ::close(report_); }

    bool wait_until_running(std::chrono::milliseconds limit, std::string& seen) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // With the report closed, poll watches no descriptor and simply sleeps for 100 ms, so
            // the loop goes on checking for the process's end without spinning.
            pollfd fd{report_, POLLIN, 0};
            ::poll(&fd, report_open_ ? 1 : 0, 100);
            char buffer[256];
            while (report_open_) {
                const ssize_t count = ::recv(report_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (count > 0) {
                    if (heard_.take(std::string_view(buffer, static_cast<std::size_t>(count)))) {
                        return true;
                    }
                } else if (count < 0 && errno == EAGAIN) {
                    break;  // nothing more for now
                } else if (count == 0 || errno != EINTR) {
                    report_open_ = false;  // its watchdog is gone
                }
            }
            int status = 0;
            // A successful waitpid also reaps the child, after which the system may reuse its id.
            // ended_ records this so that roll_back does not signal a stranger.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                // The abbreviation lacks the prefix: signal 9 gives "KILL", shown as "it ended by
                // SIGKILL". Signals without one, such as real-time signals, are shown by number.
                const char* signal = WIFSIGNALED(status) ? sigabbrev_np(WTERMSIG(status)) : nullptr;
                seen = WIFEXITED(status)
                           ? "it ended with status " + std::to_string(WEXITSTATUS(status))
                       : signal != nullptr
                           ? std::string("it ended by SIG") + signal
                           : "it ended by signal " + std::to_string(WTERMSIG(status));
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                seen = no_report_within(limit);
                return false;
            }
        }
    }

    void roll_back() override {
        // The player is signalled only while the report is open. Once the channel has closed, the
        // reported id may belong to another process.
        if (!ended_) {
            // Its player first: a hung one would not end with its watchdog.
            if (heard_.player() > 0 && report_open_) {
                ::kill(static_cast<pid_t>(heard_.player()), SIGKILL);
            }
            ::kill(pid_, SIGKILL);
            // Waits until the child is really gone and reaped, starting again when a signal
            // interrupts the wait.
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            ended_ = true;
        }
        restore_previous_version(exe_);
    }

private:
    pid_t pid_;
    int report_;
    fs::path exe_;
    Report heard_;
    bool report_open_ = true;
    bool ended_ = false;
};
#endif

// Starts the new version with a report channel back to this process.
std::unique_ptr<NewVersion> start_new_version(const fs::path& exe,
                                              const std::map<std::string, std::string>& env) {
#ifdef _WIN32
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreatePipe");
    }
    // The pipe was created with both ends inheritable; the reading end is for this process alone.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    long id = 0;
    try {
        id = start_detached(exe, env, reinterpret_cast<ReportEnd>(write_end));
    } catch (...) {
        CloseHandle(read_end);
        CloseHandle(write_end);
        throw;
    }
    // With our copy of the writing end closed, the pipe breaks when the new version's copy goes,
    // instead of seeming open for good.
    CloseHandle(write_end);
    const HANDLE process =
        OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                    static_cast<DWORD>(id));
    if (process == nullptr) {
        CloseHandle(read_end);
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "OpenProcess");
    }
    return std::make_unique<StartedVersion>(process, read_end, exe);
#else
    int ends[2] = {-1, -1};
    // A socket pair rather than a pipe, because StartedVersion reads with recv and MSG_DONTWAIT,
    // which work on sockets only. Both ends close on exec; the copy made at descriptor 3 in the
    // child does not.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw errno_error("could not make the report channel");
    }
    long pid = 0;
    try {
        pid = start_detached(exe, env, ends[1]);
    } catch (...) {
        ::close(ends[0]);
        ::close(ends[1]);
        throw;
    }
    ::close(ends[1]);
    return std::make_unique<StartedVersion>(static_cast<pid_t>(pid), ends[0], exe);
#endif
}

}  // namespace

std::unique_ptr<NewVersion> apply_and_restart(const fs::path& new_file) {
    // The destructor removes the download on each way out, whether by return or by exception,
    // including the refusal just below.
    struct Discard {
        const fs::path& file;
        ~Discard() { discard_download(file); }
    } const discard{new_file};
    if (!is_frozen()) {
        throw UpdateError("Automatic replacement is not supported when running from source.");
    }
    const fs::path exe = current_exe();
    const fs::path old = with_suffix(exe, ".old");
    const fs::path staged = with_suffix(exe, ".new");
    try {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link under this name is found and
        // removed as well.
        if (fs::exists(fs::symlink_status(old, ec))) {
            fs::remove(old);
        }
    } catch (const fs::filesystem_error& e) {
        fail_with("Could not remove the previous version file: ", e);
    }
    try {
#ifdef _WIN32
        copy_synced(new_file, staged);
#else
        copy_synced(new_file, staged, new_permissions(exe));
#endif
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        fail_with("Could not put the new version in place: ", e);
    }
    put_in_place(staged, exe, old);

    std::unique_ptr<NewVersion> started;
    try {
        auto env = _clean_child_env();
#ifdef _WIN32
        env[single_instance::HANDOVER_VARIABLE] = std::to_string(GetCurrentProcessId());
#else
        env[single_instance::HANDOVER_VARIABLE] = std::to_string(getpid());
#endif
        started = start_new_version(exe, env);
    } catch (const std::exception& e) {
        // The swap has already happened here, so the old program gets its name back before the
        // failure is reported.
        put_previous_back(exe, old, staged);
        fail_with("Could not start the new version: ", e);
    }
    log().info("Update applied. Starting the new process and exiting.");
    return started;
}

}  // namespace corvell
