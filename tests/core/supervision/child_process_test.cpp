#include "child_process.h"

#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "environment.h"
#include "wait_for.h"

namespace corvell {
namespace {

using namespace std::chrono_literals;

Process start_probe(const std::string& what, Channel report = {}) {
    Environment env = own_environment();
    env["CORVELL_PROBE_DO"] = what;
    return start_detached(CORVELL_CHILD_PROBE, env, std::move(report), "CORVELL_PROBE_REPORT");
}

// How a child ended, told apart for the log and for the watchdog's rules.
TEST(ChildProcessTest, EndsAreToldApart) {
    struct Case {
        const char* what;
        bool normal;
        bool by_signal;
        const char* cause;
    };
    for (const Case& expected :
         {Case{"exit0", true, false, "exit status 0"}, Case{"exit3", false, false, "exit status 3"},
          Case{"abort", false, true, "SIGABRT"}}) {
        Process child = start_probe(expected.what);
        ASSERT_TRUE(test::wait_for([&] { return child.end().has_value(); }, 20s));
        EXPECT_EQ(child.end()->normal, expected.normal) << expected.what;
        EXPECT_EQ(child.end()->by_signal, expected.by_signal) << expected.what;
        EXPECT_EQ(child.end()->cause, expected.cause);
    }
    Process hung = start_probe("hang");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(hung.end().has_value());
    hung.kill();
    ASSERT_TRUE(hung.end().has_value());
    EXPECT_EQ(hung.end()->cause, "SIGKILL");
}

// What a child writes on the stream it was handed arrives whole, and the stream reads as
// closed once the child is gone.
TEST(ChildProcessTest, ChildReportsOnItsStreamUntilItEnds) {
    auto [ours, theirs] = Channel::make_pair();
    Process child = start_probe("report", std::move(theirs));
    std::string heard;
    ASSERT_TRUE(test::wait_for(
        [&] {
            child.wait_for_news(ours, 100ms);
            return !ours.read_available([&](std::string_view bytes) { heard += bytes; });
        },
        20s));
    EXPECT_EQ(heard, "player 42\nrunning\n");
    ASSERT_TRUE(test::wait_for([&] { return child.end().has_value(); }, 20s));
    EXPECT_TRUE(child.end()->normal);
}

// A stream named in the environment is taken only when the variable names an open descriptor
// and nothing else, and the variable is gone afterwards either way.
TEST(ChildProcessTest, InheritedStreamNeedsAnOpenDescriptor) {
    auto [ours, theirs] = Channel::make_pair();
    const std::string copy = std::to_string(::dup(static_cast<int>(theirs.native())));
    for (const std::string& text :
         {std::string(), copy + "abc", " " + copy, std::string("-1"), std::string("99999")}) {
        setenv("CORVELL_TEST_STREAM", text.c_str(), 1);
        EXPECT_FALSE(Channel::inherited("CORVELL_TEST_STREAM").is_open()) << text;
        EXPECT_EQ(std::getenv("CORVELL_TEST_STREAM"), nullptr);
    }
    setenv("CORVELL_TEST_STREAM", copy.c_str(), 1);
    Channel taken = Channel::inherited("CORVELL_TEST_STREAM");
    ASSERT_TRUE(taken.is_open());
    EXPECT_TRUE(taken.write_all("y\n"));
    std::string heard;
    EXPECT_TRUE(ours.read_available([&](std::string_view bytes) { heard += bytes; }));
    EXPECT_EQ(heard, "y\n");
}

}  // namespace
}  // namespace corvell
