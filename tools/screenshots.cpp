// Saves pictures of the real windows for the README:
//   screenshots MUSIC_FOLDER OUT_DIR
// Runs the program's own windows with a throw-away settings file, under any Qt platform
// (QT_QPA_PLATFORM=offscreen needs no display).

#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include "credits_window.h"
#include "player_app.h"
#include "ui_common.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MUSIC_FOLDER OUT_DIR\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    corvell::style_buttons(app);
    QTemporaryDir settings;
    corvell::PlayerApp player_app(std::filesystem::path(settings.path().toStdString()) /
                                  "config.json");
    player_app.root->show();
    player_app.load_folder(QDir(QString::fromLocal8Bit(argv[1])).absolutePath(), true);
    const QString out = QString::fromLocal8Bit(argv[2]);
    QTimer::singleShot(700, [&] {
        player_app.root->grab().save(out + QStringLiteral("/main-window.png"));
        player_app.on_credits();
        QTimer::singleShot(300, [&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (window->windowTitle() == QStringLiteral("Track info")) {
                    window->grab().save(out + QStringLiteral("/track-info.png"));
                }
            }
            player_app.engine().stop();
            QApplication::quit();
        });
    });
    return QApplication::exec();
}
