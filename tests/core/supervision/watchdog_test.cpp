#include "watchdog.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "player_link.h"
#include "test_support.h"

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
    notes.resume_after = "/music/two.mp3";
    const RestartNotes back = parse_notes(format_notes(notes));
    EXPECT_TRUE(back.restarted);
    EXPECT_EQ(back.bad, notes.bad);
    EXPECT_EQ(back.resume_after, notes.resume_after);

    EXPECT_FALSE(parse_notes("").restarted);
    EXPECT_TRUE(parse_notes("junk\nbad\nafter\n").bad.empty());
    std::string many = "restarted\n";
    for (int n = 0; n < 1000; ++n) {
        many += "bad /music/" + std::to_string(n) + ".wav\n";
    }
    EXPECT_EQ(parse_notes(many).bad.size(), 64u);
}

// The audio thread reports what sounds while the UI thread beats: every line reaches the
// watchdog whole, and the watchdog's reading of them follows.
TEST(PlayerLinkTest, LinesFromTwoThreadsArriveWhole) {
    auto [ours, theirs] = Channel::make_pair();
    setenv(LINK_VARIABLE, std::to_string(::dup(static_cast<int>(theirs.native()))).c_str(), 1);
    connect();  // the link keeps that copy of our stream's far end for the rest of the run
    const std::string path = "/music/%ab\n\xC3\xA9 two.wav";
    constexpr int EACH = 3000;
    std::thread audio([&] {
        for (int n = 0; n < EACH; ++n) {
            sounding(path);
            finished();
        }
    });
    std::thread ui([] {
        for (int n = 0; n < EACH; ++n) {
            beat();
        }
    });
    LineReader lines(MAX_LINE);
    Heard heard;
    int beats = 0;
    int sounds = 0;
    int others = 0;
    const auto count = [&](std::string_view bytes) {
        heard.take(bytes);
        lines.take(bytes, [&](std::string_view line) {
            beats += line == "beat";
            sounds += line == "sounding " + encode(path);
            others += line != "beat" && line != "finished" && !line.starts_with("sounding ");
        });
    };
    ASSERT_TRUE(test::wait_for(
        [&] {
            ours.read_available(count);
            return beats == EACH + 1 && sounds == EACH;  // connect beats once
        },
        20s));
    audio.join();
    ui.join();
    ours.read_available(count);
    EXPECT_EQ(beats, EACH + 1);
    EXPECT_EQ(sounds, EACH);
    EXPECT_EQ(others, 0);
    EXPECT_EQ(heard.sounding(), path);
    EXPECT_TRUE(heard.finished());
}

}  // namespace
}  // namespace corvell::watchdog
