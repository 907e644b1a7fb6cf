#include "player_app.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QThread>
#include <QTreeView>
#include <QVBoxLayout>

#include "credits_window.h"
#include "file_text.h"
#include "logging.h"
#include "playlist.h"
#include "single_instance.h"
#include "track_list_model.h"
#include "ui_common.h"
#include "update_swap.h"
#include "version.h"

namespace corvell {

namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("main");
    return *logger;
}

// How long the engine may take to pause for a hand-over, and to stop when the window closes:
// past that it waits on storage that does not answer.
constexpr std::chrono::seconds PAUSE_LIMIT{3};
constexpr std::chrono::seconds CLOSE_LIMIT{3};

const QString PLAY_TEXT = QStringLiteral("\u25B6  Play");
const QString NOTHING_YET_TEXT = QStringLiteral("Nothing yet - open a music folder.");
const QString READING_TEXT = QStringLiteral("Reading the music folder \u2026");
const QString PAUSE_TEXT = QStringLiteral("\u23F8  Pause");

// The width of `characters` average characters of the button's font, padding included.
void set_width_in_characters(QWidget* widget, int characters, int padding) {
    widget->setFixedWidth(widget->fontMetrics().averageCharWidth() * characters + padding);
}

// One size whichever of `texts` the button shows: the pause glyph comes from a taller font.
void same_size_for_both_texts(QPushButton* button, const QStringList& texts) {
    QSize size;
    for (const QString& text : texts) {
        button->setText(text);
        size = size.expandedTo(button->sizeHint());
    }
    button->setText(texts.front());
    button->setFixedSize(size);
}

// Set while an update has paused the music to let the sound device go: a player that fails
// meanwhile comes back playing, as the person at the shop left it.
std::atomic<bool> g_paused_for_update{false};

// Engine thread: where the music stands, kept by the watchdog for a restart.
void record_listening(const Player& player) {
    const Item* item = player.current();
    // Before a list is there, nobody has stopped anything: a restart then plays as a start does.
    const auto state = player.items.empty()                    ? watchdog::Listening::unknown
                       : !player.playing                       ? watchdog::Listening::stopped
                       : player.paused && !g_paused_for_update ? watchdog::Listening::paused
                                                               : watchdog::Listening::playing;
    watchdog::listening(state, item != nullptr ? std::string_view(item->path) : std::string_view(),
                        player.place());
}

}  // namespace

void setup_logging() {
    setup_logging(LOG_PATH, !PACKAGED);
}

PlayerApp::PlayerApp(std::filesystem::path config_path)
    : config(load_config(config_path)),
      root(std::make_unique<QWidget>()),
      _config_path(std::move(config_path)),
      _settings_writer(_config_path,
                       [](const std::exception& e) {
                           log().error("Could not save the settings: {}", e.what());
                       }),
      // The reader's thread: only post.
      _folders({[this](FolderReader::Found found) {
                    QMetaObject::invokeMethod(
                        this,
                        [this, found = std::move(found)]() mutable {
                            _on_folder_read(std::move(found));
                        },
                        Qt::QueuedConnection);
                },
                [this](std::uint64_t ticket, std::size_t done, std::size_t total) {
                    QMetaObject::invokeMethod(
                        this, [=, this] { _on_folder_progress(ticket, done, total); },
                        Qt::QueuedConnection);
                },
                [this](FolderReader::Checked checked) {
                    QMetaObject::invokeMethod(
                        this,
                        [this, checked = std::move(checked)]() mutable {
                            _on_files_checked(std::move(checked));
                        },
                        Qt::QueuedConnection);
                }}),
      _updates({[this] { return _step_aside(); }, [this] { return _come_back(); },
                [this] { _close_for_successor(); }}),
      // The engine thread: only post the view; read the player for the watchdog.
      _engine({[this](const PlayerView& view) {
                   QMetaObject::invokeMethod(
                       this,
                       [this, view] {
                           player = view;
                           _on_player_change();
                       },
                       Qt::QueuedConnection);
               },
               record_listening},
              [repeat = config.value("repeat", "all"), shuffle = config.value("shuffle", false),
               volume = std::clamp(config.value("volume", 60), 0, 100) / 100.0,
               // After a crash the watchdog names the files to blame: never played again.
               bad = watchdog::restart_notes().bad](Player& engine) {
                  engine.repeat = repeat;
                  engine.set_shuffle(shuffle);
                  engine.volume = volume;
                  engine.ban_files({bad.begin(), bad.end()});
              }) {
    root->setWindowTitle(qtext(PRODUCT_NAME));
    root->setObjectName(QStringLiteral("root"));
    root->setStyleSheet(QStringLiteral("#root { background: %1; }").arg(QString::fromLatin1(BG)));
    apply_icon(root.get());
    root->installEventFilter(this);

    cleanup_old();  // what the last update left behind

    _build();
    center(root.get(), 760, 640);

    // After a crash the watchdog tells where the music stood.
    const watchdog::RestartNotes& notes = watchdog::restart_notes();
    const QString folder = qtext(config.value("music_folder", ""));
    if (!folder.isEmpty()) {
        const bool left_standing =
            notes.restarted && notes.listening != watchdog::Listening::unknown;
        _first_track_sounds = left_standing && _sound_first(notes);
        _come_back_when_read = left_standing && !_first_track_sounds;
        _save_when_there = true;
        _read_folder(folder, config.value("autoplay", true) && !left_standing);
    }
}

// The record names the track that was playing or paused, and its place: it sounds again at
// once, while the folder is read, however long that takes. A track to blame for the crash waits
// for the list, which tells what comes after it.
bool PlayerApp::_sound_first(const watchdog::RestartNotes& notes) {
    const bool standing = notes.listening == watchdog::Listening::playing ||
                          notes.listening == watchdog::Listening::paused;
    if (!standing || notes.track.empty() ||
        std::find(notes.bad.begin(), notes.bad.end(), notes.track) != notes.bad.end()) {
        return false;
    }
    log().info("After the restart the music goes on at {:.1f} s of {} while the folder is read.",
               notes.place, loggable(notes.track));
    _engine.post([item = scanned_item(notes.track),
                  sounding = notes.listening == watchdog::Listening::playing,
                  place = notes.place](Player& engine) mutable {
        engine.set_first_track(std::move(item), sounding, place);
    });
    return true;
}

PlayerApp::~PlayerApp() {
    _updates.join();
    _engine.stop();
}

void PlayerApp::run() {
    _updates.start({config.value("update_enabled", true), config.value("update_url", ""),
                    config.value("update_auto_install", true)});
    root->show();
    // Once the loop runs: the lock is held and the window shown. An update waits for this.
    QTimer::singleShot(0, this, [] { watchdog::running(); });
    QApplication::exec();
}

bool PlayerApp::wait_for_workers(std::chrono::milliseconds limit) const {
    const auto done = [this] { return _updates.done(); };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

void PlayerApp::_on_ui_thread(const std::function<void()>& work) {
    if (QThread::currentThread() == thread()) {
        work();  // the tests run the worker on the UI thread
    } else {
        QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
    }
}

// The music pauses (which lets the sound device go) before the lock goes, so that two copies
// never sound at once; the engine may wait on a share, so only so long.
bool PlayerApp::_step_aside() {
    const bool paused = _engine.call_within(
        [this](Player& engine) {
            _sounding_before_update = engine.playing && !engine.paused;
            if (_sounding_before_update) {
                g_paused_for_update = true;
                engine.pause();
            }
        },
        PAUSE_LIMIT);
    if (!paused) {
        _resume_after_step_aside();  // queued after the pause, should that still come
        return false;
    }
    _on_ui_thread([this] {
        root->hide();
        flush_settings();  // the new version reads them
        single_instance::release();
    });
    return true;
}

void PlayerApp::_resume_after_step_aside() {
    _engine.post([this](Player& engine) {
        if (_sounding_before_update) {
            engine.resume();
        }
        g_paused_for_update = false;
    });
}

bool PlayerApp::_come_back() {
    bool back = false;
    _on_ui_thread([&] {
        back = single_instance::take_back(std::chrono::seconds(10));
        if (!back) {
            log().warn("Another copy runs now; this one ends.");
            _on_close();
            return;
        }
        root->show();
        _resume_after_step_aside();
    });
    return back;
}

// What closing the window does (the sound stops, the settings are saved, the loop ends), for
// the new version or the new start that is up now.
void PlayerApp::_close_for_successor() {
    QMetaObject::invokeMethod(
        this, [this] { _on_close(); }, Qt::QueuedConnection);
    // Ends the process in case the loop has not ended it by then.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::_Exit(0);
    }).detach();
}

void PlayerApp::load_folder(const QString& folder, bool autoplay) {
    config["music_folder"] = folder.toStdString();
    save_config();
    _save_when_there = false;
    _first_track_sounds = false;  // another folder: its list replaces the track that sounds
    _come_back_when_read = false;
    _read_folder(folder, autoplay);
}

void PlayerApp::_read_folder(const QString& folder, bool autoplay) {
    folder_var->setText(QStringLiteral("Folder: %1").arg(folder));
    if (!player.playing) {
        title_var->setText(READING_TEXT);
        credit_var->clear();
    }
    count_var->setText(READING_TEXT);
    _play_when_read = autoplay;
    _folder_pending = true;
    _checking_files = false;
    _folder_ticket = _folders.read(text_path(folder.toStdString()));
}

void PlayerApp::_on_folder_progress(std::uint64_t ticket, std::size_t done, std::size_t total) {
    if (ticket == _folder_ticket && _folder_pending) {
        count_var->setText(QStringLiteral("Reading the music folder \u2026 %L1 of %L2")
                               .arg(static_cast<qulonglong>(done))
                               .arg(static_cast<qulonglong>(total)));
    }
}

// A folder without music stays watched by the reader, which answers again once it has some.
// The saved folder at start, a folder picked by hand and one that comes back all end here.
void PlayerApp::_on_folder_read(FolderReader::Found found) {
    if (found.ticket != _folder_ticket) {
        return;  // a request since replaced this one
    }
    const bool has_music = !found.items.empty();
    _folder_pending = false;
    _watching_folder = !has_music;
    _checking_files = found.unchecked > 0;
    _files_checked = 0;
    _files_to_check = found.unchecked;
    _files_missing = 0;
    if (std::exchange(_save_when_there, false) && found.folder_there) {
        save_config();  // the saved folder is there: written again, as when it was picked
    }
    if (!has_music && _first_track_sounds) {
        return;  // the track that sounds plays on until the folder has music again
    }
    log().info("The music folder was read: {} tracks.", found.items.size());
    const bool come_back = has_music && std::exchange(_come_back_when_read, false);
    const bool first_track = std::exchange(_first_track_sounds, false);
    _engine.post([items = std::move(found.items), first_track,
                  play = has_music && _play_when_read && !come_back](Player& engine) mutable {
        if (first_track) {
            engine.complete_items(std::move(items));
            return;
        }
        engine.set_items(std::move(items));
        if (play) {
            engine.play();
        }
    });
    if (!has_music) {
        title_var->setText(found.folder_there
                               ? QStringLiteral("No music found in that folder.")
                               : QStringLiteral("Waiting for the music folder \u2026"));
        credit_var->setText(
            found.folder_there
                ? QStringLiteral("Choose a folder that has mp3, ogg or flac files in it.")
                : QStringLiteral("It plays as soon as the folder is there."));
        return;
    }
    if (title_var->text() == READING_TEXT) {
        title_var->setText(NOTHING_YET_TEXT);  // until a track plays
    }
    if (come_back) {
        _come_back_after_restart(watchdog::restart_notes());
    }
}

// The files a playlist.json names are looked for after its list was handed on: those found
// missing are marked as they come (the list shows them in red), and the engine passes over them.
void PlayerApp::_on_files_checked(FolderReader::Checked checked) {
    if (checked.ticket != _folder_ticket || !_checking_files) {
        return;
    }
    _files_checked = checked.done;
    _files_missing += checked.missing.size();
    if (!checked.missing.empty()) {
        _engine.post([missing = std::move(checked.missing)](Player& engine) {
            engine.mark_missing(missing);
        });
    }
    _checking_files = !checked.last();
    refresh_list();
    if (_checking_files) {
        return;
    }
    log().info("Every file of the list was looked for: {} missing.", _files_missing);
    if (_files_missing > 0 && player.current() == nullptr) {  // else the track's credit shows
        credit_var->setText(QStringLiteral("%1 track(s) in the list are missing from the folder.")
                                .arg(_files_missing));
    }
}

// A banned track is gone on from (the engine skips it); any other stands where it stood.
void PlayerApp::_come_back_after_restart(const watchdog::RestartNotes& notes) {
    _engine.post(
        [track = notes.track, listening = notes.listening, place = notes.place](Player& engine) {
            const auto found = std::find_if(engine.items.begin(), engine.items.end(),
                                            [&](const Item& item) { return item.path == track; });
            const bool known = found != engine.items.end();
            const int position = known ? static_cast<int>(found - engine.items.begin()) : -1;
            const double from = known && engine.bad().contains(position) ? 0.0 : place;
            switch (listening) {
                case watchdog::Listening::playing:
                    engine.play(known ? std::optional(position) : std::nullopt, from);
                    break;
                case watchdog::Listening::paused:
                    engine.hold(position, from);
                    break;
                case watchdog::Listening::stopped:
                case watchdog::Listening::unknown:
                    engine.index = position;
                    break;
            }
        });
}

void PlayerApp::refresh_list() {
    _model->refresh();
    if (player.list_number == 0 || player.partial) {
        return;  // no list yet: the heading tells how far the reading has come
    }
    QString heading = QStringLiteral("Playlist (%1)").arg(player.items().size());
    if (_checking_files) {
        heading += QStringLiteral(" \u00B7 looking for the files \u2026 %1 of %2")
                       .arg(static_cast<qulonglong>(_files_checked))
                       .arg(static_cast<qulonglong>(_files_to_check));
    }
    count_var->setText(heading);
}

void PlayerApp::save_config() {
    _settings_writer.save(config);
}

void PlayerApp::flush_settings() {
    _settings_writer.flush();
}

void PlayerApp::on_prev() {
    _engine.post([](Player& engine) { engine.prev(); });
}

void PlayerApp::on_toggle() {
    _engine.post([](Player& engine) { engine.toggle(); });
}

void PlayerApp::on_next() {
    _engine.post([](Player& engine) { engine.next(); });
}

void PlayerApp::on_volume(int value) {
    _engine.post([value](Player& engine) { engine.set_volume(value / 100.0); });
    config["volume"] = value;
    save_config();
}

void PlayerApp::on_repeat(const QString& mode) {
    _engine.post([mode = mode.toStdString()](Player& engine) { engine.repeat = mode; });
    config["repeat"] = mode.toStdString();
    save_config();
}

void PlayerApp::on_shuffle(bool on) {
    _engine.post([on](Player& engine) { engine.set_shuffle(on); });
    config["shuffle"] = on;
    save_config();
}

void PlayerApp::on_pick_folder() {
    QString start = qtext(config.value("music_folder", ""));
    if (start.isEmpty()) {
        start = QDir::homePath();
    }
    const QString folder =
        prompts().choose_folder(root.get(), QStringLiteral("Choose the music folder"), start);
    if (!folder.isEmpty()) {
        load_folder(folder, true);
    }
}

void PlayerApp::on_pick_track() {
    const auto selected = tree->selectionModel()->selectedRows();
    if (!selected.isEmpty()) {
        _engine.post([row = selected.first().row()](Player& engine) { engine.play(row); });
    }
}

void PlayerApp::on_credits() {
    if (player.items().empty()) {
        prompts().info(root.get(), qtext(PRODUCT_NAME),
                       QStringLiteral("Open a music folder first."));
        return;
    }
    new CreditsWindow(*this);  // deletes itself when closed
}

bool PlayerApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == root.get() && event->type() == QEvent::Close) {
        _on_close();
    }
    return QObject::eventFilter(watched, event);
}

void PlayerApp::_build() {
    auto* layout = new QVBoxLayout(root.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header(root.get(), QStringLiteral("Background music for your shop."));
    _build_now_playing(root.get());
    _build_controls(root.get());
    _build_list(root.get());
    folder_var = text_label(root.get(), QStringLiteral("No folder chosen yet."), MUTED, BG, 8);
    folder_var->setContentsMargins(16, 0, 16, 12);
    layout->addWidget(folder_var);
}

void PlayerApp::_build_now_playing(QWidget* parent) {
    QFrame* box = card(parent, QStringLiteral("Now playing"));
    auto* inner = new QWidget(box);
    auto* lines = new QVBoxLayout(inner);
    lines->setContentsMargins(12, 6, 12, 12);
    lines->setSpacing(2);
    title_var = text_label(inner, NOTHING_YET_TEXT, INK, CARD, 14, true);
    credit_var = text_label(inner, QString(), MUTED, CARD, 9);
    for (QLabel* line : {title_var, credit_var}) {
        line->setWordWrap(true);
        line->setMaximumWidth(690);
        // An empty line keeps its height, so nothing below moves when a text is cleared.
        line->setMinimumHeight(line->fontMetrics().height());
        lines->addWidget(line);
    }
    box->layout()->addWidget(inner);
}

void PlayerApp::_build_controls(QWidget* parent) {
    auto* row_widget = new QWidget(parent);
    auto* row = new QHBoxLayout(row_widget);
    row->setContentsMargins(14, 12, 14, 0);
    row->setSpacing(0);

    auto* prev = styled_button(row_widget, QStringLiteral("|<<"), ButtonStyle::Ghost);
    play_btn = styled_button(row_widget, PLAY_TEXT, ButtonStyle::Primary);
    auto* next = styled_button(row_widget, QStringLiteral(">>|"), ButtonStyle::Ghost);
    set_width_in_characters(prev, 5, 24);
    set_width_in_characters(next, 5, 24);
    same_size_for_both_texts(play_btn, {PLAY_TEXT, PAUSE_TEXT});
    for (QPushButton* button : {prev, next}) {
        button->setFixedHeight(play_btn->height());
    }
    connect(prev, &QPushButton::clicked, this, [this] { on_prev(); });
    connect(play_btn, &QPushButton::clicked, this, [this] { on_toggle(); });
    connect(next, &QPushButton::clicked, this, [this] { on_next(); });
    row->addWidget(prev);
    row->addSpacing(6);
    row->addWidget(play_btn);
    row->addSpacing(6);
    row->addWidget(next);
    row->addSpacing(24);

    auto* volume = new QVBoxLayout;
    volume->setSpacing(0);
    volume->addWidget(text_label(row_widget, QStringLiteral("Volume"), MUTED, BG, 8));
    vol_var = new QSlider(Qt::Horizontal, row_widget);
    vol_var->setRange(0, 100);
    vol_var->setFixedWidth(150);
    vol_var->setValue(std::clamp(config.value("volume", 60), 0, 100));
    connect(vol_var, &QSlider::valueChanged, this, [this](int value) { on_volume(value); });
    volume->addWidget(vol_var);
    row->addLayout(volume);
    row->addStretch(1);

    row->addWidget(text_label(row_widget, QStringLiteral("Repeat"), MUTED, BG, 8));
    row->addSpacing(4);
    repeat_var = new QComboBox(row_widget);
    repeat_var->addItems({QStringLiteral("all"), QStringLiteral("one"), QStringLiteral("off")});
    repeat_var->setCurrentText(qtext(config.value("repeat", "all")));
    set_width_in_characters(repeat_var, 9, 24);
    connect(repeat_var, &QComboBox::textActivated, this,
            [this](const QString& mode) { on_repeat(mode); });
    row->addWidget(repeat_var);
    row->addSpacing(12);
    shuffle_var = new QCheckBox(QStringLiteral("Shuffle"), row_widget);
    shuffle_var->setChecked(config.value("shuffle", false));
    connect(shuffle_var, &QCheckBox::clicked, this, [this](bool on) { on_shuffle(on); });
    row->addWidget(shuffle_var);

    parent->layout()->addWidget(row_widget);
}

void PlayerApp::_build_list(QWidget* parent) {
    auto* heading_widget = new QWidget(parent);
    auto* heading = new QHBoxLayout(heading_widget);
    heading->setContentsMargins(16, 14, 16, 2);
    heading->setSpacing(0);
    count_var = text_label(heading_widget, QStringLiteral("Playlist"), MUTED, BG, 9, true);
    heading->addWidget(count_var);
    heading->addStretch(1);
    auto* info = styled_button(heading_widget, QStringLiteral("Track info"), ButtonStyle::Ghost);
    auto* open =
        styled_button(heading_widget, QStringLiteral("Open music folder..."), ButtonStyle::Ghost);
    connect(info, &QPushButton::clicked, this, [this] { on_credits(); });
    connect(open, &QPushButton::clicked, this, [this] { on_pick_folder(); });
    heading->addWidget(info);
    heading->addSpacing(8);
    heading->addWidget(open);
    parent->layout()->addWidget(heading_widget);

    auto* list_widget = new QWidget(parent);
    auto* list_layout = new QVBoxLayout(list_widget);
    list_layout->setContentsMargins(14, 0, 14, 10);
    tree = new QTreeView(list_widget);
    _model = new TrackListModel(player, tree);
    tree->setModel(_model);
    tree->setRootIsDecorated(false);
    tree->setUniformRowHeights(true);
    tree->setItemsExpandable(false);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The title takes whatever width the window gives; the length stays at the right edge.
    QHeaderView* columns = tree->header();
    columns->setStretchLastSection(false);
    columns->setSectionsMovable(false);
    columns->setSectionResizeMode(TrackListModel::NUMBER, QHeaderView::Fixed);
    columns->setSectionResizeMode(TrackListModel::TITLE, QHeaderView::Stretch);
    columns->setSectionResizeMode(TrackListModel::LENGTH, QHeaderView::Fixed);
    tree->setColumnWidth(TrackListModel::NUMBER, 42);
    tree->setColumnWidth(TrackListModel::LENGTH, 70);
    tree->setMinimumHeight(tree->header()->sizeHint().height() + 12 * tree->fontMetrics().height() +
                           8);
    connect(tree, &QTreeView::doubleClicked, this, [this] { on_pick_track(); });
    list_layout->addWidget(tree);
    static_cast<QVBoxLayout*>(parent->layout())->addWidget(list_widget, 1);
}

void PlayerApp::_on_player_change() {
    if (title_var == nullptr) {
        return;  // the window is not built yet
    }
    if (player.list_number != _shown_list) {
        _shown_list = player.list_number;
        _model->reload();
    }
    if (const Item* item = player.current()) {
        title_var->setText(qtext(item->title));
        const std::string credit = item->credit_line();
        if (!player.playing && !player.error.empty()) {
            credit_var->setText(qtext(player.error));  // why the music stopped
        } else {
            credit_var->setText(credit.empty()
                                    ? QStringLiteral("No licence recorded for this file.")
                                    : qtext(credit));
        }
    } else if (!player.error.empty()) {
        title_var->setText(qtext(player.error));
        credit_var->clear();
    }
    play_btn->setText(player.playing && !player.paused ? PAUSE_TEXT : PLAY_TEXT);
    if (player.playing && !player.partial && _watching_folder) {
        _folders.cancel();  // music again: its folder is there
        _watching_folder = false;
    } else if (!player.playing && player.error == NOTHING_PLAYABLE) {
        _watch_for_folder();
    }
    refresh_list();
    if (player.index >= 0) {
        tree->scrollTo(_model->index(player.index, 0));
    }
}

// Nobody may be there to press Play when a USB stick or a network share comes back.
void PlayerApp::_watch_for_folder() {
    const std::string folder = config.value("music_folder", "");
    if (folder.empty() || _folder_pending || _watching_folder) {
        return;
    }
    _play_when_read = true;
    _watching_folder = true;
    _checking_files = false;
    _folder_ticket = _folders.watch(text_path(folder));
}

void PlayerApp::_on_close() {
    _updates.closing();
    watchdog::closing();
    // The sound stops before the window goes; an engine that waits on a share is not waited for.
    if (!_engine.stop_within(CLOSE_LIMIT)) {
        log().warn(
            "The music did not stop within {} s (its storage does not answer); closing at once.",
            CLOSE_LIMIT.count());
        flush_settings();
        std::_Exit(0);
    }
    flush_settings();
    // Ends the loop even with Track info open. Not quit(): that closes every window itself,
    // and called from this close, Qt's Windows platform never returns from it.
    QCoreApplication::exit(0);
}

}  // namespace corvell
