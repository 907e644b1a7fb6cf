/*
 * Fetches a JSON-like manifest and then the executable it offers, each through https_get with its
 * own limits of speed, time and size. The manifest is gathered in memory and handed to
 * read_manifest, while the executable goes to disk in fixed chunks that are hashed on the way. The
 * UpdateInfo from the first step drives the second, which returns a path only after the digest and
 * the leading bytes have matched. A failed download takes its file with it, and nothing is kept
 * between calls.
 */
#include "updater.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <exception>
#include <fstream>
#include <functional>
#include <string_view>
#include <system_error>

#include "download_folder.h"
#include "file_text.h"
#include "sha256.h"

namespace corvell {

namespace {

// A manifest is small: a server that takes longer than this to send it is not serving it.
constexpr std::chrono::seconds MANIFEST_LONGEST{120};

// Negative timeouts count as zero, and fractions survive to the millisecond: 0.25 gives 250.
std::chrono::milliseconds seconds_of(double timeout) {
    return std::chrono::milliseconds(std::lround(std::max(0.0, timeout) * 1000));
}

// The executable each platform installs: its file suffix and its leading bytes.
struct PlatformBinary {
    std::string_view platform;
    std::string_view suffix;
    std::string_view magic;
    // Carries its article, because the error message puts it straight after "is not".
    std::string_view magic_label;
};

// The ELF mark is written as two literals because a hex escape takes every hex digit that follows:
// joined, the E would become part of the escape.
constexpr std::array<PlatformBinary, 2> _PLATFORM_BINARY{{
    {"windows", ".exe", "MZ", "a Windows executable"},
    {"linux", "",
     "\x7F"
     "ELF",
     "a Linux executable"},
}};

// The row of `platform`; null for a platform without one, whose download is checked only by
// its size and digest.
const PlatformBinary* binary_for(std::string_view platform) {
    const auto row = std::find_if(_PLATFORM_BINARY.begin(), _PLATFORM_BINARY.end(),
                                  [&](const PlatformBinary& b) { return b.platform == platform; });
    // Points into the constant table, so the row stays valid after the text passed as `platform`
    // is gone.
    return row != _PLATFORM_BINARY.end() ? &*row : nullptr;
}

// A GET whose limits of speed and time end the update: those are UpdateErrors.
void get_or_give_up(const std::string& url, const GetLimits& limits,
                    const std::function<void(std::string_view)>& receive) {
    // Only OverTime is translated; any other exception passes through unchanged.
    try {
        https_get(url, limits, receive);
    } catch (const OverTime& e) {
        std::throw_with_nested(
            UpdateError(std::string("The download was given up: ") + e.what() + "."));
    }
}

// A file that is missing or shorter than `magic` yields too few bytes and so counts as no match.
bool starts_with(const std::filesystem::path& path, std::string_view magic) {
    std::string head(magic.size(), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return in.gcount() == static_cast<std::streamsize>(magic.size()) && head == magic;
}

}  // namespace

std::optional<UpdateInfo> check(const std::string& manifest_url, double timeout,
                                const std::string& platform) {
    if (manifest_url.empty()) {
        return std::nullopt;
    }
    if (!starts_with_https(manifest_url)) {
        throw UpdateError("The update URL must use https.");
    }
    std::string body;
    try {
        // The speed floor is 1 byte per second over the timeout rounded up to whole seconds, and
        // at least one: 2.5 gives 3, 0 gives 1.
        const GetLimits limits{seconds_of(timeout), 1,
                               std::chrono::seconds(std::max(1L, std::lround(std::ceil(timeout)))),
                               MANIFEST_LONGEST};
        https_get(manifest_url, limits, [&](std::string_view data) {
            // Tested before the append, so `body` never grows past the limit.
            if (body.size() + data.size() > MAX_MANIFEST_BYTES) {
                throw HttpError("the manifest is larger than " +
                                std::to_string(MAX_MANIFEST_BYTES) + " bytes");
            }
            body.append(data);
        });
    } catch (const HttpError& e) {
        std::throw_with_nested(
            UpdateError(std::string("Could not read the update manifest: ") + e.what()));
    }
    // Outside the try block, so errors in the manifest's content are not reported as failures to
    // read it.
    return read_manifest(body, manifest_url, platform);
}

std::filesystem::path download(const UpdateInfo& info, double timeout,
                               const DownloadLimits& limits) {
    const PlatformBinary* binary =
        binary_for(info.platform.empty() ? platform_key() : info.platform);
    // Created before the try block: until this succeeds there is no path to discard.
    auto created = create_download_file(binary != nullptr ? binary->suffix : "");
    const std::filesystem::path path = std::move(created.first);
    File file = std::move(created.second);
    try {
        Sha256 digest;
        std::uint64_t total = 0;
        std::string chunk;
        chunk.reserve(DOWNLOAD_CHUNK_BYTES);
        // The size is tested before the write, so the file never exceeds the limit: 1200 full
        // chunks make exactly MAX_DOWNLOAD_BYTES and pass, and one byte more is refused. Clearing
        // the chunk makes room for the next.
        const auto write_chunk = [&] {
            if (chunk.empty()) {
                return;
            }
            total += chunk.size();
            if (total > MAX_DOWNLOAD_BYTES) {
                throw UpdateError("The file is unexpectedly large. Aborting.");
            }
            if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
                throw std::filesystem::filesystem_error(
                    "could not write the download", path,
                    std::error_code(errno, std::generic_category()));
            }
            digest.update(chunk);
            chunk.clear();
        };
        const GetLimits get_limits{seconds_of(timeout), limits.floor_bytes_per_second,
                                   limits.floor_window, limits.longest};
        // Pieces arrive in any size and are cut to fill the chunk. With 262,000 bytes waiting, a
        // piece of 1,000 gives 144, the full chunk is written, and 856 start the next one.
        get_or_give_up(info.url, get_limits, [&](std::string_view data) {
            while (!data.empty()) {
                const std::size_t take = std::min(DOWNLOAD_CHUNK_BYTES - chunk.size(), data.size());
                chunk.append(data.substr(0, take));
                data.remove_prefix(take);
                if (chunk.size() == DOWNLOAD_CHUNK_BYTES) {
                    write_chunk();
                }
            }
        });
        // The last chunk is rarely full, so it must be written here, before the file is closed and
        // the digest read.
        write_chunk();
        // Closing flushes what stdio still buffers, so a full disk may show only now. The handle
        // is released first because fclose ends the stream even when it fails, and the handler
        // below must not close it again.
        if (std::fclose(file.release()) != 0) {
            throw std::filesystem::filesystem_error(
                "could not write the download", path,
                std::error_code(errno, std::generic_category()));
        }
        // The comparison is exact, so `info.sha256` must be in the same letter case as hex()
        // gives.
        const std::string actual = digest.hex();
        if (actual != info.sha256) {
            throw UpdateError(
                "Checksum mismatch. The file may be corrupted or tampered with, so it will not be "
                "installed.\n  expected: " +
                info.sha256 + "\n  actual:   " + actual);
        }
        if (binary != nullptr && !starts_with(path, binary->magic)) {
            throw UpdateError("The downloaded file is not " + std::string(binary->magic_label) +
                              ".");
        }
        return path;
    } catch (...) {
        // Closed before the removal, since Windows does not normally delete an open file; after
        // the release above this does nothing.
        file.reset();
        discard_download(path);
        throw;
    }
}

}  // namespace corvell
