/*
 * Pins down the program's identity strings, how version text is split into numbers, and how two
 * versions are ordered. Numbers stay digit strings throughout, so the tables can include values
 * too big for 64 bits.
 */
#include "version.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace corvell {
namespace {

TEST(VersionTest, IdentityIsDerivedFromOneVersionAndOneAddress) {
    // The literal 1.0.1 recurs in the USER_AGENT check and behind the one-argument is_newer
    // checks; a version change touches them all.
    EXPECT_EQ(VERSION, "1.0.1");
    EXPECT_EQ(PRODUCT_NAME, "Corvell Media Player");
    EXPECT_TRUE(WEBSITE_URL.starts_with("https://"));
    // The manual's path begins with a slash, so one here would double it.
    EXPECT_FALSE(WEBSITE_URL.ends_with("/"));
    EXPECT_EQ(MANUAL_URL,
              std::string(WEBSITE_URL) + "/dashboard/keys/?product=mediaplayer&tab=guide");
    EXPECT_EQ(USER_AGENT, "Corvell-MediaPlayer/1.0.1 (+" + std::string(WEBSITE_URL) + ")");
    // Stops the test before an empty list is indexed.
    ASSERT_EQ(HTTP_HEADERS.size(), 1u);
    EXPECT_EQ(HTTP_HEADERS[0].first, "User-Agent");
    EXPECT_EQ(HTTP_HEADERS[0].second, USER_AGENT);
}

TEST(VersionTest, ParseTakesTheLeadingDigitsOfEachPiece) {
    // Reading ends at the first piece without a leading digit: "1..2" gives only 1, while "2rc1"
    // still gives 2. With no number at all the result is a single "0".
    const std::vector<std::pair<std::string, VersionNumbers>> cases = {
        {"1.2.3", {"1", "2", "3"}},
        {"  V2.0 \t", {"2", "0"}},
        {"vv2", {"2"}},
        {"1.2rc1.5", {"1", "2", "5"}},
        {"1..2", {"1"}},
        {"007.010", {"7", "10"}},
        {"0.00", {"0", "0"}},
        {"", {"0"}},
        {"latest", {"0"}},
        {".5", {"0"}},
        {"1.0.", {"1", "0"}},
        {"1.0.100000000000000000000", {"1", "0", "100000000000000000000"}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse(text), expected) << '"' << text << '"';
    }
}

TEST(VersionTest, IsNewerComparesNumberByNumber) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"1.0.1", "1.0.1", false},
        {"1.0.1.0", "1.0.1", true},
        {"v1.1", "1.0.1", true},
        {"1.0", "1.0.1", false},
        {"1.0.10", "1.0.9", true},
        {"1.0.9", "1.0.10", false},
        {"2.0", "1.99.99", true},
        {"", "0", false},
        {"latest", "0.0.1", false},
        {"1.0.007", "1.0.7", false},
        {"1.0.100000000000000000000", "1.0.99999999999999999999", true},
        {"1.0.99999999999999999999", "1.0.100000000000000000000", false},
    };
    for (const auto& [candidate, current, newer] : cases) {
        EXPECT_EQ(is_newer(candidate, current), newer) << candidate << " vs " << current;
    }
    EXPECT_TRUE(is_newer("1.0.2"));
    EXPECT_FALSE(is_newer("1.0.1"));
}

}  // namespace
}  // namespace corvell
