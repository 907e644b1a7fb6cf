#include "folder_reader.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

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
                    const std::lock_guard guard(lock_);
                    found_.push_back(std::move(found));
                    changed_.notify_all();
                },
                {},
                [this](FolderReader::Checked checked) {
                    const std::lock_guard guard(lock_);
                    for (auto& mark : checked.missing) {
                        missing_.push_back(std::move(mark));
                    }
                    checks_over_ += checked.last ? 1 : 0;
                    ++checked_;
                    changed_.notify_all();
                }};
    }

    // Waits until `done` holds of what was heard; false after 10 s.
    template <typename Done>
    bool wait(Done done) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 10s, [&] { return done(*this); });
    }

    std::vector<FolderReader::Found> found_;
    std::vector<std::pair<std::size_t, std::string>> missing_;
    int checks_over_ = 0;
    int checked_ = 0;

private:
    std::mutex lock_;
    std::condition_variable changed_;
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
    ASSERT_TRUE(heard.wait([](const Heard& h) { return h.checks_over_ == 1; }));
    ASSERT_EQ(heard.found_.size(), 1u);
    const FolderReader::Found& found = heard.found_[0];
    EXPECT_EQ(found.ticket, ticket);
    EXPECT_TRUE(found.folder_there);
    EXPECT_EQ(found.unchecked, 4u);
    ASSERT_EQ(found.items.size(), 4u);
    for (const Item& item : found.items) {
        EXPECT_FALSE(item.missing) << item.path;
    }
    EXPECT_EQ(heard.missing_, (std::vector<std::pair<std::size_t, std::string>>{
                                  {1, found.items[1].path}, {3, found.items[3].path}}));

    // A scanned folder's files come from its listing: nothing is left to look for.
    fs::remove(dir.path() / "playlist.json");
    reader.read(dir.path());
    ASSERT_TRUE(heard.wait([](const Heard& h) { return h.found_.size() == 2; }));
    EXPECT_EQ(heard.found_[1].items.size(), 1u);
    EXPECT_EQ(heard.found_[1].unchecked, 0u);
    EXPECT_EQ(heard.checks_over_, 1);
}

}  // namespace
}  // namespace corvell
