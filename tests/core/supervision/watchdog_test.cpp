#include "watchdog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvell::watchdog {
namespace {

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

}  // namespace
}  // namespace corvell::watchdog
