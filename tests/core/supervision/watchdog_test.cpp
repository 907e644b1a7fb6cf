#include "watchdog.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "environment.h"
#include "player_link.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace corvell::watchdog {
namespace {

using namespace std::chrono_literals;

// Every byte a file name may hold survives the one-line protocol, and nothing else is touched.
TEST(WatchdogProtocolTest, PathsSurviveTheOneLineEncoding) {
    const std::vector<std::string> paths = {"/music/plain.mp3",
                                            "/music/a line\nbreak.wav",
                                            "/music/100% tone.ogg",
                                            "/music/%0A literal",
                                            "C:\\Musik\\\xC3\xA9t\xC3\xA9.flac",
                                            std::string("/x\x01\x7F\r\t", 6)};
    for (const auto& path : paths) {
        const std::string line = encode(path);
        EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
        EXPECT_EQ(decode(line), path);
    }
    EXPECT_EQ(encode("/music/plain.mp3"), "/music/plain.mp3");
    EXPECT_EQ(decode("%"), "%");  // a cut escape stays as it is
    EXPECT_EQ(decode("50%4"), "50%4");
    EXPECT_EQ(decode("%zz"), "%zz");
}

TEST(WatchdogProtocolTest, NotesGoRoundAndStayBounded) {
    RestartNotes notes;
    notes.restarted = true;
    notes.bad = {"/music/one\n.wav", "/music/two.mp3"};
    notes.track = "/music/three\n.ogg";
    notes.listening = Listening::paused;
    notes.place = 61.25;
    const RestartNotes back = parse_notes(format_notes(notes));
    EXPECT_TRUE(back.restarted);
    EXPECT_EQ(back.bad, notes.bad);
    EXPECT_EQ(back.track, notes.track);
    EXPECT_EQ(back.listening, Listening::paused);
    EXPECT_DOUBLE_EQ(back.place, 61.25);

    EXPECT_FALSE(parse_notes("").restarted);
    const RestartNotes junk = parse_notes(
        "junk\nbad\nlistening dancing\nplace -5\nplace 1e9\nplace 99999999999999999999\n");
    EXPECT_TRUE(junk.bad.empty());
    EXPECT_EQ(junk.listening, Listening::unknown);
    EXPECT_EQ(junk.place, 0.0);
    std::string many = "restarted\n";
    for (int n = 0; n < 1000; ++n) {
        many += "bad /music/" + std::to_string(n) + ".wav\n";
    }
    EXPECT_EQ(parse_notes(many).bad.size(), 64u);
}

// The player's link, connected once for the whole suite as a watchdog's player is: the stream
// and a record made here stand for the watchdog's.
class PlayerLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto [ours, theirs] = Channel::make_pair();
        watchdog_end = new Channel(std::move(ours));
        record = new Record(Record::create());
        setenv(LINK_VARIABLE, std::to_string(::dup(static_cast<int>(theirs.native()))).c_str(), 1);
        setenv(RECORD_VARIABLE, std::to_string(::dup(static_cast<int>(record->native()))).c_str(),
               1);
        connect();
    }

    // Everything the stream holds now, as lines.
    static std::vector<std::string> lines_waiting() {
        std::vector<std::string> lines;
        watchdog_end->read_available([&](std::string_view bytes) {
            reader.take(bytes, [&](std::string_view line) { lines.emplace_back(line); });
        });
        return lines;
    }

    static inline Channel* watchdog_end = nullptr;
    static inline LineReader reader{MAX_LINE};
    static inline Record* record = nullptr;
};

// A watchdog that stops reading (Ctrl-Z on it alone) fills the stream: the player drops beats
// instead of waiting, and what reaches the watchdog is still whole lines.
TEST_F(PlayerLinkTest, AWatchdogThatStopsReadingNeverHoldsThePlayer) {
    lines_waiting();
    std::atomic<bool> done{false};
    std::thread ui([&] {
        for (int n = 0; n < 200'000; ++n) {
            beat();
        }
        running();
        done = true;
    });
    ASSERT_TRUE(test::wait_for([&] { return done.load(); }, 20s)) << "a beat waited";
    ui.join();
    const auto lines = lines_waiting();
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), 200'000u) << "the stream took everything: it never filled";
    for (const std::string& line : lines) {
        ASSERT_TRUE(line == "beat" || line == "running") << line;
    }
    closing();  // once the watchdog reads again, what waited arrives, then the new line
    const auto after = lines_waiting();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "closing");
    for (const std::string& line : after) {
        ASSERT_TRUE(line == "beat" || line == "running" || line == "closing") << line;
    }
}

// The record follows the readers from any thread; the watchdog's look at it tells one long
// decoder call from many short ones, and waiting for storage from decoding.
TEST_F(PlayerLinkTest, TheRecordTellsOneLongDecoderCallFromManyShortOnes) {
    const RecordPage& page = *record->page();
    const std::string path = "/music/%ab\n\xC3\xA9 two.wav";
    std::thread audio([&] {
        for (int n = 0; n < 10'000; ++n) {
            decoding(Reader::audio, path);
            waiting(Reader::audio, true);
            waiting(Reader::audio, false);
            decoded(Reader::audio);
        }
        sounding(true);
        finished();
    });
    std::thread loader([] {
        for (int n = 0; n < 10'000; ++n) {
            decoding(Reader::engine, "/music/" + std::to_string(n % 7) + ".mp3");
            decoded(Reader::engine);
        }
    });
    audio.join();
    loader.join();
    EXPECT_EQ(page.readers[1].file.get(), path);
    EXPECT_EQ(page.readers[0].file.get(), "/music/3.mp3");  // 9999 % 7

    using Clock = Heard::Clock;
    Heard heard;
    const auto start = Clock::now();
    heard.look(page, start);
    EXPECT_TRUE(heard.finished());
    EXPECT_EQ(heard.played_until(start), Clock::duration{});
    decoding(Reader::audio, path);
    constexpr std::uint64_t MB = 1 << 20;
    heard.look(page, start + 1s, {1000ms, 100 * MB, false});
    heard.look(page, start + 7s, {6500ms, 400 * MB, false});
    EXPECT_EQ(heard.in_one_call(Reader::audio, start + 7s), 6s);
    EXPECT_EQ(heard.cpu_in_one_call(Reader::audio), 5500ms);
    EXPECT_EQ(heard.memory_in_one_call(Reader::audio), 300 * MB);
    EXPECT_EQ(heard.in_one_call(Reader::engine, start + 7s), Clock::duration{});
    EXPECT_EQ(heard.played_until(start + 7s), 7s);
    // A new call restarts the count, even when the watchdog never saw the reader idle.
    decoded(Reader::audio);
    decoding(Reader::audio, path);
    waiting(Reader::audio, true);
    heard.look(page, start + 8s);
    EXPECT_EQ(heard.in_one_call(Reader::audio, start + 9s), 1s);
    EXPECT_EQ(static_cast<Activity>(page.readers[1].activity.load()), Activity::waiting);
    waiting(Reader::audio, false);
    decoded(Reader::audio);
    sounding(false);
    heard.look(page, start + 10s);
    EXPECT_EQ(heard.in_one_call(Reader::audio, start + 10s), Clock::duration{});
    EXPECT_EQ(heard.played_until(start + 20s), 10s);

    // Where the music stands, kept for a restart.
    listening(Listening::paused, "/music/a.ogg", 12.5);
    EXPECT_EQ(static_cast<Listening>(page.listening.load()), Listening::paused);
    EXPECT_EQ(page.track.get(), "/music/a.ogg");
    EXPECT_EQ(page.place_ms.load(), 12'500);
    listening(Listening::stopped, std::string(RECORD_PATH_ROOM + 1, 'x'), -1.0);
    EXPECT_EQ(page.track.get(), "") << "a path too long is kept as none, not cut";
    EXPECT_EQ(page.place_ms.load(), 0);
}

// Real processes: a watchdog whose players fail in turn inside and outside decoder calls. A file
// is banned only when a decoder call on it crashed (its stack overflow included), spun for long
// or took the memory the kernel killed it for; a kill from outside, a player that waits and one
// stopped from outside ban nothing, and the pause comes back where it was.
TEST(WatchdogTest, BlamesAFileOnlyOnEvidence) {
    test::TempDir dir;
    const auto log_file = dir.path() / "watchdog.log";
    Environment env = own_environment();
    env["CORVELL_PROBE_LOG"] = log_file.string();
    Process watchdog = start_detached(CORVELL_WATCHDOG_PROBE, env);
    ASSERT_TRUE(test::wait_for([&] { return watchdog.end().has_value(); }, 100s));
    const std::string log = test::read_file(log_file);
    EXPECT_TRUE(watchdog.end()->normal) << watchdog.end()->cause << "\n" << log;
    for (const char* line :
         {"stopped unexpectedly (SIGSEGV) while opening /music/crashes \xC3\xA9.wav; started "
          "again without it.",
          "stopped unexpectedly (SIGSEGV); started again. No file was to blame: another process "
          "sent the signal.",
          "was ended: a decoder call ran for 10 s while playing /music/spins.mp3; started again "
          "without it.",
          "stopped responding for 10 s; started again. No file was to blame: no decoder call was "
          "busy for long.",
          "stopped unexpectedly (SIGSEGV) while opening /music/overflows.wav; started again "
          "without it.",
          "stopped unexpectedly (SIGKILL) while playing /music/takes-all-memory.mp3; started "
          "again without it.",
          "stopped responding for 10 s; started again. No file was to blame: it was stopped from "
          "outside."}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

}  // namespace
}  // namespace corvell::watchdog
