/*
 * Checks how a music folder becomes a list of tracks, either by scanning it or from its
 * playlist.json, and how a track words its length and credits. Most tests build a temporary
 * folder, load it and compare the resulting paths, relative to that folder, in order. load_folder
 * gives the finished list, read_folder gives it before the named files are looked for, and
 * _from_manifest reads the manifest alone with no scan to fall back on. Where logging matters, a
 * LogCapture is created just before the load, so that its counts cover only that load.
 */
#include "playlist.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_text.h"
#include "log_capture.h"
#include "reads_never_block.h"
#include "temp_dir.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LogCapture;
using test::TempDir;

// Ends at the opening bracket so that it matches whatever reason follows, such as "not a regular
// file".
constexpr std::string_view kManifestWarning = "playlist.json could not be read (";

// Keeps the order and any duplicates, so comparisons check sorting as well as content. The paths
// are worked out from their text alone, which lets files that do not exist be compared too, and
// they use forward slashes on all platforms.
std::vector<std::string> relative_paths(const std::vector<Item>& items, const fs::path& base) {
    std::vector<std::string> paths;
    for (const auto& item : items) {
        paths.push_back(fs::path(item.path).lexically_relative(base).generic_string());
    }
    return paths;
}

// Takes the array of entries and wraps it as the "tracks" member of an object. Dumping throws on
// text that is not UTF-8, so tests of malformed manifests write their bytes by hand.
std::string manifest(const json& tracks) {
    return json{{"tracks", tracks}}.dump();
}

// Zero gives no text at all, and minutes are never carried into hours. Negative lengths round the
// minutes down and keep the seconds between 0 and 59: -5 is -1 minute plus 55 seconds, hence
// "-1:55". The two extremes guard against overflow, as the smallest value has no positive
// counterpart to negate to.
TEST(ItemTest, LengthFormatsMinutesAndSeconds) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, ""},
        {5, "0:05"},
        {59, "0:59"},
        {65, "1:05"},
        {75, "1:15"},
        {3600, "60:00"},
        {-5, "-1:55"},
        {-60, "-1:00"},
        {std::numeric_limits<std::int64_t>::max(), "153722867280912930:07"},
        {std::numeric_limits<std::int64_t>::min(), "-153722867280912931:52"},
    };
    for (const auto& [seconds, expected] : cases) {
        Item item;
        item.seconds = seconds;
        EXPECT_EQ(item.length(), expected) << seconds;
    }
}

// The dot separator appears only when both parts have text, so one part alone has no stray
// separator beside it.
TEST(ItemTest, CreditLineLeavesOutEmptyParts) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Ann", "CC BY 4.0", "Ann \u00B7 CC BY 4.0"},
        {"Ann", "", "Ann"},
        {"", "CC0", "CC0"},
        {"", "", ""},
    };
    for (const auto& [author, license, expected] : cases) {
        Item item;
        item.author = author;
        item.license = license;
        EXPECT_EQ(item.credit_line(), expected);
    }
}

// Capitals sort before small letters, so "Z.wav" precedes "b.MP3", whose extension counts despite
// its case. "music/deep/3.mp3" lies two levels down and is left out, and ".mp3" is a bare name
// with no extension.
TEST(LoadFolderTest, ScanSortsByCodePointAndEntersOneLevel) {
    TempDir dir;
    for (const char* name : {"b.MP3", "A.ogg", "Z.wav", "notes.txt", "music/2.flac", "music/1.wav",
                             "music/deep/3.mp3", "music/cover.jpg", ".mp3"}) {
        dir.write(name);
    }
    const auto items = load_folder(dir.path());
    EXPECT_EQ(relative_paths(items, dir.path()),
              (std::vector<std::string>{"A.ogg", "Z.wav", "b.MP3", "music/1.wav", "music/2.flac"}));
    EXPECT_EQ(items[0].title, "A");
    EXPECT_EQ(items[0].author, "");
    EXPECT_EQ(items[0].seconds, 0);
    EXPECT_FALSE(items[0].missing);
}

#ifndef _WIN32
// Named pipes: POSIX-only.
TEST(LoadFolderTest, ScanSkipsSpecialFiles) {
    TempDir dir;
    dir.write("a.mp3");
    ASSERT_EQ(mkfifo((dir.path() / "pipe.mp3").c_str(), 0600), 0);
    EXPECT_EQ(relative_paths(load_folder(dir.path()), dir.path()),
              std::vector<std::string>{"a.mp3"});
}
#endif

TEST(LoadFolderTest, ManifestTracksReplaceTheScan) {
    TempDir dir;
    // These files would all turn up in a scan, so their absence below shows that the manifest
    // replaced the scan rather than adding to it.
    for (int i = 0; i < 10; ++i) {
        dir.write("extra" + std::to_string(i) + ".mp3");
    }
    dir.write("c.mp3");
    dir.write("sub/a.ogg");
    // Entries keep their written order. The last names a file that was never created: it stays in
    // the list, marked missing, with its title taken from the file name.
    dir.write("playlist.json", manifest(json::array({
                                   {{"file", "c.mp3"}, {"title", "Sea"}, {"author", "Ann"}},
                                   {{"file", "sub/a.ogg"}, {"seconds", 75}},
                                   {{"file", "gone.mp3"}, {"license", "CC0"}},
                               })));
    const auto items = load_folder(dir.path());
    ASSERT_EQ(relative_paths(items, dir.path()),
              (std::vector<std::string>{"c.mp3", "sub/a.ogg", "gone.mp3"}));
    EXPECT_EQ(items[0].title, "Sea");
    EXPECT_EQ(items[0].credit_line(), "Ann");
    EXPECT_EQ(items[1].title, "a");
    EXPECT_EQ(items[1].length(), "1:15");
    EXPECT_FALSE(items[1].missing);
    EXPECT_TRUE(items[2].missing);
    EXPECT_EQ(items[2].title, "gone");
}

// A manifest that is well formed but names nothing usable is not an error. That covers an empty,
// null or absent "tracks", and a list whose entries have no file, are not objects or have an empty
// file name.
TEST(LoadFolderTest, ManifestWithoutTracksFallsBackToTheScanSilently) {
    for (const char* content : {R"({"tracks": []})", R"({"tracks": null})", R"({"name": "x"})",
                                R"({"tracks": [{"title": "no file"}, 7, {"file": ""}]})"}) {
        TempDir dir;
        dir.write("a.mp3");
        dir.write("playlist.json", content);
        const LogCapture log;
        EXPECT_EQ(relative_paths(load_folder(dir.path()), dir.path()),
                  std::vector<std::string>{"a.mp3"})
            << content;
        EXPECT_EQ(log.text(), "") << content;
    }
}

TEST(LoadFolderTest, BrokenManifestIsLoggedAndTheFolderScanned) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "{\"tracks\": ["},
        {"top level is a list", R"([{"file": "a.mp3"}])"},
        {"tracks is an object", R"({"tracks": {"file": "a.mp3"}})"},
        {"invalid UTF-8", "{\"tracks\": [{\"file\": \"a.mp3\", \"title\": \"\xC3\x28\"}]}"},
        {"empty file", ""},
        {"number beyond a double", R"({"tracks": [{"file": "a.mp3", "seconds": 1e400}]})"},
        // Its text form would recurse once per level and overflow the stack.
        {"nesting beyond 64 levels", R"({"tracks": [{"file": "a.mp3", "title": )" +
                                         std::string(100'000, '[') + std::string(100'000, ']') +
                                         "}]}"},
    };
    for (const auto& [label, content] : cases) {
        TempDir dir;
        // The manifests below name a.mp3 while the folder holds only b.mp3, so getting b.mp3
        // proves that the list came from the scan.
        dir.write("b.mp3");
        dir.write("playlist.json", content);
        const LogCapture log;
        EXPECT_EQ(relative_paths(load_folder(dir.path()), dir.path()),
                  std::vector<std::string>{"b.mp3"})
            << label;
        // The first two counts match the start and end of the message; the third makes sure that
        // no second warning goes with it.
        EXPECT_EQ(log.count(std::string(kManifestWarning)), 1) << label;
        EXPECT_EQ(log.count("- scanning the folder instead"), 1) << label;
        EXPECT_EQ(log.count("playlist warning"), 1) << label;
        EXPECT_EQ(valid_utf8(log.text()), log.text()) << label;  // no raw byte of the file
    }
}

#ifndef _WIN32
// Named pipes: POSIX-only.
TEST(LoadFolderTest, ManifestSwappedForAPipeNeverBlocks) {
    TempDir dir;
    dir.write("b.mp3");
    const std::string content = manifest({{{"file", "b.mp3"}}});
    EXPECT_TRUE(test::reads_never_block(
        dir.path() / "playlist.json", content, [&] { load_folder(dir.path()); },
        std::chrono::milliseconds(1500)));
}

TEST(LoadFolderTest, ManifestThatIsNotARegularFileIsNeverOpened) {
    TempDir dir;
    dir.write("b.mp3");
    // A named pipe with no writer: opening it for reading would block forever.
    ASSERT_EQ(mkfifo((dir.path() / "playlist.json").c_str(), 0600), 0);
    const LogCapture log;
    // The single track comes from the scan. Were the pipe opened for reading, this call would not
    // return.
    EXPECT_EQ(load_folder(dir.path()).size(), 1u);
    EXPECT_EQ(log.count("playlist.json could not be read (not a regular file)"), 1);
}
#endif

// The three bytes of the mark come before the JSON and must not make it count as broken. The
// accented title must also come through unchanged.
TEST(LoadFolderTest, ManifestWithByteOrderMarkIsRead) {
    TempDir dir;
    dir.write("a.mp3");
    dir.write(
        "playlist.json",
        "\xEF\xBB\xBF" + manifest(json::array({{{"file", "a.mp3"}, {"title", "Caf\u00E9"}}})));
    const auto items = load_folder(dir.path());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "Caf\u00E9");
}

// The tracks of the subfolder's manifest take the subfolder's place in the sorted order, between
// "a.mp3" and "z.mp3". They may lie deeper than a scan goes, as "music/x.mp3" does, while
// "topic/y.mp3" is dropped because the manifest does not name it.
TEST(LoadFolderTest, SubfolderManifestStandsForTheSubfolder) {
    TempDir dir;
    dir.write("a.mp3");
    dir.write("z.mp3");
    dir.write("topic/music/x.mp3");
    dir.write("topic/y.mp3");
    dir.write("topic/playlist.json",
              manifest(json::array({{{"file", "music/x.mp3"}, {"title", "X"}}})));
    const auto items = load_folder(dir.path());
    EXPECT_EQ(relative_paths(items, dir.path()),
              (std::vector<std::string>{"a.mp3", "topic/music/x.mp3", "z.mp3"}));
    EXPECT_EQ(items[1].title, "X");
}

// One read of a playlist.json gives its list: the files it names are left to be looked for,
// and only they; load_folder looks for them at once.
TEST(LoadFolderTest, ReadFolderLeavesTheManifestsFilesToBeLookedFor) {
    TempDir dir;
    dir.write("a.mp3");
    dir.write("topic/music/x.mp3");
    dir.write("topic/playlist.json",
              manifest(json::array({{{"file", "music/x.mp3"}}, {{"file", "music/gone.mp3"}}})));
    dir.write("z.mp3");
    const FolderList scanned = read_folder(dir.path());
    EXPECT_EQ(
        relative_paths(scanned.items, dir.path()),
        (std::vector<std::string>{"a.mp3", "topic/music/x.mp3", "topic/music/gone.mp3", "z.mp3"}));
    // These are indexes into items. The scanned files at 0 and 3 were seen on disk and need no
    // further look.
    EXPECT_EQ(scanned.unchecked, (std::vector<std::size_t>{1, 2}));
    // Until the check is made, a false missing flag only means that nobody has looked, even for
    // "gone.mp3".
    EXPECT_TRUE(std::none_of(scanned.items.begin(), scanned.items.end(),
                             [](const Item& item) { return item.missing; }));
    EXPECT_TRUE(is_missing(scanned.items[2]));
    EXPECT_FALSE(is_missing(scanned.items[1]));
    EXPECT_TRUE(load_folder(dir.path())[2].missing);

    // A manifest at the top replaces the whole scan, so even a.mp3, which exists, now has to be
    // looked for.
    dir.write("playlist.json",
              manifest(json::array({{{"file", "gone.mp3"}}, {{"file", "a.mp3"}}})));
    const FolderList listed = read_folder(dir.path());
    EXPECT_EQ(relative_paths(listed.items, dir.path()),
              (std::vector<std::string>{"gone.mp3", "a.mp3"}));
    EXPECT_EQ(listed.unchecked, (std::vector<std::size_t>{0, 1}));
    EXPECT_FALSE(listed.items[0].missing);
}

// An empty path, a plain file, a path that does not exist and a path leading through a file all
// give an empty list instead of throwing.
TEST(LoadFolderTest, NoFolderGivesNoTracks) {
    TempDir dir;
    const auto file = dir.write("a.mp3");
    EXPECT_TRUE(load_folder("").empty());
    EXPECT_TRUE(load_folder(file).empty());
    EXPECT_TRUE(load_folder(dir.path() / "nowhere").empty());
    EXPECT_TRUE(load_folder(dir.path() / "a.mp3" / "below").empty());
}

#ifndef _WIN32
// Permission bits: POSIX-only.
TEST(LoadFolderTest, UnlistableFolderIsLogged) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads folders whatever their permissions";
    }
    TempDir dir;
    dir.write("locked/a.mp3");
    fs::permissions(dir.path() / "locked", fs::perms::none);
    const LogCapture log;
    EXPECT_TRUE(load_folder(dir.path() / "locked").empty());
    EXPECT_EQ(log.count("Could not read " + (dir.path() / "locked").string() + ": "), 1);
    // A subfolder that cannot be listed contributes nothing, silently.
    dir.write("b.mp3");
    // A fresh capture, so the message expected above does not count against the silence expected
    // here.
    const LogCapture quiet;
    EXPECT_EQ(load_folder(dir.path()).size(), 1u);
    EXPECT_EQ(quiet.text(), "");
}
#endif

// One manifest entry, its fields read through the text and number rules.
Item read_entry(const json& entry) {
    // The named audio file is never created, since the fields are read whether or not it exists.
    // An entry that yields no track comes back as a default Item.
    TempDir dir;
    dir.write("playlist.json", manifest(json::array({entry})));
    const auto items = _from_manifest(dir.path());
    return items.empty() ? Item{} : items.front();
}

// Strings are taken as they are; null, false and zero count as empty, and other values become
// their JSON text, so [1] reads "[1]". An absent key gives empty text too.
TEST(ManifestTest, TextKeysFollowTheTextRules) {
    const std::vector<std::pair<json, std::string>> cases = {
        {"Ann", "Ann"}, {nullptr, ""},  {false, ""}, {0, ""},      {0.0, ""},
        {"", ""},       {true, "true"}, {5, "5"},    {2.5, "2.5"}, {json::array({1}), "[1]"},
    };
    for (const auto& [value, expected] : cases) {
        const Item item = read_entry({{"file", "a.mp3"},
                                      {"author", value},
                                      {"license", value},
                                      {"source", value},
                                      {"page_url", value}});
        EXPECT_EQ(item.author, expected) << value;
        EXPECT_EQ(item.license, expected) << value;
        EXPECT_EQ(item.source, expected) << value;
        EXPECT_EQ(item.page_url, expected) << value;
    }
    EXPECT_EQ(read_entry({{"file", "a.mp3"}}).author, "");
}

// The fallback applies after the text rules, so null, false and 0 trigger it but 7 becomes the
// title "7". Only the last extension is cut: "a.b.mp3" gives "a.b".
TEST(ManifestTest, EmptyTitleFallsBackToTheFileName) {
    for (const json& title : {json(""), json(nullptr), json(false), json(0)}) {
        EXPECT_EQ(read_entry({{"file", "sub/a.b.mp3"}, {"title", title}}).title, "a.b");
    }
    EXPECT_EQ(read_entry({{"file", "a.mp3"}, {"title", 7}}).title, "7");
    // A name with a trailing separator still gives a title (found by the fuzz target).
    EXPECT_EQ(read_entry({{"file", "sub/a.mp3/"}}).title, "a");
}

// Fractions are cut toward zero, and strings count only if they are all digits, so "007" gives 7
// but " 35" and "-5" give 0. Numbers that do not fit 64 signed bits give 0 instead of being
// clamped: 9.3e18 is just past the limit of about 9.22e18. Converting such a double directly would
// be undefined behaviour.
TEST(ManifestTest, SecondsFollowTheNumberRules) {
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"75", 75},
        {"75.9", 75},
        {"-5.5", -5},
        {"-5", -5},
        {"\"120\"", 120},
        {"\"007\"", 7},
        {"\"3:45\"", 0},
        {"\" 35\"", 0},
        {"\"-5\"", 0},
        {"\"\"", 0},
        {"\"99999999999999999999\"", 0},
        {"true", 0},
        {"null", 0},
        {"[75]", 0},
        {"1e300", 0},
        {"-1e300", 0},
        {"9223372036854775807", 9223372036854775807},
        {"18446744073709551615", 0},
        {"9.3e18", 0},
    };
    for (const auto& [text, expected] : cases) {
        TempDir dir;
        // The value is spliced in as raw JSON, so the quotes inside a case make it a JSON string
        // rather than a number.
        dir.write("playlist.json", R"({"tracks": [{"file": "a.mp3", "seconds": )" + text + "}]}");
        const auto items = _from_manifest(dir.path());
        ASSERT_EQ(items.size(), 1u) << text;
        EXPECT_EQ(items[0].seconds, expected) << text;
    }
}

TEST(ManifestTest, FilesOutsideTheFolderAreSkippedAndLogged) {
    TempDir dir;
    dir.write("music/inside.mp3");
    // An absolute path, a direct climb, a climb through a subfolder, and a name with a NUL byte
    // inside. The last needs its length of 9 given, or the string would end at the NUL and be just
    // "..".
    const std::vector<std::string> unsafe = {"/etc/passwd", "../x.mp3", "music/../../x.mp3",
                                             std::string("..\0/x.mp3", 9)};
    // A path may contain ".." as long as it ends up inside the folder, so this entry is kept.
    json tracks = json::array({{{"file", "music/../music/inside.mp3"}}});
    for (const auto& file : unsafe) {
        tracks.push_back({{"file", file}});
    }
    dir.write("playlist.json", manifest(tracks));
    const LogCapture log;
    const auto items = _from_manifest(dir.path());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].missing);
    // One message for each refused entry, and the next check shows that it names the file.
    EXPECT_EQ(log.count("playlist.json names a file outside its folder - skipped: "), 4);
    EXPECT_EQ(log.count("/etc/passwd"), 1);
}

}  // namespace
}  // namespace corvell
