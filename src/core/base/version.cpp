/*
 * Splits version texts into lists of digit strings with parse, and has is_newer compare two such
 * lists position by position, never converting to integers, so no number can overflow.
 */
#include "version.h"

#include <algorithm>

#include "file_text.h"

namespace corvell {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// -1, 0 or 1 as `a` is smaller than, equal to or greater than `b` (canonical digit texts).
int compare_numbers(const std::string& a, const std::string& b) {
    // Without leading zeros the longer number is the greater, so "10" beats "9"; at equal length
    // the order of the characters is the order of the numbers.
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

VersionNumbers parse(std::string_view text) {
    text = trim(text);
    // find_first_not_of gives npos for an empty text or one of only v's, and removing more than
    // the size is undefined.
    text.remove_prefix(std::min(text.find_first_not_of("vV"), text.size()));
    VersionNumbers numbers;
    for (std::string_view rest = text;;) {
        const auto dot = rest.find('.');
        const std::string_view piece = rest.substr(0, dot);
        const auto run = std::find_if_not(piece.begin(), piece.end(), is_digit) - piece.begin();
        if (run == 0) {
            break;
        }
        const std::string_view digits = piece.substr(0, static_cast<std::size_t>(run));
        // "007" becomes "7"; for "000" the bound keeps the last zero.
        const auto first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
        numbers.emplace_back(digits.substr(first));
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    if (numbers.empty()) {
        numbers.emplace_back("0");
    }
    return numbers;
}

bool is_newer(std::string_view candidate, std::string_view current) {
    const VersionNumbers a = parse(candidate);
    const VersionNumbers b = parse(current);
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (const int order = compare_numbers(a[i], b[i]); order != 0) {
            return order > 0;
        }
    }
    // With all shared numbers equal the longer version is the later: 1.2.1 after 1.2, and 1.2.0 as
    // well.
    return a.size() > b.size();
}

}  // namespace corvell
