// Version comparison: irreflexive, antisymmetric and transitive over any three texts.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvell;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string_view texts[3];
    // Takes the first three lines: "1.0\n1.1" gives "1.0", "1.1" and an empty text, because rest
    // is empty once no newline is left. Text after a third newline is ignored.
    for (auto& text : texts) {
        const auto end = rest.find('\n');
        text = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    const auto& [a, b, c] = texts;
    fuzz::require(!is_newer(a, a));
    fuzz::require(!(is_newer(a, b) && is_newer(b, a)));
    if (is_newer(a, b) && is_newer(b, c)) {
        fuzz::require(is_newer(a, c));
    }
    // The result is dropped; parse only has to cope with the text.
    parse(a);
    return 0;
}
