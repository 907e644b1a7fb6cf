#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QObject>
#include <QString>
#include <QTimer>

#include "config_manager.h"
#include "folder_reader.h"
#include "player_link.h"
#include "player_thread.h"
#include "update_worker.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QTreeView;
class QWidget;

namespace corvell {

class TrackListModel;

// Sends every channel to the program's log file, and in a development run to the console.
void setup_logging();

// The program: settings, the main window and the engine, for the life of the process.
// Everything here runs on the UI thread, which never reads a music file nor waits for the
// sound library: the engine runs on its own thread (PlayerThread) and folders are read on the
// reader's; their news is only posted here.
class PlayerApp final : public QObject {
public:
    explicit PlayerApp(std::filesystem::path config_path = CONFIG_PATH);
    ~PlayerApp() override;

    // Starts the update worker, shows the window and runs the UI loop until it ends.
    void run();
    // Once the loop has ended: waits up to `limit` for the update worker, which ends a new
    // version on trial and removes it when this one closes meanwhile, and for a hand-over to a
    // new start. False when one has not ended by then: the caller ends the process at once (the
    // worker may wait on the network, and either may wait for the loop that has ended).
    bool wait_for_workers(std::chrono::milliseconds limit) const;

    // A folder picked by hand: saved as the music folder, then read as `_read_folder` does.
    void load_folder(const QString& folder, bool autoplay = false);
    // Whether a folder read was asked for and is not over: its list, or the look for the files
    // its playlist.json names.
    bool folder_pending() const { return _folder_pending || _checking_files; }
    // Whether the music folder is watched: it was missing, unreadable or without music.
    bool watching_folder() const { return _watching_folder; }
    void refresh_list();
    // Hands the settings to the writer thread; the UI thread never waits on the disk.
    void save_config();
    // Waits until every settings change so far is on disk.
    void flush_settings();

    void on_prev();
    void on_toggle();
    void on_next();
    void on_volume(int value);
    void on_repeat(const QString& mode);
    void on_shuffle(bool on);
    void on_pick_folder();
    void on_pick_track();
    void on_credits();
    // The engine's view changed: the title, credit line, play button and list follow it.
    void _on_player_change();
    // The engine, for work that is not a button's (the tests').
    PlayerThread& engine() { return _engine; }
    // The update worker, which also hands the music to a new start while the watchdog is lost.
    UpdateWorker& updates() { return _updates; }

    Settings config;
    PlayerView player;  // the engine as it was last seen
    std::unique_ptr<QWidget> root;

    // The window's parts, owned by `root`.
    QLabel* title_var = nullptr;
    QLabel* credit_var = nullptr;
    QPushButton* play_btn = nullptr;
    QSlider* vol_var = nullptr;
    QComboBox* repeat_var = nullptr;
    QCheckBox* shuffle_var = nullptr;
    QLabel* count_var = nullptr;
    QTreeView* tree = nullptr;
    QLabel* folder_var = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build();
    void _build_now_playing(QWidget* parent);
    void _build_controls(QWidget* parent);
    void _build_list(QWidget* parent);
    // Reads `folder` off the UI thread and shows its list once it is known; until then the old
    // list plays on. A folder that is missing, unreadable or without music is watched, and
    // played as soon as it has music.
    void _read_folder(const QString& folder, bool autoplay);
    bool _sound_first(const watchdog::RestartNotes& notes);
    void _watch_for_folder();
    void _on_folder_read(FolderReader::Found found);
    void _on_folder_progress(std::uint64_t ticket, std::size_t done, std::size_t total);
    void _on_files_checked(FolderReader::Checked checked);
    void _on_close();

    // Runs `work` on the UI thread and waits for it (at once when called there).
    void _on_ui_thread(const std::function<void()>& work);
    // The update worker's hooks, called on its threads. The sound pauses, then the window and
    // the lock make way for a new version or a new start; false, with nothing changed, when the
    // engine does not pause in time.
    bool _step_aside();
    // ... and come back when that failed; false, and the program closes, when another copy runs
    // now.
    bool _come_back();
    // The new version or the new start is up: this one closes, and its process ends soon after.
    void _close_for_successor();
    void _resume_after_step_aside();
    // Once the folder is loaded after a crash: the music stands as the person had left it.
    void _come_back_after_restart(const watchdog::RestartNotes& notes);

    std::filesystem::path _config_path;
    SettingsWriter _settings_writer;
    TrackListModel* _model = nullptr;
    FolderReader _folders;
    std::uint64_t _shown_list = 0;     // the list number the track list shows
    std::uint64_t _folder_ticket = 0;  // the request whose answer counts
    bool _folder_pending = false;      // its list is not known yet
    bool _checking_files = false;      // the files its playlist.json names are being looked for
    std::size_t _files_checked = 0;    // ... so far, of
    std::size_t _files_to_check = 0;
    std::size_t _files_missing = 0;  // ... of which missing
    bool _watching_folder = false;   // for music that stopped because its folder went away
    bool _play_when_read = false;
    bool _save_when_there = false;  // the saved folder at start: saved again only if it is there
    bool _come_back_when_read = false;  // after a crash: the music stands where it was left
    // After a crash: the recorded track sounds (or stands paused) already; the list follows.
    bool _first_track_sounds = false;
    std::atomic<bool> _sounding_before_update{false};  // written on the engine thread
    UpdateWorker _updates;
    // Last: it stops first, while everything its news is posted to still stands.
    PlayerThread _engine;
};

}  // namespace corvell
