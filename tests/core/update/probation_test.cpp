// What a start of the packaged program does with an update that is under way: one table of the
// file it runs from, the update's phase, what the program's name and the files beside it hold,
// and what the start keeps, removes, starts, and whether it ends there. Each row runs the swap
// probe, a packaged program, from a folder of its own.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "environment.h"
#include "failed_updates.h"
#include "processes.h"
#include "sha256.h"
#include "single_instance.h"
#include "temp_dir.h"
#include "update_state.h"
#include "wait_for.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using Phase = UpdateState::Phase;

// What a file holds: the probe with a tail that makes it the new version, the old one, or a
// version the update does not know.
enum class Holds { nothing, new_version, old_version, stranger };

struct Row {
    const char* name;
    const char* runs_from;  // the suffix of the file the start runs from ("" is the name)
    Phase phase;
    Holds name_holds, new_holds, old_holds;
    bool another_copy_runs;
    // What the start leaves
    Holds name_after;
    bool new_left, old_left;
    std::optional<Phase> phase_after;  // nothing: the update is over
    bool remembered_as_failed;
    const char* starts;  // the suffix of the file started, or nullptr
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.name;
}

constexpr Holds N = Holds::nothing, NEW = Holds::new_version, OLD = Holds::old_version,
                STRANGER = Holds::stranger;
constexpr std::optional<Phase> OVER = std::nullopt;

// clang-format off
const Row ROWS[] = {
    // name                         runs   phase                 name  .new  .old      other  | name  .new   .old   phase after            failed starts
    {"TrialCutShortIsUndone",        "",    Phase::trying,       OLD, NEW, N,        false, OLD, false, false, OVER,                 false, nullptr},
    {"NewVersionPlacedGoesOnProbation","",  Phase::placing,      NEW, NEW, OLD,      false, NEW, false, true,  Phase::probation,     false, nullptr},
    {"PlacingCutShortIsUndone",      "",    Phase::placing,      OLD, NEW, OLD,      false, OLD, false, false, OVER,                 false, nullptr},
    {"ProbationGoesOn",              "",    Phase::probation,    NEW, N,   OLD,      false, NEW, false, true,  Phase::probation,     false, nullptr},
    {"ProbationWithoutOldEnds",      "",    Phase::probation,    NEW, N,   N,        false, NEW, false, false, OVER,                 false, nullptr},
    {"ProbationOfAnotherBuildEnds",  "",    Phase::probation,    STRANGER, N, OLD,   false, STRANGER, false, true, OVER,             false, nullptr},
    {"RollbackDoneIsFinished",       "",    Phase::rolling_back, OLD, N,   OLD,      false, OLD, false, false, OVER,                 true,  nullptr},
    {"RollbackStartsThePrevious",    "",    Phase::rolling_back, NEW, N,   OLD,      false, NEW, false, true,  Phase::rolling_back,  false, ".old"},
    {"RollbackToAStrangerKeepsNew",  "",    Phase::rolling_back, NEW, N,   STRANGER, false, NEW, false, false, OVER,                 true,  nullptr},
    {"AnotherCopyLivesTheUpdate",    "",    Phase::rolling_back, NEW, N,   OLD,      true,  NEW, false, true,  Phase::rolling_back,  false, nullptr},
    {"TrialPlaysOn",                 ".new",Phase::trying,       OLD, NEW, N,        false, OLD, true,  false, Phase::trying,        false, nullptr},
    {"PreviousPutsItselfBack",       ".old",Phase::rolling_back, NEW, N,   OLD,      false, OLD, false, false, OVER,                 true,  ""},
    {"StrangerAsPreviousPutsNothing",".old",Phase::rolling_back, NEW, N,   STRANGER, false, NEW, false, true,  Phase::rolling_back,  false, nullptr},
    {"PreviousOnProbationLeavesIt",  ".old",Phase::probation,    NEW, N,   OLD,      false, NEW, false, true,  Phase::probation,     false, nullptr},
};
// clang-format on

class ProbationAtStartTest : public ::testing::TestWithParam<Row> {
protected:
    ProbationAtStartTest() {
        fs::create_directories(install);
        probe = test::read_file(CORVELL_SWAP_PROBE);
        setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);  // the single-instance lock
        setenv("CORVELL_TEST_MARKER", marker.c_str(), 1);
    }
    ~ProbationAtStartTest() override {
        unsetenv("XDG_CACHE_HOME");
        unsetenv("CORVELL_TEST_MARKER");
    }

    std::string content(Holds holds) const {
        switch (holds) {
            case Holds::new_version:
                return probe + "NEW";
            case Holds::old_version:
                return probe + "OLD";
            case Holds::stranger:
                return probe + "STRANGER";
            case Holds::nothing:
                break;
        }
        return {};
    }

    std::string digest(Holds holds) const {
        Sha256 sha256;
        sha256.update(content(holds));
        return sha256.hex();
    }

    void place(const std::string& suffix, Holds holds) const {
        if (holds == Holds::nothing) {
            return;
        }
        const fs::path file = program(suffix);
        std::ofstream(file, std::ios::binary) << content(holds);
        fs::permissions(file, fs::perms::owner_all);
    }

    fs::path program(const std::string& suffix = "") const {
        return install / ("Corvell_MediaPlayer" + suffix);
    }

    test::TempDir dir;
    const fs::path install = dir.path() / "install";
    const fs::path marker = dir.path() / "started";
    std::string probe;
};

TEST_P(ProbationAtStartTest, KeepsRemovesOrStartsWhatTheRecordedStepCalls) {
    const Row& row = GetParam();
    place("", row.name_holds);
    place(".new", row.new_holds);
    place(".old", row.old_holds);
    const UpdateState state{row.phase, "Corvell_MediaPlayer", digest(OLD), digest(NEW), "1.0.1",
                            "1.0.2"};
    write_update_state(state, install / "update_state.json");
    if (row.another_copy_runs) {
        ASSERT_EQ(single_instance::try_lock(), single_instance::Lock::taken);
    }

    const auto outcome =
        test::run({program(row.runs_from).string(), "probation", (dir.path() / "log").string()});
    single_instance::release();

    EXPECT_EQ(outcome.output, row.starts != nullptr ? "ends 0\n" : "plays\n")
        << test::read_file(dir.path() / "log");
    EXPECT_EQ(test::read_file(program()), content(row.name_after));
    EXPECT_EQ(fs::exists(program(".new")), row.new_left);
    EXPECT_EQ(fs::exists(program(".old")), row.old_left);
    const auto after = read_update_state(install / "update_state.json");
    EXPECT_EQ(after ? std::optional(after->phase) : std::nullopt, row.phase_after);
    EXPECT_EQ(failed_before(digest(NEW), install / "failed_updates.json"),
              row.remembered_as_failed);
    if (row.starts != nullptr) {
        ASSERT_TRUE(test::wait_for([&] { return fs::exists(marker); }));
        EXPECT_NE(test::read_file(marker).find("exe=" + program(row.starts).string() + "\n"),
                  std::string::npos)
            << test::read_file(marker);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStartOfAnUpdate, ProbationAtStartTest, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvell
