// The maker's keys as the build checks them (cmake/update_keys.cmake, run by CMake itself) and
// as the program decodes them (decode_keys): one table of key texts, the same verdicts. And the
// package target, which refuses a build without keys unless told that it is meant.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processes.h"
#include "temp_dir.h"
#include "update_manifest.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = CORVELL_SOURCE_DIR;
const std::string kCmake = CORVELL_CMAKE_COMMAND;
const std::string kCpack = CORVELL_CPACK_COMMAND;

const std::string kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const std::string kOtherKey = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

struct KeysCase {
    const char* what;
    std::string keys;  // as given to CORVELL_UPDATE_KEYS
    bool accepted;
    std::string named;  // what a refusal must say (CMake wraps its messages at blanks)
};

// How many keys the build passes to the program for `keys`: the program splits at blanks and
// ';' as the build does, so every piece must come back as a key for the two to agree.
std::size_t pieces(const std::string& keys) {
    if (keys.empty()) {
        return 0;
    }
    return 1 + static_cast<std::size_t>(std::count_if(keys.begin(), keys.end(), [](char c) {
               return c == ' ' || c == '\t' || c == '\n' || c == ';';
           }));
}

TEST(UpdateKeysTest, TheBuildAndTheProgramReadKeysAlike) {
    const std::string cut = kKey.substr(0, 43);  // the '=' lost
    const std::vector<KeysCase> cases = {
        {"no keys", "", true, ""},
        {"one key", kKey, true, ""},
        {"two keys", kKey + ";" + kOtherKey, true, ""},
        {"two keys, a blank between", kKey + " " + kOtherKey, true, ""},
        {"cut short, no '='", cut, false, cut},
        {"cut short by four", kKey.substr(0, 40), false, kKey.substr(0, 40)},
        {"the second one cut short", kKey + ";" + cut, false, cut},
        {"a character too many", kKey + "A", false, kKey + "A"},
        {"padding too long", kKey + "=", false, kKey + "="},
        {"a character outside base64", std::string("!").append(kKey, 1), false,
         std::string("!").append(kKey, 1)},
        {"the URL-safe alphabet", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=", false,
         "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo="},
        {"spare bits set", kKey.substr(0, 42) + "p=", false, kKey.substr(0, 42) + "p="},
        {"31 bytes", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==", false,
         "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw=="},
        {"33 bytes", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", false,
         "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh"},
        {"an empty key between ';'", kKey + ";;" + kOtherKey, false, "empty"},
        {"a ';' at the end", kKey + ";", false, "empty"},
        {"a blank alone", " ", false, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto checked = test::run({kCmake, "-DCORVELL_UPDATE_KEYS=" + c.keys, "-P",
                                        (kSource / "cmake/update_keys.cmake").string()});
        const std::size_t decoded = decode_keys(c.keys).size();
        EXPECT_EQ(checked.status == 0, c.accepted) << checked.output;
        EXPECT_EQ(decoded == pieces(c.keys), c.accepted) << decoded << " keys decoded";
        if (c.accepted) {
            EXPECT_NE(checked.output.find(std::to_string(decoded) + " keys"), std::string::npos)
                << checked.output;
        } else {
            EXPECT_NE(checked.output.find(c.named), std::string::npos) << checked.output;
        }
    }
}

// The check runs when the real project is set up, before anything is built.
TEST(UpdateKeysTest, ConfiguringWithAKeyCutShortStops) {
    const test::TempDir dir;
    const std::string cut = kKey.substr(0, 43);
    const auto configured =
        test::run({kCmake, "-S", kSource.string(), "-B", (dir.path() / "build").string(), "-G",
                   "Ninja", "-DCORVELL_UPDATE_KEYS=" + kOtherKey + ";" + cut});
    EXPECT_NE(configured.status, 0);
    EXPECT_NE(configured.output.find("'" + cut + "'"), std::string::npos) << configured.output;
    EXPECT_NE(configured.output.find("CORVELL_UPDATE_KEYS"), std::string::npos)
        << configured.output;
}

// A one-file release's packaging in small (unsigned_package/CMakeLists.txt): the package target
// of a build without keys fails unless CORVELL_UNSIGNED_UPDATES=ON; the set-up never does.
TEST(UpdateKeysTest, PackageTargetRefusesABuildWithoutKeysUnlessMeant) {
    struct Case {
        const char* what;
        std::vector<std::string> settings;
        bool packed;
    };
    const std::vector<Case> cases = {
        {"no keys", {}, false},
        {"no keys, on purpose", {"-DCORVELL_UNSIGNED_UPDATES=ON"}, true},
        {"a key", {"-DCORVELL_UPDATE_KEYS=" + kKey}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempDir dir;
        const fs::path build = dir.path() / "build";
        const fs::path fixture = kSource / "tests/core/update/unsigned_package";
        std::vector<std::string> configure = {kCmake, "-S", fixture, "-B", build, "-G", "Ninja"};
        configure.insert(configure.end(), c.settings.begin(), c.settings.end());
        const auto configured = test::run(configure);
        ASSERT_EQ(configured.status, 0) << configured.output;
        const auto packaged = test::run({kCmake, "--build", build.string(), "--target", "package"});
        EXPECT_EQ(packaged.status == 0, c.packed) << packaged.output;
        EXPECT_EQ(fs::exists(build / "program.tar.gz"), c.packed);
        if (!c.packed) {
            EXPECT_NE(packaged.output.find("-DCORVELL_UNSIGNED_UPDATES=ON"), std::string::npos)
                << packaged.output;
            // What tests/linux/release_archive.sh does with the test builds, which have no keys.
            const auto meant = test::run(
                {kCpack, "--config", (build / "CPackConfig.cmake").string(), "-B",
                 (dir.path() / "out").string(), "-D", "CPACK_CORVELL_UNSIGNED_UPDATES=ON"});
            EXPECT_EQ(meant.status, 0) << meant.output;
        }
    }
}

}  // namespace
}  // namespace corvell
