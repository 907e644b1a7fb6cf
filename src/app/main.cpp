#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include "audio_output.h"
#include "config_manager.h"
#include "logging.h"
#include "player_app.h"
#include "player_link.h"
#include "probation.h"
#include "single_instance.h"
#include "stop_signals.h"
#include "ui_common.h"
#include "version.h"
#include "watchdog.h"

namespace {

QtMessageHandler qt_default_handler = nullptr;
QString last_platform_warning;  // UI thread; Qt reports a platform failure there

// Qt ends the process when it cannot reach a display; the program's exit status is 0 in
// every case, so such an end is logged, with the cause Qt gave just before, and turned into a
// plain exit.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && context.category != nullptr &&
        QByteArray(context.category).startsWith("qt.qpa")) {
        last_platform_warning = message;
    }
    if (type == QtFatalMsg) {
        const QString cause = last_platform_warning.isEmpty() ? message : last_platform_warning;
        corvell::get_logger("main")->error("[ERROR] No window could be opened: {}",
                                           corvell::loggable(cause.toStdString(), 400));
        std::_Exit(0);
    }
    qt_default_handler(type, context, message);
}

// The watchdog takes a UI loop that stops beating for a hang. The timer belongs to `app`.
void beat_for_the_watchdog(QCoreApplication& app) {
    auto* timer = new QTimer(&app);
    QObject::connect(timer, &QTimer::timeout, [] { corvell::watchdog::beat(); });
    timer->start(corvell::watchdog::BEAT_INTERVAL);
}

// A player whose watchdog ended hands its music to a new start, which is watched. The timer
// belongs to `app`.
void watch_again_when_unwatched(corvell::PlayerApp& app) {
    auto* timer = new QTimer(&app);
    QObject::connect(timer, &QTimer::timeout, &app, [&app] {
        if (corvell::watchdog::watchdog_lost()) {
            app.updates().take_over_unwatched();
        }
    });
    timer->start(corvell::watchdog::BEAT_INTERVAL);
}

// A second stop signal ends a close that hangs: at once, from the signal handler.
void exit_at_once() {
    std::_Exit(0);
}

// A caught stop signal closes the program as closing its window does. The notifier belongs
// to `app`.
void close_on_signals(corvell::PlayerApp& app) {
    const int signal_pipe = corvell::stop_signals::read_end();
    if (signal_pipe < 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(signal_pipe, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        while (const auto number = corvell::stop_signals::take()) {
            corvell::get_logger("main")->info("Closing on signal {}.",
                                              corvell::stop_signals::description(*number));
        }
        app.root->close();
    });
}

// The "already running" box, centred on the screen: its parent is never shown, so the
// parent is put where the box should be.
void tell_already_running() {
    QWidget hidden_root;
    corvell::apply_icon(&hidden_root);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        hidden_root.setGeometry(QRect(screen->availableGeometry().center(), QSize(1, 1)));
    }
    corvell::prompts().info(
        &hidden_root, corvell::qtext(corvell::PRODUCT_NAME),
        QStringLiteral("%1 is already running.").arg(corvell::qtext(corvell::PRODUCT_NAME)));
}

}  // namespace

// The watchdog: it starts this file again as the player and watches it, and keeps a version
// that an update installed on probation.
int run_watchdog() {
    corvell::setup_logging(corvell::LOG_PATH, !corvell::PACKAGED, false);
    corvell::UpdateProbation probation;  // before the watchdog reads its environment
    if (const auto status = probation.end_at_start()) {
        return *status;
    }
    return corvell::watchdog::run(&probation);
}

// What the sound output does goes into the watchdog's record: a decoder that crashes or hangs
// on a file then names it.
void report_playback_to_the_watchdog() {
    using corvell::audio_output::Reader;
    static constexpr auto reader = [](Reader from) {
        return from == Reader::audio ? corvell::watchdog::Reader::audio
                                     : corvell::watchdog::Reader::engine;
    };
    corvell::audio_output::set_reports({
        [](Reader from, std::string_view path) { corvell::watchdog::decoding(reader(from), path); },
        [](Reader from) { corvell::watchdog::decoded(reader(from)); },
        [](Reader from, bool waiting) { corvell::watchdog::waiting(reader(from), waiting); },
        corvell::watchdog::sounding,
        corvell::watchdog::finished,
    });
}

// Takes the single-instance lock; the watchdog hears beats meanwhile, since during an update's
// hand-over that can take longer than it waits for a beat.
bool acquire_lock_beating() {
    std::atomic<bool> done{false};
    std::thread beating([&done] {
        while (!done) {
            corvell::watchdog::beat();
            for (int slice = 0; slice < 10 && !done; ++slice) {
                std::this_thread::sleep_for(corvell::watchdog::BEAT_INTERVAL / 10);
            }
        }
    });
    const bool acquired = corvell::single_instance::acquire();
    done = true;
    beating.join();
    return acquired;
}

int main(int, char** argv) {
    if (!corvell::watchdog::is_player()) {
        return run_watchdog();
    }
    corvell::watchdog::connect();
    report_playback_to_the_watchdog();
    corvell::setup_logging();
    qt_default_handler = qInstallMessageHandler(on_qt_message);
    int qt_argc = 1;  // the program reads no command-line arguments
    char* qt_argv[] = {argv[0], nullptr};

    if (!acquire_lock_beating()) {
        QApplication app(qt_argc, qt_argv);
        beat_for_the_watchdog(app);
        tell_already_running();
        return 0;
    }
    corvell::get_logger("main")->info("{} {} starting", corvell::PRODUCT_NAME, corvell::VERSION);

    corvell::stop_signals::catch_signals(exit_at_once);
    QApplication app(qt_argc, qt_argv);
    beat_for_the_watchdog(app);
    corvell::style_buttons(app);
    corvell::PlayerApp player_app;
    close_on_signals(player_app);
    watch_again_when_unwatched(player_app);
    player_app.run();
    player_app.flush_settings();
    if (!player_app.wait_for_workers(std::chrono::seconds(3))) {
        std::_Exit(0);  // a worker may be waiting on the network; nothing else is pending
    }
    return 0;
}
