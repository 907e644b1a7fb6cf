/*
 * Checks how raw settings become clean ones and how they reach the disk and come back. The cases
 * for sanitize feed it small JSON values and compare the result with DEFAULT_CONFIG; those for
 * load_config and save_config work on real files, each in a temporary folder of its own. Log lines
 * count as part of the behaviour, so a LogCapture has to exist before the call it watches. Towards
 * the end a separate probe process is killed or limited during a save, and SettingsWriter is run
 * against a reader on another thread.
 */
#include "config_manager.h"

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_text.h"
#include "log_capture.h"
#include "processes.h"
#include "reads_never_block.h"
#include "temp_dir.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

// The exact bytes a save must produce. A change to key order, spacing, escaping or the line end in
// save_config needs a matching change in this file.
const fs::path kGolden = fs::path(CORVELL_TEST_DATA_DIR) / "config" / "golden.json";

// Binary mode keeps line ends as they are on disk, which the byte comparisons need. A file that
// cannot be opened gives an empty string, not an error. The name hides the system's read within
// this namespace, so the pipe further down is read with ::read.
std::string read(const fs::path& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// Builds settings with a single key, so that what sanitize returns for the other eight comes from
// the defaults: with("volume", 40) is {"volume": 40}.
Settings with(const char* key, const Settings& value) {
    Settings raw = Settings::object();
    raw[key] = value;
    return raw;
}

TEST(ConfigPathsTest, DevelopmentRunKeepsItsFilesAtTheTopOfTheWorkingTree) {
    // The paths below hold only for a build that is not packaged, so the test stops here in any
    // other.
    ASSERT_FALSE(PACKAGED);
    EXPECT_EQ(BASE_DIR, fs::path(CORVELL_SOURCE_DIR));
    EXPECT_EQ(RESOURCE_DIR, BASE_DIR);
    EXPECT_EQ(CONFIG_PATH, BASE_DIR / "config.json");
    EXPECT_EQ(LOG_PATH, BASE_DIR / "media_player.log");
}

TEST(SanitizeTest, DefaultsHaveNineKeysInFileOrder) {
    std::vector<std::string> keys;
    // The loop follows the order in which the object itself gives its keys; a Settings type that
    // sorted them would put "autoplay" first and fail.
    for (const auto& [key, value] : DEFAULT_CONFIG.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"music_folder", "volume", "repeat", "shuffle",
                                              "autoplay", "update_enabled", "update_url",
                                              "update_auto_install", "language"}));
    EXPECT_EQ(DEFAULT_CONFIG["update_url"], std::string(WEBSITE_URL) + "/mediaplayer/version.json");
    EXPECT_EQ(sanitize(Settings::object()), DEFAULT_CONFIG);
    // Input that is not an object counts as one with nothing set, without an exception.
    EXPECT_EQ(sanitize(Settings::array()), DEFAULT_CONFIG);
}

TEST(SanitizeTest, TruthValues) {
    // Zero, null and anything empty are false, everything else is true. Only emptiness counts for
    // texts and lists, not what they hold: the text "false" is true, and so is [0].
    const std::vector<std::pair<std::string, bool>> cases = {
        {"false", false}, {"null", false}, {"0", false},   {"0.0", false},       {"\"\"", false},
        {"[]", false},    {"{}", false},   {"true", true}, {"\"false\"", true},  {"1", true},
        {"-1", true},     {"0.5", true},   {"[0]", true},  {"{\"a\": 0}", true},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(sanitize(with("shuffle", Settings::parse(text)))["shuffle"], expected) << text;
    }
}

// Fractions are cut towards zero, so 35.9 gives 35 and -0.5 gives 0, which is within the range.
// Texts may carry blanks, a sign and leading zeros but no fraction: "35.5" is refused although the
// number 35.9 is taken.
TEST(SanitizeTest, WholeNumbersAndTheirRange) {
    struct Case {
        const char* json;
        int expected;
        const char* warning;  // the range warning, or "" for none
    };
    // The default of 60 is reached in two ways: a value that is no whole number falls back
    // silently, while a number outside the range also logs a warning. The last two rows guard
    // against wrap-around: 18446744073709551615 is 2^64 - 1 and would become -1 in a signed 64-bit
    // integer, and the row before it does not fit 64 bits at all. The warning must still show the
    // number as given.
    const std::vector<Case> cases = {
        {"35", 35, ""},
        {"35.9", 35, ""},
        {"-0.5", 0, ""},
        {"\"35\"", 35, ""},
        {"\" 35 \"", 35, ""},
        {"\"+035\"", 35, ""},
        {"true", 1, ""},
        {"false", 0, ""},
        {"\"35.5\"", 60, ""},
        {"\"loud\"", 60, ""},
        {"null", 60, ""},
        {"[35]", 60, ""},
        {"150", 60, "volume=150 is out of range; using 60."},
        {"-1", 60, "volume=-1 is out of range; using 60."},
        {"\"-5\"", 60, "volume=-5 is out of range; using 60."},
        // A number from outside is cut to 200 digits in the log line.
        {"1e300", 60,
         "volume="
         "10000000000000000525047602552044202487044685811081591549158541155118024579889081957863713"
         "75080447864043704443832883878176942523235360430575644792184786706982848387200926575803737"
         "8302337947880900593689"
         "\u2026 is out of range; using 60."},
        {"\"99999999999999999999\"", 60, "volume=99999999999999999999 is out of range; using 60."},
        {"18446744073709551615", 60, "volume=18446744073709551615 is out of range; using 60."},
    };
    for (const auto& [text, expected, warning] : cases) {
        // A new capture for each row, so that the whole log can be compared and a stray extra line
        // fails too.
        const LogCapture log;
        EXPECT_EQ(sanitize(with("volume", Settings::parse(text)))["volume"], expected) << text;
        if (*warning != '\0') {
            EXPECT_EQ(log.text(), std::string("config_manager warning ") + warning + "\n") << text;
        } else {
            EXPECT_EQ(log.text(), "") << text;
        }
    }
}

TEST(SanitizeTest, TextsRepeatAndUpdateAddress) {
    // Letter case is folded for "repeat". The "off" row shows that a valid value is kept, since
    // "all" is also what null falls back to.
    EXPECT_EQ(sanitize(with("repeat", "ALL"))["repeat"], "all");
    EXPECT_EQ(sanitize(with("repeat", "off"))["repeat"], "off");
    EXPECT_EQ(sanitize(with("repeat", nullptr))["repeat"], "all");
    // Text settings take other JSON types in their text form instead of dropping them.
    EXPECT_EQ(sanitize(with("music_folder", 7))["music_folder"], "7");
    EXPECT_EQ(sanitize(with("language", true))["language"], "true");

    const std::string fallback = DEFAULT_CONFIG["update_url"];
    // An empty address is a valid choice and stays empty. The scheme is compared without regard to
    // case, yet the address keeps its own spelling; a leading blank is not trimmed, so such an
    // address is replaced.
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"", ""},
        {"https://updates.example/v.json", "https://updates.example/v.json"},
        {"HTTPS://updates.example/v.json", "HTTPS://updates.example/v.json"},
        {"http://updates.example/v.json", fallback},
        {" https://updates.example/v.json", fallback},
        {"ftp://updates.example", fallback},
    };
    for (const auto& [url, expected] : urls) {
        const LogCapture log;
        EXPECT_EQ(sanitize(with("update_url", url))["update_url"], expected) << url;
        // An address that comes back unchanged must log nothing, a replaced one exactly one line.
        EXPECT_EQ(log.count("The update URL must use https. Falling back to the default."),
                  expected == url ? 0 : 1)
            << url;
    }
}

TEST(SanitizeTest, DropsUnknownKeysAndLeavesItsInputAlone) {
    // The volume is given as text because cleaning turns it into the number 40: a sanitize that
    // worked in place would change raw and fail the comparison below.
    Settings raw = with("volume", "40");
    raw["colour"] = "red";
    const Settings before = raw;
    const Settings clean = sanitize(raw);
    EXPECT_EQ(raw, before);
    EXPECT_FALSE(clean.contains("colour"));
    EXPECT_EQ(clean["volume"], 40);
}

TEST(SaveConfigTest, FileFormatIsByteExact) {
    TempDir dir;
    Settings settings = Settings::object();
    // Given out of order, with an unknown key: the file lists the known keys in their order.
    settings["language"] = "日本語";
    settings["update_auto_install"] = false;
    settings["update_url"] = "";
    settings["autoplay"] = false;
    settings["shuffle"] = true;
    settings["repeat"] = "one";
    settings["volume"] = 35;
    // Accented letters, quotes, a backslash and a tab in one value, so that the comparison covers
    // what is escaped and what is written as it is.
    settings["music_folder"] = "/home/shop/Música \"café\" \\ tab\there";
    settings["unknown"] = 1;
    save_config(settings, dir.path() / "config.json");
    EXPECT_EQ(read(dir.path() / "config.json"), read(kGolden));
    EXPECT_FALSE(fs::exists(dir.path() / "config.json.tmp"));
}

TEST(SaveConfigTest, FailedWriteLeavesTheFileUntouched) {
    TempDir dir;
    const fs::path config = dir.write("config.json", "{\"volume\": 10}\n");
    // A directory under the temporary name blocks the save for root as well, which permission bits
    // would not.
    fs::create_directory(dir.path() / "config.json.tmp");  // the temporary file cannot be made
    EXPECT_THROW(save_config(DEFAULT_CONFIG, config), std::exception);
    EXPECT_EQ(read(config), "{\"volume\": 10}\n");
    // A save does not create missing folders; it throws.
    EXPECT_THROW(save_config(DEFAULT_CONFIG, dir.path() / "missing" / "config.json"),
                 std::exception);
}

TEST(LoadConfigTest, FirstStartCreatesTheFileWithDefaults) {
    TempDir dir;
    const fs::path config = dir.path() / "config.json";
    const LogCapture log;
    EXPECT_EQ(load_config(config), DEFAULT_CONFIG);
    EXPECT_EQ(Settings::parse(read(config)), DEFAULT_CONFIG);
    EXPECT_EQ(log.text(),
              "config_manager info Created " + config.string() + " with default settings.\n");
}

TEST(LoadConfigTest, UncreatableFileIsLoggedAndDefaultsServe) {
    TempDir dir;
    // The same kind of path makes save_config throw. On loading, the failure is only logged, so
    // that a start without a writable folder still gets its defaults.
    const fs::path config = dir.path() / "missing" / "config.json";
    const LogCapture log;
    EXPECT_EQ(load_config(config), DEFAULT_CONFIG);
    EXPECT_EQ(log.count("config_manager error Could not create the settings file: "), 1)
        << log.text();
}

TEST(LoadConfigTest, ValuesAreCleanedButTheFileIsNotRewritten) {
    TempDir dir;
    // The three leading bytes are the UTF-8 byte order mark, which some editors put first; it must
    // not make the file unreadable.
    const std::string content = "\xEF\xBB\xBF{\"volume\": 150, \"colour\": \"red\"}";
    const fs::path config = dir.write("config.json", content);
    const LogCapture log;
    Settings expected = DEFAULT_CONFIG;
    EXPECT_EQ(load_config(config), expected);
    // Counted before the second load below, which logs the same warning again.
    EXPECT_EQ(log.count("volume=150 is out of range; using 60."), 1);
    EXPECT_EQ(read(config), content);  // unknown keys survive until the next save
    // Only this save drops "colour" and replaces the volume of 150 by 60.
    save_config(load_config(config), config);
    EXPECT_EQ(Settings::parse(read(config)), DEFAULT_CONFIG);
}

TEST(LoadConfigTest, UnreadableFileIsKeptAsBrokenAndReplacedNextStart) {
    // Each content fails for a different reason: the text ends early; 0xC3 opens a two-byte
    // character but 0x28 cannot continue one; 1e400 is above the largest double, about 1.8e308.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "{\"volume\": "},
        {"invalid UTF-8", "{\"language\": \"\xC3\x28\"}"},
        {"a number beyond a double", "{\"volume\": 1e400}"},
    };
    for (const auto& [label, content] : cases) {
        TempDir dir;
        const fs::path config = dir.write("config.json", content);
        // A file kept from an earlier failure is already there: setting the new one aside must
        // replace it, not fail on the taken name.
        dir.write("config.json.broken", "older");
        const LogCapture log;
        EXPECT_EQ(load_config(config), DEFAULT_CONFIG) << label;
        EXPECT_EQ(log.count("config_manager error The settings file could not be read ("), 1)
            << label;
        EXPECT_EQ(log.count(". Using defaults."), 1) << label;
        EXPECT_EQ(log.count("config_manager warning The unreadable file was kept as " +
                            config.string() + ".broken"),
                  1)
            << label;
        EXPECT_EQ(read(dir.path() / "config.json.broken"), content) << label;
        // The name has to be free again, since a missing file is what makes the next load write
        // the defaults.
        EXPECT_FALSE(fs::exists(config)) << label;

        load_config(config);  // the next start
        EXPECT_EQ(Settings::parse(read(config)), DEFAULT_CONFIG) << label;
    }
}

TEST(LoadConfigTest, NonObjectIsKeptAsBrokenWithoutAnErrorLine) {
    TempDir dir;
    const fs::path config = dir.write("config.json", "[1, 2]");
    const LogCapture log;
    EXPECT_EQ(load_config(config), DEFAULT_CONFIG);
    // The list is valid JSON, so there is no read error to report. The whole log is compared to
    // show that the warning stands alone.
    EXPECT_EQ(log.text(), "config_manager warning The unreadable file was kept as " +
                              config.string() + ".broken\n");
}

#ifndef _WIN32
// Permission bits: POSIX-only.
TEST(LoadConfigTest, UnreadablePermissionsCountAsBroken) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads files whatever their permissions";
    }
    TempDir dir;
    const fs::path config = dir.write("config.json", "{}");
    // The file can still be renamed to its .broken name, because that takes rights on the folder,
    // not on the file.
    fs::permissions(config, fs::perms::none);
    const LogCapture log;
    EXPECT_EQ(load_config(config), DEFAULT_CONFIG);
    EXPECT_EQ(log.count("The settings file could not be read (Permission denied)"), 1)
        << log.text();
    EXPECT_TRUE(fs::exists(dir.path() / "config.json.broken"));
}
#endif

}  // namespace
}  // namespace corvell

namespace corvell {
namespace {

// A parser that calls itself at each level could use up the stack on 100,000 brackets, so the
// depth is bounded and going past it is handled like any other unreadable file.
TEST(LoadConfigTest, NestingBeyondTheBoundIsUnreadable) {
    TempDir dir;
    const fs::path config =
        dir.write("config.json",
                  R"({"language": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    const LogCapture log;
    EXPECT_EQ(load_config(config), DEFAULT_CONFIG);
    EXPECT_EQ(log.count("nesting deeper than 64 levels). Using defaults."), 1) << log.text();
    EXPECT_TRUE(fs::exists(dir.path() / "config.json.broken"));

    // Real nesting keeps its text form.
    dir.write("config.json", R"({"language": [[["en"]]]})");
    // Three lists inside the object stay well under 64 levels, so the file loads and the list
    // becomes the text of "language".
    EXPECT_EQ(load_config(config)["language"], R"([[["en"]]])");
}

TEST(LoadConfigTest, BytesThatAreNotUtf8NeverReachTheLog) {
    TempDir dir;
    // 0xFF never occurs in UTF-8, and 0x01 is a control character. An error message that quoted
    // the text around the fault would carry both into the log.
    const fs::path config = dir.write("config.json", "{\"language\": \"\xFF\x01\"}");
    const LogCapture log;
    EXPECT_EQ(load_config(config), DEFAULT_CONFIG);
    EXPECT_EQ(log.count("The settings file could not be read ("), 1) << log.text();
    EXPECT_EQ(valid_utf8(log.text()), log.text());
    EXPECT_EQ(log.text().find('\x01'), std::string::npos);
}

#ifndef _WIN32
// Named pipes: POSIX-only.
TEST(LoadConfigTest, FileSwappedForAPipeNeverBlocks) {
    // Opening a named pipe for reading waits until someone opens it for writing. A look at the
    // file type before the open is not enough, since the swap can happen between the two.
    TempDir dir;
    const fs::path config = dir.path() / "config.json";
    EXPECT_TRUE(test::reads_never_block(
        config, R"({"volume": 40})", [&] { load_config(config); },
        std::chrono::milliseconds(1500)));
}
#endif

TEST(SaveConfigTest, TextThatIsNotUtf8IsSavedWithReplacements) {
    TempDir dir;
    const fs::path config = dir.path() / "config.json";
    Settings settings = DEFAULT_CONFIG;
    // In UTF-8, 0xE9 opens a three-byte character, and here the text ends after it. The JSON
    // library throws on such text by default when writing, so the save has to ask for replacement,
    // which gives U+FFFD.
    settings["music_folder"] = "/music/caf\xE9";  // Latin-1, from a hand-written file
    ASSERT_NO_THROW(save_config(settings, config));
    EXPECT_EQ(load_config(config)["music_folder"], "/music/caf\uFFFD");
}

#ifndef _WIN32
// A named pipe and a symbolic link: POSIX-only.
TEST(SaveConfigTest, LeftoverTemporaryFileIsReplacedNeverFollowed) {
    TempDir dir;
    const fs::path config = dir.path() / "config.json";
    const fs::path temporary = dir.path() / "config.json.tmp";
    Settings settings = DEFAULT_CONFIG;
    settings["volume"] = 30;

    // A named pipe: opening it for writing would wait for a reader for ever.
    ASSERT_EQ(mkfifo(temporary.c_str(), 0600), 0);
    // This save must also leave nothing under the temporary name, or creating the link below would
    // throw.
    ASSERT_NO_THROW(save_config(settings, config));
    EXPECT_EQ(load_config(config)["volume"], 30);

    // A symbolic link: the save must not write through it.
    const fs::path victim = dir.write("victim", "keep me");
    fs::create_symlink(victim, temporary);
    settings["volume"] = 20;
    ASSERT_NO_THROW(save_config(settings, config));
    EXPECT_EQ(load_config(config)["volume"], 20);
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    // symlink_status does not follow links, so this fails if the link itself was moved into the
    // place of the settings file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config)));
}
#endif

}  // namespace
}  // namespace corvell

// The save probe is killed or limited as a POSIX process.
#ifndef _WIN32
namespace corvell {
namespace {

using test::spawn;

// Waits for the process to end and collects it. An end by a signal gives -1, so it cannot be taken
// for an exit status.
int exit_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SaveConfigTest, KilledMidSaveLeavesAWholeSettingsFile) {
    TempDir dir;
    const fs::path config = dir.path() / "config.json";
    // A whole file exists before the first kill, so a round that ends before any save still finds
    // one; its volume is the default of 60.
    save_config(DEFAULT_CONFIG, config);
    // The fixed seed repeats the same delays on each run, though where in a save the kill falls
    // still varies.
    std::mt19937 random(20261215);
    std::set<int> volumes;
    for (int round = 0; round < 120; ++round) {
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        const pid_t pid = spawn({CORVELL_SAVE_PROBE, "loop", config.string()}, started[1]);
        // With this copy of the write end closed, a probe that dies before its mark gives an end
        // of file, and the read below returns 0 instead of waiting for ever.
        close(started[1]);
        char mark = 0;
        EXPECT_EQ(::read(started[0], &mark, 1), 1);  // it is about to save
        close(started[0]);
        // A delay of 0 to 19,999 microseconds spreads the kills over different moments of the
        // saves.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
        kill(pid, SIGKILL);
        // The result does not matter here. The wait makes sure the probe is gone before the file
        // is examined.
        exit_status(pid);

        std::string error;
        const auto text = read_text_file(config, error);
        ASSERT_TRUE(text) << "round " << round << ": " << error;
        Settings saved;
        ASSERT_NO_THROW(saved = parse_json<Settings>(*text)) << "round " << round;
        ASSERT_EQ(sanitize(saved), saved) << "round " << round;  // all nine keys, clean
        volumes.insert(saved["volume"].get<int>());
        // A kill between creating the temporary file and renaming it leaves that file behind. The
        // folder is kept for all rounds, so the next probe has to save over such a leftover.
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            ASSERT_TRUE(name == "config.json" || name == "config.json.tmp") << name;
        }
    }
    EXPECT_TRUE(volumes.contains(10) || volumes.contains(90));  // the saves did happen
    for (const int volume : volumes) {
        EXPECT_TRUE(volume == 60 || volume == 10 || volume == 90) << volume;
    }
}

TEST(SaveConfigTest, FullDiskLeavesTheOldFile) {
    TempDir dir;
    const fs::path config = dir.path() / "config.json";
    save_config(with("volume", 40), config);
    std::ifstream in(config, std::ios::binary);
    const std::string before(std::istreambuf_iterator<char>(in), {});
    // A probe ended by a signal would give -1 and fail here: it has to survive the failed write
    // and exit with 0.
    EXPECT_EQ(exit_status(spawn({CORVELL_SAVE_PROBE, "limited", config.string(), "1000"})), 0);
    std::ifstream after(config, std::ios::binary);
    // Bytes are compared, not parsed settings, so even a rewrite with the same meaning would fail.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), before);
}

}  // namespace
}  // namespace corvell
#endif

namespace corvell {
namespace {

TEST(SettingsWriterTest, NewestSettingsWinAndNeverGoBack) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows refuses to replace a file that another thread holds open (Access "
                    "denied): a save during a read fails there, and is not tried again yet";
#endif
    TempDir dir;
    const fs::path config = dir.path() / "config.json";
    std::atomic<bool> done{false};
    // Only the reader's thread touches this list until join returns; after that the test may read
    // it without a lock.
    std::vector<int> seen;  // the volumes on disk, as a reader saw them in turn
    std::thread reader([&] {
        while (!done) {
            std::string error;
            // No file exists until the first save lands, and the loop simply tries again. A
            // half-written file would make parse_json throw, and an exception that leaves a thread
            // ends the whole program, so this also checks that each file seen was whole.
            if (const auto text = read_text_file(config, error)) {
                seen.push_back(parse_json<Settings>(*text)["volume"].get<int>());
            }
        }
    });
    {
        SettingsWriter writer(config, [](const std::exception& e) { ADD_FAILURE() << e.what(); });
        // Saves may come faster than they are written, so not every volume need show up on disk.
        // What counts is the order of those that do.
        for (int volume = 0; volume <= 100; ++volume) {
            writer.save(with("volume", volume));
        }
        // Once flush returns, the newest settings must be on disk, as the load on the next line
        // checks.
        writer.flush();
        EXPECT_EQ(load_config(config)["volume"], 100);
        writer.save(with("volume", 7));
    }  // the writer's end writes what is pending
    done = true;
    reader.join();
    EXPECT_EQ(load_config(config)["volume"], 7);
    // The closing 7 is written after 100 and would break the ascending order: 3, 58, 100, 7
    // becomes 3, 58, 100. Repeated values are fine, as the reader may see one file several times.
    seen.erase(std::remove(seen.begin(), seen.end(), 7), seen.end());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));  // never older after newer
}

TEST(SettingsWriterTest, FailuresAreReportedFromTheWritersThread) {
    TempDir dir;
    // Declared before the writer and so destroyed after it, because the writer's callback refers
    // to this list.
    std::vector<std::string> failures;
    SettingsWriter writer(dir.path() / "no folder" / "config.json",
                          [&](const std::exception& e) { failures.push_back(e.what()); });
    writer.save(DEFAULT_CONFIG);
    writer.flush();
    // The list is read only after flush, when the attempt is over. One save gives one report.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("could not create the temporary file"), std::string::npos);
}

}  // namespace
}  // namespace corvell
