// update_state.json: whatever a cut or a hand left in it is read as a whole state or as none
// (and then removed), and a state read is written and read again unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "update_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvell;
    static const auto path = fuzz::scratch() / "update_state.json";
    fuzz::write(path, std::string_view(reinterpret_cast<const char*>(data), size));
    const auto state = read_update_state(path);
    if (!state) {
        fuzz::require(!std::filesystem::exists(path));
        return 0;
    }
    fuzz::require(state->file().parent_path() == state->folder());
    write_update_state(*state, path);
    const auto again = read_update_state(path);
    fuzz::require(again && again->phase == state->phase && again->program == state->program &&
                  again->old_sha256 == state->old_sha256 &&
                  again->new_sha256 == state->new_sha256 &&
                  again->old_version == state->old_version &&
                  again->new_version == state->new_version);
    return 0;
}
