/*
 * Copies, renames and links program files with POSIX calls so that a finished step outlasts a
 * crash. After each of the three, the target's folder is synced too, because flushing a file does
 * not cover the name it goes by. The functions share no state and report failures by throwing.
 */
#include "update_swap.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_text.h"

namespace corvell {

namespace fs = std::filesystem;

namespace {

// `like`'s permission bits (no set-user-ID, set-group-ID or sticky bit) with execute added for
// everyone; 0755 when they cannot be read.
fs::perms program_permissions(const fs::path& like) {
    std::error_code ec;
    const fs::perms old = fs::status(like, ec).permissions();
    const fs::perms bits = ec ? static_cast<fs::perms>(0755) : (old & fs::perms::all);
    // A `like` of 0640 gives 0751: execute is added even where the class has no read bit.
    return bits | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
}

}  // namespace

void copy_synced(const fs::path& from, const fs::path& to, const fs::path& like) {
    struct stat info {};
    std::string error_text;
    const int in = open_regular_file(from, O_RDONLY | O_NOFOLLOW, info, error_text);
    if (in < 0) {
        throw std::runtime_error("could not open " + path_text(from) + ": " + error_text);
    }
    // Only a file of our own is installed, whatever a shared temporary folder allows others.
    if (info.st_uid != ::geteuid()) {
        ::close(in);
        throw std::system_error(EPERM, std::generic_category(),
                                path_text(from) + " is not a file of this user");
    }
    ::unlink(to.c_str());  // a leftover of an interrupted update
    // O_EXCL makes this fail if the name is taken again after the unlink; 0600 keeps the
    // unfinished copy private until fchmod.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const auto failure = errno_error("could not create " + path_text(to));
        ::close(in);
        throw failure;
    }
    bool ok = true;
    char buffer[65536];
    for (ssize_t got; ok && (got = ::read(in, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            // An interrupted read is tried again; any other error ends the loop with errno intact
            // for the throw below.
            ok = errno == EINTR;
            continue;
        }
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t written =
                ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            ok = written >= 0 || errno == EINTR;
            // A short write is continued: with 40000 of 65536 bytes written, the next round sends
            // the remaining 25536.
            done += written > 0 ? written : 0;
        }
    }
    // The mode is set before fsync so that the flush covers it as well; fchmod, unlike open,
    // ignores the umask.
    ok = ok && ::fchmod(out, static_cast<mode_t>(program_permissions(like))) == 0 &&
         ::fsync(out) == 0;
    // Saved here because close and unlink may overwrite errno.
    int error = ok ? 0 : errno;
    ::close(in);
    if (::close(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(to.c_str());
        throw std::system_error(error, std::generic_category(), "could not write " + path_text(to));
    }
    sync_folder(to.parent_path());
}

void replace_file(const fs::path& from, const fs::path& to) {
    fs::rename(from, to);
    sync_folder(to.parent_path());
}

bool second_name(const fs::path& from, const fs::path& to) {
    // link never replaces: a `to` that already exists ends in the exception below, not in false.
    if (::link(from.c_str(), to.c_str()) == 0) {
        sync_folder(to.parent_path());
        return true;
    }
    const int failure = errno;
    if (failure == EPERM || failure == EOPNOTSUPP || failure == EXDEV) {  // FAT has no links
        return false;
    }
    throw fs::filesystem_error("could not keep", from, to,
                               std::error_code(failure, std::generic_category()));
}

}  // namespace corvell
