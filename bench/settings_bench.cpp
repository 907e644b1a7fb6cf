// What a volume drag costs the UI thread, with the settings file on a real disk:
//
//   build/bench/settings_bench [FOLDER]
//
// FOLDER (default: the system's temporary folder) should be on the disk to be measured; a
// tmpfs makes every sync free. A 100-step drag runs twice inside the UI loop: once saving
// synchronously at each step (as the window did before the settings writer), once through
// the window's own `on_volume`, which hands the settings to the writer thread. For each it
// prints the UI thread's time per step and the longest turn of the loop during the drag.

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "config_manager.h"
#include "player_app.h"
#include "ui_common.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSteps = 100;

struct Figures {
    std::vector<double> step_ms;  // the handler alone
    double longest_turn_ms = 0;   // from one step's start to the next one's
};

// Runs `step` kSteps times from a zero-interval timer, as slider events arrive in a drag.
Figures drag(const std::function<void(int)>& step) {
    Figures figures;
    QElapsedTimer clock;
    clock.start();
    qint64 previous_start = -1;
    int done = 0;
    QTimer timer;
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 start = clock.nsecsElapsed();
        if (previous_start >= 0) {
            figures.longest_turn_ms =
                std::max(figures.longest_turn_ms, (start - previous_start) / 1e6);
        }
        previous_start = start;
        step(done % 2 == 0 ? 60 - done / 2 : 10 + done / 2);
        figures.step_ms.push_back((clock.nsecsElapsed() - start) / 1e6);
        if (++done == kSteps) {
            timer.stop();
            QApplication::quit();
        }
    });
    timer.start();
    QApplication::exec();
    return figures;
}

void print(const char* label, Figures figures) {
    std::sort(figures.step_ms.begin(), figures.step_ms.end());
    double total = 0;
    for (const double ms : figures.step_ms) {
        total += ms;
    }
    std::printf(
        "%-34s median %8.4f ms   max %8.4f ms   total %7.1f ms   longest loop turn %8.4f ms\n",
        label, figures.step_ms[figures.step_ms.size() / 2], figures.step_ms.back(), total,
        figures.longest_turn_ms);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    std::string pattern = (base / "corvell-settings-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = pattern;
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    corvell::style_buttons(app);
    std::printf("%d-step volume drag, settings in %s\n", kSteps, folder.c_str());
    {
        corvell::Settings settings = corvell::DEFAULT_CONFIG;
        print("before: save at each step", drag([&](int value) {
                  settings["volume"] = value;
                  corvell::save_config(settings, folder / "before.json");
              }));
    }
    {
        corvell::PlayerApp player_app(folder / "config.json");
        player_app.root->show();
        QApplication::processEvents();
        print("after: on_volume (writer thread)",
              drag([&](int value) { player_app.on_volume(value); }));
        QElapsedTimer flush;
        flush.start();
        player_app.flush_settings();
        std::printf("after: writing what was pending at the end took %.1f ms\n",
                    flush.nsecsElapsed() / 1e6);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
