/*
 * Shows a table of title, author and licence for each track the player holds, and opens the music
 * folder in the desktop's file manager. The constructor does all the work: it fills the table from
 * the player's items, adds a note when licences are missing, wires the two buttons and shows the
 * window. The rows are a snapshot, so a list loaded later does not appear in a window already
 * open. Folder opening is a free function that needs no window.
 */
#include "credits_window.h"

#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "logging.h"
#include "player_app.h"
#include "ui_common.h"
#include "version.h"

namespace corvell {

namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("main");
    return *logger;
}

QString or_else(const std::string& text, const char* fallback) {
    return text.empty() ? QString::fromLatin1(fallback) : qtext(text);
}

}  // namespace

// A dialog of the main window, not modal: it stays above the main window and goes with it.
CreditsWindow::CreditsWindow(PlayerApp& app) : QWidget(app.root.get(), Qt::Dialog), _app(app) {
    // Closing deletes the object, so it must be created with new, and a pointer kept to it dangles
    // after the close. If it is still open when the main window is destroyed, the parent deletes
    // it.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Track info"));
    setObjectName(QStringLiteral("credits"));
    // The selector matches the object name set above, which keeps this background rule off the
    // child widgets.
    setStyleSheet(QStringLiteral("#credits { background: %1; }").arg(QString::fromLatin1(BG)));
    apply_icon(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header(this, QStringLiteral("What is in this folder, and where it came from."));

    auto* area = new QWidget(this);
    auto* area_layout = new QVBoxLayout(area);
    area_layout->setContentsMargins(14, 12, 14, 6);
    list = new QTreeWidget(area);
    list->setColumnCount(3);
    list->setHeaderLabels(
        {QStringLiteral("Title"), QStringLiteral("Author"), QStringLiteral("Licence")});
    list->setRootIsDecorated(false);
    // Lets the view measure one row and reuse its height, which holds only while all rows are
    // equally tall.
    list->setUniformRowHeights(true);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list->setColumnWidth(0, 300);
    list->setColumnWidth(1, 190);
    list->setColumnWidth(2, 200);
    list->setMinimumHeight(list->header()->sizeHint().height() + 16 * list->fontMetrics().height());
    int unrecorded = 0;
    QList<QTreeWidgetItem*> rows;
    for (const Item& item : app.player.items()) {
        rows.append(new QTreeWidgetItem({qtext(item.title), or_else(item.author, "Unknown"),
                                         or_else(item.license, "not recorded")}));
        // The licence alone decides: a track with an author but no licence counts, one with a
        // licence but no author does not.
        unrecorded += item.license.empty() ? 1 : 0;
    }
    list->addTopLevelItems(rows);
    area_layout->addWidget(list);
    layout->addWidget(area, 1);

    auto* foot = new QWidget(this);
    auto* foot_layout = new QVBoxLayout(foot);
    foot_layout->setContentsMargins(14, 0, 14, 12);
    foot_layout->setSpacing(0);
    if (unrecorded > 0) {
        auto* note_label = text_label(
            foot,
            QStringLiteral("%1 track(s) have nothing recorded - they were put in the folder by "
                           "hand, not by the Gleanhouse.")
                .arg(unrecorded),
            MUTED, BG, 9);
        note_label->setWordWrap(true);
        note_label->setMaximumWidth(640);
        foot_layout->addWidget(note_label);
        foot_layout->addSpacing(8);
        // Set only when a licence is missing, so code that uses the note must allow for its
        // absence.
        note = note_label;
    }
    auto* buttons = new QHBoxLayout;
    auto* open = styled_button(foot, QStringLiteral("Open the music folder"), ButtonStyle::Ghost);
    auto* close_button = styled_button(foot, QStringLiteral("Close"), ButtonStyle::Ghost);
    // The setting is read at the click, not when the window is built; a missing key gives an empty
    // path, which ends in the warning.
    connect(open, &QPushButton::clicked, this,
            [this] { open_folder(qtext(_app.config.value("music_folder", ""))); });
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
    buttons->addWidget(open);
    buttons->addStretch(1);
    buttons->addWidget(close_button);
    foot_layout->addLayout(buttons);
    layout->addWidget(foot);

    center(this, 760, 560);
    show();
}

void open_folder(const QString& path) {
    // The empty check is needed on its own: QDir takes an empty path as the current directory,
    // which exists.
    if (path.isEmpty() || !QDir(path).exists()) {
        prompts().warning(nullptr, qtext(PRODUCT_NAME),
                          QStringLiteral("That folder does not exist yet."));
        return;
    }
    // An absolute path cannot be taken for an option by the opener: "-mix" inside /data becomes
    // "/data/-mix".
    const QString folder = QDir(path).absolutePath();
#ifdef _WIN32
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
        log().warn("Could not open the folder: {}", "the Windows shell refused it");
    }
#else
#ifdef __APPLE__
    const QString opener = QStringLiteral("open");
#else
    const QString opener = QStringLiteral("xdg-open");
#endif
    // The folder is one argument of the opener, never passed through a shell; not waited for.
    QProcess process;
    process.setProgram(opener);
    process.setArguments({folder});
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // False means the opener could not be started; if it starts and fails later, nothing is logged
    // here.
    if (!process.startDetached()) {
        log().warn("Could not open the folder: {}", process.errorString().toStdString());
    }
#endif
}

}  // namespace corvell
