/*
 * Checks the program's logging by reading back real files in a temporary folder. Some tests hand
 * records straight to a RotatingFileSink, to control sizes, times and bytes exactly; others go
 * through setup_logging and get_logger, which share one list of sinks across the whole process.
 * The fixture empties that list after each of its tests, so a logger used later does not write to
 * an earlier test's file. Many tests read the log while its sink still exists, so a record has to
 * be in the file by the time the log call returns.
 */
#include "logging.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "environment.h"
#include "temp_dir.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A file that cannot be opened reads as an empty string, just like an empty file. Binary mode
// keeps line breaks and invalid bytes as they were written.
std::string read(const fs::path& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// Appends to the file name itself, where the / operator would start a new path component:
// "media_player.log" becomes "media_player.log.1".
fs::path with_suffix(fs::path path, const char* suffix) {
    return path += suffix;
}

// A record as the loggers hand it to their sinks.
spdlog::details::log_msg record(std::string_view payload,
                                spdlog::level::level_enum level = spdlog::level::info,
                                std::string_view channel = "main") {
    // The message only views the payload and channel, so their text must outlive the sink's log
    // call. A temporary string built within that same call expression does.
    return spdlog::details::log_msg(channel, level, payload);
}

class LoggingTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the shared sinks are let go while the folder still
    // exists.
    ~LoggingTest() override { log_sinks()->set_sinks({}); }
    TempDir dir;
    // Must stay declared below dir, which it reads while being initialised.
    const fs::path log_path = dir.path() / "media_player.log";
};

TEST_F(LoggingTest, FileLinesCarryLocalTimeLevelAndChannel) {
    // POSIX counts offsets westwards, so the minus sign means ahead of UTC: 03:30:01.250 plus 5:30
    // gives the expected 09:00:01,250.
    setenv("TZ", "XYZ-05:30", 1);  // 5 h 30 ahead of UTC, whatever the machine says
    tzset();
    // 2026-09-09 03:30:01.250 UTC
    const auto when =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1788924601250));
    RotatingFileSink sink(log_path);
    auto msg = record("Corvell Media Player 1.0.1 starting.");
    msg.time = when;
    sink.log(msg);
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(read(log_path),
              "2026-09-09 09:00:01,250 INFO    main: Corvell Media Player 1.0.1 starting.\n");
}

TEST_F(LoggingTest, EveryChannelWritesAtInfoAndAbove) {
    setup_logging(log_path, false);
    get_logger("playlist")->debug("dropped");
    get_logger("playlist")->info("Caf\u00E9 \u00B7 CC0");
    get_logger("player_engine")->warn("could not play {}: {}", "a.mp3", "broken");
    get_logger("main")->error("[ERROR] failed");
    const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO   |WARNING|ERROR  ) [a-z_]+: .+)");
    std::istringstream lines(read(log_path));
    std::vector<std::string> tails;
    for (std::string text; std::getline(lines, text);) {
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        // Cuts off the 23 characters of date and time and the space after them. A line shorter
        // than 24 characters makes substr throw, which fails the test.
        tails.push_back(text.substr(24));
    }
    // Comparing the whole list also proves that the debug record was dropped.
    EXPECT_EQ(tails,
              (std::vector<std::string>{"INFO    playlist: Caf\u00E9 \u00B7 CC0",
                                        "WARNING player_engine: could not play a.mp3: broken",
                                        "ERROR   main: [ERROR] failed"}));
}

// The 100 new bytes would bring the file to 1,048,600, past 1,048,576, so each file moves up one
// number first. The old content is there before the sink is made, so the sink has to count bytes
// it did not write.
TEST_F(LoggingTest, RotatesBeforeARecordWouldReachOneMebibyte) {
    dir.write("media_player.log", std::string(1'048'500, 'x'));
    dir.write("media_player.log.1", "older");
    RotatingFileSink sink(log_path);
    // A 100-byte line: time (24), level (8), "main: " (6), the text and a line break.
    sink.log(record(std::string(100 - 24 - 8 - 6 - 1, 'r')));
    EXPECT_EQ(fs::file_size(log_path), 100u);  // the record alone, in a fresh file
    EXPECT_EQ(fs::file_size(with_suffix(log_path, ".1")), 1'048'500u);
    EXPECT_EQ(read(with_suffix(log_path, ".2")), "older");
}

TEST_F(LoggingTest, AppendsWhileBelowTheLimit) {
    dir.write("media_player.log", std::string(1'000'000, 'x'));
    RotatingFileSink sink(log_path);
    // This line takes 44 bytes, so the file ends at 1,000,044, still below the limit.
    sink.log(record("short"));
    EXPECT_GT(fs::file_size(log_path), 1'000'000u);
    EXPECT_FALSE(fs::exists(with_suffix(log_path, ".1")));
}

// Each line is 600,039 bytes, so no two fit in one file and each record after the first rotates.
// At "d", the file with "a" drops out, "b" moves to .2 and "c" to .1.
TEST_F(LoggingTest, KeepsAtMostTwoBackups) {
    RotatingFileSink sink(log_path);
    for (char mark : {'a', 'b', 'c', 'd'}) {
        sink.log(record(std::string(600'000, mark)));  // every second record rotates
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"media_player.log", "media_player.log.1",
                                               "media_player.log.2"}));
    // The letters b, c and d do not occur in the time, level or channel, so finding one proves
    // which record the file holds.
    EXPECT_NE(read(log_path).find('d'), std::string::npos);
    EXPECT_NE(read(with_suffix(log_path, ".1")).find('c'), std::string::npos);
    EXPECT_NE(read(with_suffix(log_path, ".2")).find('b'), std::string::npos);
}

TEST_F(LoggingTest, DevelopmentRunAlsoWritesLevelAndMessageToTheConsole) {
    testing::internal::CaptureStderr();
    setup_logging(log_path, true);
    get_logger("main")->warn("The update URL must use https.");
    log_sinks()->set_sinks({});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING The update URL must use https.\n");
    EXPECT_NE(read(log_path).find(" WARNING main: The update URL must use https.\n"),
              std::string::npos);
}

TEST_F(LoggingTest, UnopenableFileNeverStopsTheProgram) {
    const fs::path later = dir.path() / "not yet" / "media_player.log";
    EXPECT_NO_THROW(setup_logging(later, false));
    EXPECT_NO_THROW(get_logger("main")->info("lost"));
    // Only the folder is added; setup is not repeated, so the sink itself has to try opening the
    // file again at a later record.
    fs::create_directory(later.parent_path());
    get_logger("main")->info("kept");
    const std::string text = read(later);
    EXPECT_EQ(text.find("lost"), std::string::npos);
    EXPECT_NE(text.find("main: kept"), std::string::npos);
}

TEST_F(LoggingTest, FailedRotationKeepsTheBackupsAndBoundsTheLiveFile) {
    dir.write("media_player.log.2", "second backup");
    // A folder under ".1" cannot replace the file ".2": the rotation cannot go through whole.
    fs::create_directories(with_suffix(log_path, ".1") / "held");
    RotatingFileSink sink(log_path);
    const std::string text(1000, 'r');
    // Each line is 1039 bytes, 3,117,000 in all, so rotation falls due long before the loop ends.
    for (int i = 0; i < 3000; ++i) {  // about 3 MB
        sink.log(record(text));
    }
    EXPECT_EQ(read(with_suffix(log_path, ".2")), "second backup");
    EXPECT_TRUE(fs::exists(with_suffix(log_path, ".1") / "held"));
    EXPECT_LE(fs::file_size(log_path), RotatingFileSink::HARD_LIMIT);

    // Once the way is free, a later record rotates.
    fs::remove_all(with_suffix(log_path, ".1"));
    // After a failed rotation the sink may wait before trying again, but no longer than this many
    // records.
    for (int i = 0; i < RotatingFileSink::RETRY_RECORDS; ++i) {
        sink.log(record(text));
    }
    EXPECT_LT(fs::file_size(log_path), RotatingFileSink::MAX_BYTES);
    EXPECT_GE(fs::file_size(with_suffix(log_path, ".1")), RotatingFileSink::MAX_BYTES);
    // With .1 removed there was nothing to move up, so the rotation leaves .2 as it was.
    EXPECT_EQ(read(with_suffix(log_path, ".2")), "second backup");
}

TEST_F(LoggingTest, NamedPipeInPlaceOfTheLogIsLeftAlone) {
    // Opening a pipe without a reader for writing would wait for ever.
    ASSERT_EQ(mkfifo(log_path.c_str(), 0600), 0);
    EXPECT_NO_THROW(setup_logging(log_path, false));
    EXPECT_NO_THROW(get_logger("main")->info("goes nowhere"));
    // Still a pipe, so it was neither renamed nor replaced by a regular file.
    EXPECT_TRUE(fs::is_fifo(log_path));
}

TEST_F(LoggingTest, EveryLineIsUtf8AndOneRecord) {
    RotatingFileSink sink(log_path);
    sink.log(record("bad byte \xFF here"));
    // The sink repairs bad bytes itself, but here the caller escapes the line break through
    // loggable, so the forged entry stays inside its own record.
    sink.log(record("Update " + loggable("9.9\n2026-01-01 00:00:00,000 ERROR   main: forged") +
                    " exists"));
    const std::string text = read(log_path);
    EXPECT_NE(text.find("bad byte \uFFFD here\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Update 9.9\\n2026-01-01 00:00:00,000 ERROR   main: forged exists\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(LoggableTest, EscapesControlsReplacesBadBytesAndCuts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text", "plain text"},
        {"caf\u00E9 \u266B", "caf\u00E9 \u266B"},
        {"a\nb\rc\td\x1B[31m\x7F", "a\\nb\\rc\\td\\x1b[31m\\x7f"},
        {"\xC3\x28 \xED\xA0\x80 \xF4\x90\x80\x80",
         "\uFFFD( \uFFFD\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD"},
        {std::string(250, 'v'), std::string(200, 'v') + "\u2026"},
        {std::string(200, 'v'), std::string(200, 'v')},
        {"\u00E9\u00E9\u00E9", "\u00E9\u00E9\u2026"},  // cut by characters, not bytes
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Only the last case uses the limit of 2, so new cases belong before it. Its three
        // two-byte characters keep two, four bytes, and the ellipsis comes on top of the limit.
        const std::size_t limit = i + 1 == cases.size() ? 2 : 200;
        EXPECT_EQ(loggable(cases[i].first, limit), cases[i].second) << i;
    }
}

TEST_F(LoggingTest, RecordsFromManyThreadsStayWhole) {
    setup_logging(log_path, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                // A line is at most 262 bytes, so 2000 of them stay near 524,000 and no rotation
                // moves records out of the file counted below.
                get_logger("updater")->info("thread {} record {} {}", t, i, std::string(200, '.'));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::istringstream lines(read(log_path));
    int count = 0;
    for (std::string text; std::getline(lines, text); ++count) {
        EXPECT_TRUE(text.ends_with(std::string(200, '.'))) << text;
    }
    EXPECT_EQ(count, 2000);
}

TEST(DescribeFailureTest, ListsTheChainOfCauses) {
    try {
        try {
            try {
                throw std::runtime_error("Permission denied");
            } catch (...) {
                // throw_with_nested attaches the exception being handled, so it has to be called
                // inside the catch block to build the chain.
                std::throw_with_nested(std::runtime_error("could not write the download"));
            }
        } catch (...) {
            std::throw_with_nested(std::runtime_error("update failed"));
        }
    } catch (const std::exception& failure) {
        EXPECT_EQ(describe_failure(failure),
                  "update failed\nCaused by: could not write the download\n"
                  "Caused by: Permission denied");
    }
    EXPECT_EQ(describe_failure(std::runtime_error("alone")), "alone");
}

}  // namespace
}  // namespace corvell
