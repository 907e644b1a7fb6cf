#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "download_folder.h"
#include "https_get.h"
#include "update_error.h"
#include "update_manifest.h"

// Getting an update: the manifest check and the download, over HTTPS. Runs on the update
// worker's thread; keeps no state. What is done with the download lives in update_swap.h and
// probation.h.
namespace corvell {

// Whether the manifest at `manifest_url` offers a newer version for `platform`, and where to
// get it (read_manifest's rules). Nothing when there is no update (an empty address included).
// `timeout` (seconds) bounds the connection set-up and each wait for data separately. Throws
// UpdateError. The manifest body is refused beyond MAX_MANIFEST_BYTES, counted after decoding.
std::optional<UpdateInfo> check(const std::string& manifest_url, double timeout = 15.0,
                                const std::string& platform = platform_key());

inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 314'572'800;
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 262'144;

// A download slower than `floor_bytes_per_second` over `floor_window`, or longer than
// `longest` in all, is given up: a trickle must not hold the worker and a connection for days.
struct DownloadLimits {
    long floor_bytes_per_second = 1024;
    std::chrono::seconds floor_window{60};
    std::chrono::seconds longest{30 * 60};
};

// Fetches the executable that `info` names into a new download file (create_download_file,
// named with the platform's suffix) and returns its path once its size, SHA-256 digest and
// leading bytes are right (UpdateError otherwise, also beyond `limits`). Other failures are
// HttpError or file-system errors. On every failure the file and its folder are removed again.
// The folder is held until discard_download, so other copies' clean-up leaves it alone.
std::filesystem::path download(const UpdateInfo& info, double timeout = 60.0,
                               const DownloadLimits& limits = {});

}  // namespace corvell
