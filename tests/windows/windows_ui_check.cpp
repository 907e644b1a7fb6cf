// Checks, under Wine, the Windows program's main window and Track info on Qt's Windows
// platform: their texts and controls before and after a folder with a non-ASCII name is
// opened, and that opening a folder or a web page goes through the Windows shell's path
// (QDesktopServices; a handler records the call instead of starting a program).
// Exit status 0 when all hold.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>

#include "credits_window.h"
#include "player_app.h"
#include "ui_common.h"
#include "wine_check.h"

namespace fs = std::filesystem;
using namespace corvell;
using namespace corvell::wine_check;

namespace {

// Stands in for the programs the shell would start.
class Opened : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

CreditsWindow* track_info() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* credits = dynamic_cast<CreditsWindow*>(window); credits && credits->isVisible()) {
            return credits;
        }
    }
    return nullptr;
}

void check_windows(PlayerApp& app, const fs::path& audio, const fs::path& dir) {
    check(app.root->windowTitle() == "Corvell Media Player", "the window's title");
    check(app.title_var->text() == "Nothing yet - open a music folder.", "the first title");
    check(app.folder_var->text() == "No folder chosen yet.", "no folder yet");
    check(app.play_btn->text() == QStringLiteral("\u25B6  Play"), "the Play button");
    check(app.repeat_var->currentText() == "all" && !app.shuffle_var->isChecked(),
          "repeat all, no shuffle");

    const fs::path folder = dir / L"M\u00FAsica \u65E5\u672C";
    fs::create_directories(folder);
    fs::copy_file(audio / "tone.ogg", folder / L"caf\u00E9.ogg");
    fs::copy_file(audio / "tone.mp3", folder / L"\u6771\u4EAC.mp3");
    const QString folder_text = QString::fromStdWString(folder.wstring());
    app.load_folder(folder_text, true);
    // The folder is read, and the engine starts, off the UI thread: their news comes through
    // the UI loop.
    check(wait_for([&] {
              QApplication::processEvents();
              return !app.folder_pending() && app.player.playing;
          }),
          "the folder plays");
    check(app.title_var->text() == QStringLiteral("caf\u00E9"), "the first track's title");
    check(app.count_var->text() == "Playlist (2)", "two tracks listed");
    check(app.folder_var->text() == "Folder: " + folder_text, "the folder's Windows path");
    check(app.play_btn->text() == QStringLiteral("\u23F8  Pause"), "the Pause button");

    app.on_credits();
    CreditsWindow* credits = track_info();
    check(credits != nullptr && credits->list->topLevelItemCount() == 2,
          "Track info lists both tracks");
    if (credits != nullptr) {
        credits->close();
    }

    Opened opened;
    QDesktopServices::setUrlHandler("file", &opened, "open");
    QDesktopServices::setUrlHandler("https", &opened, "open");
    open_folder(folder_text);
    open_url("https://corvell.example/manual");
    check(opened.urls.size() == 2, "the folder and the page go to the shell");
    check(!opened.urls.isEmpty() &&
              fs::path(opened.urls.front().toLocalFile().toStdWString()) == folder,
          "the folder goes as a file URL of its Windows path");
    check(opened.urls.size() == 2 && opened.urls.back() == QUrl("https://corvell.example/manual"),
          "the page goes as it is");
    QDesktopServices::unsetUrlHandler("file");
    QDesktopServices::unsetUrlHandler("https");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: windows_ui_check AUDIO_FIXTURES_FOLDER\n");
        return 2;
    }
    const fs::path audio = argv[1];
    const fs::path dir =
        fs::temp_directory_path() / ("corvell-ui-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    _putenv_s("SDL_AUDIODRIVER", "dummy");

    int qt_argc = 1;
    QApplication qt(qt_argc, argv);
    style_buttons(qt);
    {
        PlayerApp app(dir / "config.json");
        app.root->show();
        check_windows(app, audio, dir);
    }  // the engine stops with the program, before the folder goes
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status();
}

#include "windows_ui_check.moc"
