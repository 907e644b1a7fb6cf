#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include "logging.h"
#include "player_app.h"
#include "single_instance.h"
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

#ifndef _WIN32
int signal_pipe[2] = {-1, -1};
std::atomic<std::int64_t> first_signal_ms{-1};

std::int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// Only async-signal-safe work here: the signal's number goes down a pipe to the UI loop. A
// second signal a second or more after the first ends a close that hangs, at once. (A logout
// sends one to this process and one through the watchdog together: those count as one.)
void on_signal(int number) {
    const int saved = errno;
    const std::int64_t now = monotonic_ms();
    std::int64_t first = -1;
    if (!first_signal_ms.compare_exchange_strong(first, now) && now - first >= 1000) {
        ::_exit(0);
    }
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const auto ignored = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

// SIGTERM (logout, shutdown, a service manager), SIGINT (Ctrl-C) and SIGHUP (the terminal
// went away) are caught from here on and wait in a pipe for the UI loop.
void catch_signals() {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(number, &action, nullptr);
    }
}

// A caught signal closes the program as closing its window does. The notifier belongs to
// `app`.
void close_on_signals(corvell::PlayerApp& app) {
    if (signal_pipe[0] < 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char number = 0;
        while (::read(signal_pipe[0], &number, 1) == 1) {
            corvell::get_logger("main")->info("Closing on signal {} ({}).", int{number},
                                              strsignal(number));
        }
        app.root->close();
    });
}
#endif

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

int main(int, char** argv) {
    if (!corvell::watchdog::is_player()) {
        return corvell::watchdog::run();  // which starts this file again as the player
    }
    corvell::watchdog::connect();
    corvell::setup_logging();
    qt_default_handler = qInstallMessageHandler(on_qt_message);
    int qt_argc = 1;  // the program reads no command-line arguments
    char* qt_argv[] = {argv[0], nullptr};

    if (!corvell::single_instance::acquire()) {
        QApplication app(qt_argc, qt_argv);
        beat_for_the_watchdog(app);
        tell_already_running();
        return 0;
    }
    corvell::get_logger("main")->info("{} {} starting", corvell::PRODUCT_NAME, corvell::VERSION);

#ifndef _WIN32
    catch_signals();
#endif
    QApplication app(qt_argc, qt_argv);
    beat_for_the_watchdog(app);
    corvell::style_buttons(app);
    corvell::PlayerApp player_app;
#ifndef _WIN32
    close_on_signals(player_app);
#endif
    player_app.run();
    player_app.flush_settings();
    if (!player_app.update_worker_done()) {
        std::_Exit(0);  // the worker may be waiting on the network; nothing else is pending
    }
    return 0;
}
