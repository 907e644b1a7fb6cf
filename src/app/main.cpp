#include <cstdlib>

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include "logging.h"
#include "player_app.h"
#include "single_instance.h"
#include "ui_common.h"
#include "version.h"

namespace {

QtMessageHandler qt_default_handler = nullptr;

// Qt ends the process when it cannot reach a display; the program's exit status is 0 in
// every case, so such an end is logged and turned into a plain exit.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        corvell::get_logger("main")->error("[ERROR] {}", message.toStdString());
        std::_Exit(0);
    }
    qt_default_handler(type, context, message);
}

}  // namespace

int main(int, char** argv) {
    corvell::setup_logging();
    qt_default_handler = qInstallMessageHandler(on_qt_message);
    int qt_argc = 1;  // the program reads no command-line arguments
    char* qt_argv[] = {argv[0], nullptr};

    if (!corvell::single_instance::acquire()) {
        QApplication app(qt_argc, qt_argv);
        QWidget hidden_root;
        corvell::apply_icon(&hidden_root);
        corvell::prompts().info(
            &hidden_root, corvell::qtext(corvell::PRODUCT_NAME),
            QStringLiteral("%1 is already running.").arg(corvell::qtext(corvell::PRODUCT_NAME)));
        return 0;
    }
    corvell::get_logger("main")->info("{} {} starting", corvell::PRODUCT_NAME, corvell::VERSION);

    QApplication app(qt_argc, qt_argv);
    corvell::style_buttons(app);
    corvell::PlayerApp player_app;
    player_app.run();
    if (!player_app.update_worker_done()) {
        std::_Exit(0);  // the worker may be waiting on the network; nothing else is pending
    }
    return 0;
}
