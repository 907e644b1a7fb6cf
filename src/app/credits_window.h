#pragma once

#include <QString>
#include <QWidget>

class QTreeWidget;

namespace corvell {

class PlayerApp;

// "Track info": title, author and licence of every track of the list as it was when the
// window opened, and the tracks without a licence counted. A dialog of the main window, not
// modal; deletes itself when closed. Lives on the UI thread.
class CreditsWindow final : public QWidget {
public:
    explicit CreditsWindow(PlayerApp& app);

    QTreeWidget* list = nullptr;
    QWidget* note = nullptr;  // null when every track has a licence

private:
    PlayerApp& _app;
};

// Shows the folder in the system's file manager; a missing folder gets a warning box.
// Never fails; an opener that cannot be started is logged.
void open_folder(const QString& path);

}  // namespace corvell
