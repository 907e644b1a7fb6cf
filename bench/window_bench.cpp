// The main window with a 20,000-track folder: opening it (read, list shown) and the cost of
// one change of the engine, and the resident memory with the folder loaded and playing.
//
//   build/bench/window_bench
//
// Real widgets on Qt's offscreen platform, real audio on SDL's dummy driver. The folder
// holds 20,000 hard links to one short tone, made once under the temporary folder.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QApplication>
#include <QWidget>

#include <benchmark/benchmark.h>

#include "player_app.h"
#include "ui_common.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTracks = 20'000;

class Fixture {
public:
    Fixture() {
        std::string pattern = fs::temp_directory_path() / "corvell-window-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        _root = pattern;
        fs::create_directories(folder());
        fs::copy_file(fs::path(CORVELL_TEST_AUDIO_DIR) / "tone.wav", _root / "tone.wav");
        for (int i = 0; i < kTracks; ++i) {
            fs::create_hard_link(_root / "tone.wav",
                                 folder() / ("track " + std::to_string(i) + ".wav"));
        }
        app = std::make_unique<corvell::PlayerApp>(_root / "config.json");
        app->root->show();
        QApplication::processEvents();
    }
    ~Fixture() {
        app.reset();
        fs::remove_all(_root);
    }

    fs::path folder() const { return _root / "music"; }
    QString qfolder() const { return QString::fromStdString(folder().string()); }

    std::unique_ptr<corvell::PlayerApp> app;

private:
    fs::path _root;
};

// Made on first use, destroyed in main while the application still exists.
std::unique_ptr<Fixture> made;

Fixture& fixture() {
    if (!made) {
        made = std::make_unique<Fixture>();
    }
    return *made;
}

double resident_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

void BM_OpenFolderAndShowList(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        f.app->load_folder(f.qfolder(), false);
        while (f.app->folder_pending()) {  // read off the UI thread
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        f.app->engine().call([](corvell::Player&) {});  // the engine took the list
        QApplication::processEvents();                  // lay out and paint the list
    }
    state.counters["tracks"] = static_cast<double>(f.app->player.items().size());
}

void BM_OnPlayerChange(benchmark::State& state) {
    Fixture& f = fixture();
    f.app->load_folder(f.qfolder(), false);
    while (f.app->folder_pending()) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    f.app->engine().call([](corvell::Player& engine) { engine.play(kTracks / 2); });
    QApplication::processEvents();
    for (auto _ : state) {
        f.app->_on_player_change();
        QApplication::processEvents();  // the repaint it causes
    }
    state.counters["rss_MiB"] = resident_mib();
}

BENCHMARK(BM_OpenFolderAndShowList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OnPlayerChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    QApplication app(argc, argv);
    corvell::style_buttons(app);
    std::printf("resident memory at start: %.1f MiB\n", resident_mib());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("resident memory with %d tracks loaded and playing: %.1f MiB\n", kTracks,
                resident_mib());
    made.reset();
    benchmark::Shutdown();
    return 0;
}
