// The update manifest's rules, on a body as the server would send it, for a program without
// keys and for one with a maker's key (so that signatures are decoded and checked). Only
// UpdateError may come out, and an offered build is always https, on the manifest's host, with
// a whole digest; with a key, nothing the fuzzer writes is ever signed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "file_text.h"
#include "fuzz_support.h"
#include "update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvell;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    // RFC 8032's first test key: no fuzzer finds a valid signature by mutating bytes.
    static const std::vector<std::string> maker =
        decode_keys("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    fuzz::require(maker.size() == 1);
    for (const std::string platform : {"linux", "windows"}) {
        for (const bool signed_only : {false, true}) {
            try {
                const auto info = read_manifest(
                    body, "https://corvell.example/mediaplayer/version.json", platform, VERSION,
                    signed_only ? maker : std::vector<std::string>{});
                if (info) {
                    fuzz::require(!signed_only && starts_with_https(info->url) &&
                                  info->sha256.size() == 64 && info->platform == platform &&
                                  !info->version.empty());
                }
            } catch (const UpdateError&) {
            }
        }
    }
    return 0;
}
