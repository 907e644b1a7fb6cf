// playlist.json as the folder loader reads it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvell;
    // Made once, on the first input: two empty tracks, one in a subfolder, that a manifest can
    // name. Later inputs replace only playlist.json.
    static const auto folder = [] {
        const auto path = fuzz::scratch() / "music";
        std::filesystem::create_directories(path / "sub");
        fuzz::write(path / "a.mp3", "");
        fuzz::write(path / "sub" / "b.wav", "");
        return path;
    }();
    fuzz::write(folder / "playlist.json",
                std::string_view(reinterpret_cast<const char*>(data), size));
    for (const Item& item : load_folder(folder)) {
        fuzz::require(!item.path.empty() && !item.title.empty());
        // The results are dropped: these calls only have to return for whatever item the manifest
        // produced.
        item.length();
        item.credit_line();
    }
    return 0;
}
