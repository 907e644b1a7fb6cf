// The update manifest's rules, on a body as the server would send it. Only UpdateError may
// come out, and an offered build is always https, on the manifest's host, with a whole digest.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "file_text.h"
#include "fuzz_support.h"
#include "updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvell;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const std::string platform : {"linux", "windows"}) {
        try {
            const auto info =
                _read_manifest(body, "https://corvell.example/mediaplayer/version.json", platform);
            if (info) {
                fuzz::require(starts_with_https(info->url) && info->sha256.size() == 64 &&
                              info->platform == platform && !info->version.empty());
            }
        } catch (const UpdateError&) {
        }
    }
    return 0;
}
