#include "folder_reader.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_dir.h"
#include "wait_for.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::TempDir;

// What the reader told, gathered from its thread.
class Heard {
public:
    FolderReader::Listener listener() {
        return {[this](FolderReader::Found found) {
                    const std::lock_guard guard(_lock);
                    _found.push_back(std::move(found));
                    _changed.notify_all();
                },
                {},
                [this](FolderReader::Checked checked) {
                    const std::lock_guard guard(_lock);
                    for (auto& mark : checked.missing) {
                        _missing.push_back(std::move(mark));
                    }
                    _checks_over += checked.last() ? 1 : 0;
                    _changed.notify_all();
                }};
    }

    // Waits until `done` holds of what was heard; false after 10 s.
    template <typename Done>
    bool wait(Done done) {
        std::unique_lock guard(_lock);
        return _changed.wait_for(guard, 10s, [&] { return done(*this); });
    }

    std::vector<FolderReader::Found> _found;
    std::vector<std::pair<std::size_t, std::string>> _missing;
    int _checks_over = 0;

private:
    std::mutex _lock;
    std::condition_variable _changed;
};

// The list comes first, whole and unmarked; the files its playlist.json names are looked for
// afterwards, and the missing ones told by position and path.
TEST(FolderReaderTest, TheListComesBeforeItsFilesAreLookedFor) {
    TempDir dir;
    dir.write("here.wav");
    dir.write("playlist.json", json{{"tracks", json::array({{{"file", "here.wav"}},
                                                            {{"file", "gone.wav"}},
                                                            {{"file", "here.wav"}},
                                                            {{"file", "sub/gone.wav"}}})}}
                                   .dump());
    Heard heard;
    FolderReader reader(heard.listener());
    const auto ticket = reader.read(dir.path());
    ASSERT_TRUE(heard.wait([](const Heard& h) { return h._checks_over == 1; }));
    ASSERT_EQ(heard._found.size(), 1u);
    const FolderReader::Found& found = heard._found[0];
    EXPECT_EQ(found.ticket, ticket);
    EXPECT_TRUE(found.folder_there);
    EXPECT_EQ(found.unchecked, 4u);
    ASSERT_EQ(found.items.size(), 4u);
    for (const Item& item : found.items) {
        EXPECT_FALSE(item.missing) << item.path;
    }
    EXPECT_EQ(heard._missing, (std::vector<std::pair<std::size_t, std::string>>{
                                  {1, found.items[1].path}, {3, found.items[3].path}}));

    // A scanned folder's files come from its listing: nothing is left to look for.
    fs::remove(dir.path() / "playlist.json");
    reader.read(dir.path());
    ASSERT_TRUE(heard.wait([](const Heard& h) { return h._found.size() == 2; }));
    EXPECT_EQ(heard._found[1].items.size(), 1u);
    EXPECT_EQ(heard._found[1].unchecked, 0u);
    EXPECT_EQ(heard._checks_over, 1);
}

// Requests that replace each other while the files of a long playlist.json are looked for, and a
// reader destroyed in the middle: once a request is made, nothing is told of the ones before.
TEST(FolderReaderTest, NothingIsToldOfARequestOnceAnotherWasMade) {
    TempDir dir;
    json tracks = json::array();
    for (int n = 0; n < 2'000; ++n) {
        tracks.push_back({{"file", "gone" + std::to_string(n) + ".wav"}});
    }
    dir.write("playlist.json", json{{"tracks", tracks}}.dump());
    std::mutex lock;
    std::uint64_t newest = 0;
    int stale = 0;
    const auto heard = [&](std::uint64_t ticket) {
        const std::lock_guard guard(lock);
        stale += ticket < newest ? 1 : 0;
    };
    for (int round = 0; round < 50; ++round) {
        FolderReader reader({[&](FolderReader::Found found) { heard(found.ticket); },
                             [&](std::uint64_t ticket, std::size_t, std::size_t) { heard(ticket); },
                             [&](FolderReader::Checked checked) { heard(checked.ticket); }});
        for (int request = 0; request < 4; ++request) {
            const std::uint64_t ticket = reader.read(dir.path());
            {
                const std::lock_guard guard(lock);
                newest = ticket;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        }
        reader.cancel();
        {
            const std::lock_guard guard(lock);
            newest = std::numeric_limits<std::uint64_t>::max();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
        {
            const std::lock_guard guard(lock);
            newest = 0;
        }
    }
    EXPECT_EQ(stale, 0);
}

// The states a music folder is found in, each read and then given music: what the first
// answer tells, and that a folder without music is watched until its music comes.
enum class Start { missing, empty, unreadable, without_music, with_music };

struct FolderCase {
    const char* name;
    Start start;
    bool folder_there;   // the first answer
    std::size_t tracks;  // ... and its list
};

std::ostream& operator<<(std::ostream& out, const FolderCase& c) {
    return out << c.name;
}

const FolderCase FOLDER_CASES[] = {
    {"Missing", Start::missing, false, 0},      {"Empty", Start::empty, true, 0},
    {"Unreadable", Start::unreadable, true, 0}, {"WithoutMusic", Start::without_music, true, 0},
    {"WithMusic", Start::with_music, true, 1},
};

class FolderStateTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderStateTest, IsToldAndWatchedUntilItHasMusic) {
    const FolderCase& c = GetParam();
    if (c.start == Start::unreadable && geteuid() == 0) {
        GTEST_SKIP() << "root reads folders whatever their permissions";
    }
    TempDir dir;
    const fs::path folder = dir.path() / "music";
    if (c.start != Start::missing) {
        fs::create_directory(folder);
    }
    if (c.start == Start::without_music) {
        dir.write("music/notes.txt", "not music");
    }
    if (c.start == Start::with_music) {
        dir.write("music/a.wav");
    }
    if (c.start == Start::unreadable) {
        fs::permissions(folder, fs::perms::none);
    }
    Heard heard;
    FolderReader reader(heard.listener(), 20ms);
    const auto ticket = reader.read(folder);
    ASSERT_TRUE(heard.wait([](const Heard& h) { return !h._found.empty(); }));
    EXPECT_EQ(heard._found[0].ticket, ticket);
    EXPECT_EQ(heard._found[0].folder_there, c.folder_there);
    EXPECT_EQ(heard._found[0].items.size(), c.tracks);
    if (c.tracks > 0) {
        return;  // a folder with music is not watched
    }

    // Its music comes: a stick plugged in, a share mounted, a file copied in.
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    dir.write("music/a.wav");
    ASSERT_TRUE(heard.wait([](const Heard& h) { return h._found.size() == 2; }));
    EXPECT_EQ(heard._found[1].ticket, ticket);
    EXPECT_TRUE(heard._found[1].folder_there);
    EXPECT_EQ(heard._found[1].items.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryState, FolderStateTest, ::testing::ValuesIn(FOLDER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvell
