#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update_error.h"
#include "version.h"

// What a manifest (version.json) offers and whether to trust it: its rules, the maker's keys
// and their signatures. Pure: no network, no files; any thread. The program's update check,
// the maker's release tool and the fuzz target all read manifests through read_manifest.
namespace corvell {

// What a manifest that offers an update yields.
struct UpdateInfo {
    std::string version;   // as the manifest wrote it, trimmed (a leading "v" stays)
    std::string url;       // the executable's address, trimmed
    std::string sha256;    // 64 lower-case hexadecimal digits
    std::string notes;     // untrimmed; empty when absent
    std::string platform;  // the platform key whose build this is
};

inline constexpr std::size_t MAX_MANIFEST_BYTES = 1'048'576;

// "windows", "linux", or an identifier of another system.
std::string platform_key();

// The maker's public keys (Ed25519, base64 of the 32 raw bytes, separated by blanks or ';'),
// fixed when the program is built. A build with none installs unsigned updates.
extern const std::string_view MAKER_KEYS;

// The raw keys of `keys`, in MAKER_KEYS's form; a malformed one is left out.
std::vector<std::string> decode_keys(std::string_view keys);

// What the maker signs for each build a manifest offers: product, platform, version (as the
// manifest writes it, trimmed) and the file's SHA-256 digest, one "name: value" line each.
std::string signed_statement(std::string_view platform, std::string_view version,
                             std::string_view sha256);

// Whether `signature` (base64) is a valid Ed25519 signature of `statement` by any of `keys`.
bool signed_by(std::string_view statement, std::string_view signature,
               const std::vector<std::string>& keys);

// The offer of a manifest `body` fetched from `manifest_url` for `platform`, to a program at
// `current` that trusts `keys` (none: the offer need not be signed). Nothing when it offers no
// newer version for `platform`. Throws UpdateError when the manifest is malformed, points its
// download elsewhere than its own host, or is not signed by one of `keys`.
std::optional<UpdateInfo> read_manifest(
    std::string_view body, const std::string& manifest_url,
    const std::string& platform = platform_key(), std::string_view current = VERSION,
    const std::vector<std::string>& keys = decode_keys(MAKER_KEYS));

}  // namespace corvell
