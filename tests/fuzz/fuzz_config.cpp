// config.json: loaded, saved, and loaded again gives the same settings.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config_manager.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvell;
    // Built on the first input and then reused, so each run overwrites the same file.
    static const auto config = fuzz::scratch() / "config.json";
    fuzz::write(config, std::string_view(reinterpret_cast<const char*>(data), size));
    const Settings loaded = load_config(config);
    // Loading must already have applied the rules of sanitize, so a second pass changes nothing.
    fuzz::require(sanitize(loaded) == loaded);
    save_config(loaded, config);
    fuzz::require(load_config(config) == loaded);
    return 0;
}
