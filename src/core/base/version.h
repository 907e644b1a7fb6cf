#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "version_config.h"

// The program's identity: every window, log line, request and version check reads it here.
namespace corvell {

inline constexpr std::string_view VERSION = CORVELL_VERSION;
inline constexpr std::string_view PRODUCT_NAME = CORVELL_PRODUCT_NAME;
inline constexpr std::string_view KIND = "mediaplayer";
inline constexpr std::string_view WEBSITE_URL = CORVELL_WEBSITE_URL;
inline constexpr std::string_view MANUAL_URL =
    CORVELL_WEBSITE_URL "/dashboard/keys/?product=mediaplayer&tab=guide";
inline constexpr std::string_view USER_AGENT =
    "Corvell-MediaPlayer/" CORVELL_VERSION " (+" CORVELL_WEBSITE_URL ")";
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> HTTP_HEADERS = {
    {{"User-Agent", USER_AGENT}}};

// A parsed version: its numbers in order, each as decimal digits without leading zeros, so
// that numbers of any length compare correctly.
using VersionNumbers = std::vector<std::string>;

// "v1.2rc1.5 " gives (1, 2, 5): blanks and leading v's dropped, each piece's leading digits
// taken, stopping at the first piece without any. Nothing usable gives (0).
VersionNumbers parse(std::string_view text);

// Whether `candidate` is a later version than `current`, number by number.
bool is_newer(std::string_view candidate, std::string_view current = VERSION);

}  // namespace corvell
