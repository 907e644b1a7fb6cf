/*
 * Drives a real PlayerApp with its widgets against temporary folders of short audio files, and
 * checks what the window, the engine and config.json show afterwards. The PlayerAppTest fixture
 * builds the music folder, writes the settings and starts the program. Player work runs on the
 * engine thread and folders are read in the background, so a test first lets both catch up
 * (await_folder, act, settle) and only then reads the widgets. Settings are written on yet another
 * thread: flush_settings, or the end of the app, has to come before a look at the file. The
 * prompts() table and the process environment are shared between tests, so what a test changes
 * there is put back.
 */
#include "player_app.h"
#include "player_link.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>
#include <QWindow>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio_files.h"
#include "credits_window.h"
#include "environment.h"
#include "temp_dir.h"
#include "track_list_model.h"
#include "ui_common.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

const fs::path kAudio = CORVELL_TEST_AUDIO_DIR;
// The button's label is how the tests tell the two states apart: it names what a press would do,
// so kPlay shows while the music is paused or stopped, and kPause while it sounds.
const QString kPlay = QStringLiteral("\u25B6  Play");
const QString kPause = QStringLiteral("\u23F8  Pause");

// Answers the program's message boxes and folder chooser instead of a person.
class AnsweredPrompts {
public:
    // Keeps the program's own prompts, then puts recorders in their place. The recorders hold
    // `this`, which is why the class cannot be copied and why the destructor must put the old ones
    // back before the object is gone.
    AnsweredPrompts() : _saved(prompts()) {
        prompts().info = [this](QWidget*, const QString& title, const QString& text) {
            shown.push_back(title + QStringLiteral(": ") + text);
        };
        // Shares one recorder, so a warning and a plain message land in the same list in the order
        // they came; a test cannot tell from `shown` which kind it was.
        prompts().warning = prompts().info;
        prompts().choose_folder = [this](QWidget*, const QString&, const QString&) {
            // Read when the chooser is called, not when the recorder is set up, so a test may fill
            // in chosen_folder at any time before the press. Until then the answer is an empty
            // string.
            return chosen_folder;
        };
    }
    ~AnsweredPrompts() { prompts() = _saved; }
    AnsweredPrompts(const AnsweredPrompts&) = delete;
    AnsweredPrompts& operator=(const AnsweredPrompts&) = delete;

    // One entry per message, as "title: text", for example "Corvell Media Player: Open a music
    // folder first."
    std::vector<QString> shown;
    QString chosen_folder;

private:
    Prompts _saved;
};

// Records, each time the watched window hides, what `probe` says at that moment.
class HideWatcher final : public QObject {
public:
    explicit HideWatcher(std::function<bool()> probe) : _probe(std::move(probe)) {}
    // Qt calls a filter before the window handles the event, so the probe sees the state at that
    // moment and not after the close has finished. Returning false passes the event on; true would
    // swallow it.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Hide) {
            seen.push_back(_probe());
        }
        return false;
    }
    std::vector<bool> seen;

private:
    std::function<bool()> _probe;
};

// Fixture for the window tests. Its destructor body runs after the test's own locals, the app
// among them, are destroyed, and removes track info windows that are still open so that the next
// test's credits_windows() starts from none.
class PlayerAppTest : public ::testing::Test {
protected:
    ~PlayerAppTest() override {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (dynamic_cast<CreditsWindow*>(window) != nullptr) {
                delete window;
            }
        }
    }

    // A music folder of short real tracks; `manifest` (if any) becomes its playlist.json.
    fs::path music(int tracks, const json& manifest = nullptr) {
        // The folder is the same on each call within a test: music(0) returns it with the tracks
        // it already holds. A second call with tracks would throw, because copy_file refuses to
        // overwrite track0.wav.
        const fs::path folder = dir.path() / "music";
        fs::create_directories(folder);
        for (int i = 0; i < tracks; ++i) {
            fs::copy_file(kAudio / "tone.wav", folder / ("track" + std::to_string(i) + ".wav"));
        }
        if (!manifest.is_null()) {
            // The caller passes just the array of tracks; the object around it is added here. The
            // stream is a temporary, so the file is closed and complete before the program can
            // read it.
            std::ofstream(folder / "playlist.json") << json{{"tracks", manifest}}.dump();
        }
        return folder;
    }

    // With no settings no file is written, which is what makes a first start. With a music_folder
    // it returns only once the folder's answer has been taken in, so a test that needs the moment
    // before that has to build PlayerApp itself.
    std::unique_ptr<PlayerApp> start(const json& settings = json::object()) {
        if (!settings.empty()) {
            std::ofstream(config_path) << settings.dump();
        }
        auto app = std::make_unique<PlayerApp>(config_path);
        if (settings.contains("music_folder")) {
            await_folder(*app);
        }
        return app;
    }

    // Lets the UI loop take the folder reader's answer: a list, or the news that the folder
    // is missing or has no music (it is watched then).
    static void await_folder(PlayerApp& app) {
        // Waits up to 10 seconds while the UI loop runs, since the answer arrives through that
        // loop. The settle that follows lets the engine work on the new list and brings its view
        // back to the window.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !app.folder_pending(); }, 10'000));
        settle(app);
    }

    // Runs `work` on the engine thread, and lets the UI loop take the view it left.
    static void act(PlayerApp& app, const std::function<void(Player&)>& work) {
        // The order matters: the engine's work comes first, then the events it left for the UI
        // thread. Without processEvents the widgets and app.player would still show the earlier
        // view.
        app.engine().call(work);
        QApplication::processEvents();
    }

    // Lets what the window posted to the engine run, and the UI loop take its view.
    static void settle(PlayerApp& app) {
        // An empty job serves as a barrier: it has its turn after what was posted earlier, so once
        // it returns the click's work is done.
        act(app, [](Player&) {});
    }

    static double place(PlayerApp& app) {
        // Starts at -1, which no real place can be, so a job that never ran would show. The job
        // writes to this local by reference and relies on act returning only when the work is
        // over.
        double seconds = -1;
        act(app, [&](Player& engine) { seconds = engine.place(); });
        return seconds;
    }

    // Parses the file as it is on disk at this moment, and throws if it is absent or not JSON.
    // Flush the settings first, or the value may still be waiting on the writer's thread.
    json saved() const {
        std::ifstream in(config_path);
        return json::parse(in);
    }

    static QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

    // Asks Qt anew on each call, so the list holds the windows alive now. Qt gives them in no
    // promised order, so with several open do not rely on which comes first.
    static std::vector<CreditsWindow*> credits_windows() {
        std::vector<CreditsWindow*> windows;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* credits = dynamic_cast<CreditsWindow*>(window)) {
                windows.push_back(credits);
            }
        }
        return windows;
    }

    // Must be declared before config_path, which is built from it. Members go in reverse order, so
    // the directory outlives the others.
    TempDir dir;
    const fs::path config_path = dir.path() / "config.json";
    AnsweredPrompts answers;
};

TEST_F(PlayerAppTest, FirstStartShowsTheInitialTexts) {
    auto app = start();
    EXPECT_EQ(app->title_var->text(), "Nothing yet - open a music folder.");
    EXPECT_EQ(app->credit_var->text(), "");
    EXPECT_EQ(app->count_var->text(), "Playlist");
    EXPECT_EQ(app->folder_var->text(), "No folder chosen yet.");
    EXPECT_EQ(app->play_btn->text(), kPlay);
    EXPECT_EQ(app->vol_var->value(), 60);
    EXPECT_EQ(app->repeat_var->currentText(), "all");
    EXPECT_FALSE(app->shuffle_var->isChecked());
    EXPECT_EQ(app->root->windowTitle(), "Corvell Media Player");
    EXPECT_EQ(app->root->size(), QSize(760, 640));
    // The file did not exist before, so the start itself wrote it, with no control touched.
    EXPECT_TRUE(fs::exists(config_path));
}

TEST_F(PlayerAppTest, SavedFolderIsLoadedAndPlayedAtStart) {
    const fs::path folder = music(3);
    auto app = start({{"music_folder", folder.string()}, {"volume", 35}, {"repeat", "one"}});
    EXPECT_TRUE(app->player.playing);
    EXPECT_EQ(app->title_var->text(), "track0");
    EXPECT_EQ(app->credit_var->text(), "No licence recorded for this file.");
    EXPECT_EQ(app->count_var->text(), "Playlist (3)");
    EXPECT_EQ(app->folder_var->text(), "Folder: " + qpath(folder));
    EXPECT_EQ(app->play_btn->text(), kPause);
    EXPECT_EQ(app->vol_var->value(), 35);
    // The setting and the slider count 0 to 100 while the engine takes a fraction: 35 becomes
    // 0.35.
    EXPECT_EQ(app->player.volume, 0.35);
    EXPECT_EQ(app->repeat_var->currentText(), "one");
}

TEST_F(PlayerAppTest, AutoplayOffListsTheFolderWithoutPlaying) {
    auto app = start({{"music_folder", music(2).string()}, {"autoplay", false}});
    EXPECT_FALSE(app->player.playing);
    EXPECT_EQ(app->count_var->text(), "Playlist (2)");
    EXPECT_EQ(app->play_btn->text(), kPlay);
}

// A USB stick or a share that mounts after the program started, or a mount point still empty:
// the saved folder is watched from the first moment, and plays as soon as it has music.
TEST_F(PlayerAppTest, SavedFolderThatComesLaterPlaysAsSoonAsItHasMusic) {
    const fs::path folder = dir.path() / "stick";
    for (const bool mount_point : {false, true}) {
        SCOPED_TRACE(mount_point ? "an empty mount point" : "no folder yet");
        // Clears what the previous pass left: without this the second pass would find arrived.wav
        // and never see an empty mount point.
        fs::remove_all(folder);
        if (mount_point) {
            fs::create_directories(folder);
        }
        auto app = start({{"music_folder", folder.string()}});
        EXPECT_FALSE(app->player.playing);
        // The two passes look alike to the watcher but not to the person: an absent folder is
        // waited for, an empty one is reported as having no music.
        EXPECT_EQ(app->title_var->text(), mount_point
                                              ? QString("No music found in that folder.")
                                              : QString("Waiting for the music folder \u2026"));
        EXPECT_EQ(app->folder_var->text(), "Folder: " + qpath(folder));
        EXPECT_TRUE(app->watching_folder());

        // Does nothing in the mount point pass, where the folder is already there.
        fs::create_directories(folder);
        fs::copy_file(kAudio / "tone.wav", folder / "arrived.wav");
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->player.playing; }, 10'000));
        EXPECT_EQ(app->title_var->text(), "arrived");
        EXPECT_FALSE(app->watching_folder());
    }
}

// After a crash the player stands where the person at the shop left it: a pause comes back
// paused at its place (the device closed until Play), a stop comes back stopped on its track.
TEST_F(PlayerAppTest, AfterACrashTheMusicStandsWhereItWasLeft) {
    const fs::path folder = music(3);
    for (const auto listening : {watchdog::Listening::paused, watchdog::Listening::stopped}) {
        // The notes travel as they would after a real restart: formatted into an environment
        // variable, then read by watchdog::connect(). Both steps must come before the PlayerApp is
        // built, which is when it looks at them.
        watchdog::RestartNotes notes;
        notes.restarted = true;
        notes.track = (folder / "track1.wav").string();
        notes.listening = listening;
        notes.place = 0.1;  // within the 0.25 s track
        setenv(watchdog::NOTES_VARIABLE, watchdog::format_notes(notes).c_str(), 1);
        watchdog::connect();
        auto app = start({{"music_folder", folder.string()}});
        EXPECT_EQ(app->player.index, 1);
        EXPECT_EQ(app->title_var->text(), "track1");
        EXPECT_EQ(app->play_btn->text(), kPlay);
        EXPECT_FALSE(app->player.ready) << "the device opened for music that stands still";
        if (listening == watchdog::Listening::paused) {
            EXPECT_TRUE(app->player.playing && app->player.paused);
            // Exact equality is right here, because a paused track's place does not move and 0.1
            // must survive the trip through the notes' text. After Play the place runs on, so the
            // later check allows more.
            EXPECT_EQ(place(*app), 0.1);
            app->on_toggle();
            settle(*app);
            EXPECT_TRUE(app->player.playing && !app->player.paused);
            EXPECT_EQ(app->player.index, 1);
            EXPECT_GE(place(*app), 0.1);
        } else {
            EXPECT_FALSE(app->player.playing);
        }
    }
    unsetenv(watchdog::NOTES_VARIABLE);
    watchdog::connect();  // no notes for the tests after this one
}

// After a crash the track that was playing sounds again from its place before the folder's list
// is there; the list then takes it where it is.
TEST_F(PlayerAppTest, AfterACrashThePlayingTrackSoundsBeforeTheFolderIsRead) {
    const fs::path folder = music(3);
    // The tone lasts only 0.25 s and could not be resumed at 1.0 s, so track1 is replaced by 60
    // seconds of silence, long enough to be still playing at the last check.
    fs::remove(folder / "track1.wav");
    test::write_silent_wav(folder / "track1.wav", 60);
    watchdog::RestartNotes notes;
    notes.restarted = true;
    notes.track = (folder / "track1.wav").string();
    notes.listening = watchdog::Listening::playing;
    notes.place = 1.0;
    setenv(watchdog::NOTES_VARIABLE, watchdog::format_notes(notes).c_str(), 1);
    watchdog::connect();
    // Written by hand, not with start(), because start() waits for the folder and so runs the UI
    // loop, and the moment before the list arrives would be lost.
    std::ofstream(config_path) << json{{"music_folder", folder.string()}}.dump();
    PlayerApp app(config_path);
    // The UI loop has not run: the folder's list cannot have reached the engine.
    std::size_t listed = 0;
    bool sounding = false;
    double before = 0.0;
    // Calls the engine directly, not through act(), which would process UI events and could let
    // the folder's list in. The three values are taken in one job so that they belong to the same
    // moment.
    app.engine().call([&](Player& engine) {
        listed = engine.items.size();
        sounding = engine.playing && !engine.paused && engine.partial();
        before = engine.place();
    });
    // One item, the noted track alone, against the three that the folder's list brings later.
    EXPECT_EQ(listed, 1u);
    EXPECT_TRUE(sounding);
    EXPECT_GE(before, 1.0);

    await_folder(app);
    EXPECT_EQ(app.player.items().size(), 3u);
    EXPECT_EQ(app.player.index, 1);
    EXPECT_TRUE(app.player.playing && !app.player.paused);
    // `before` is at least 1.0, so a track begun anew by the arriving list would show a place near
    // 0 and fail.
    EXPECT_GE(place(app), before) << "the track started again";
    EXPECT_EQ(app.title_var->text(), "track1");
    EXPECT_EQ(app.count_var->text(), "Playlist (3)");
    unsetenv(watchdog::NOTES_VARIABLE);
    watchdog::connect();  // no notes for the tests after this one
}

// The settings are written at start only for a saved folder that is there: one that is gone,
// or a file in its place, leaves config.json as it was, also once the folder comes and plays.
TEST_F(PlayerAppTest, SavedFolderIsWrittenAgainAtStartOnlyWhenItIsThere) {
    // Built as text with two spaces after the colon, a spacing that json's dump() does not make. A
    // rewrite of the very same values would therefore still differ from it.
    const auto settings = [](const fs::path& folder) {
        return "{\"music_folder\":  " + json(folder.string()).dump() + ", \"volume\": 35}";
    };
    const fs::path file = dir.path() / "a-file";
    std::ofstream(file) << "not a folder";
    for (const fs::path& folder : {dir.path() / "stick", file}) {
        SCOPED_TRACE(folder.string());
        const std::string text = settings(folder);
        std::ofstream(config_path) << text;
        // Not start(), which would write its own dump of the settings over this text.
        auto app = std::make_unique<PlayerApp>(config_path);
        await_folder(*app);
        // Brings any pending write to disk first; otherwise an unwanted one could come after the
        // comparison and go unnoticed.
        app->flush_settings();
        EXPECT_EQ(test::read_file(config_path), text);
        if (folder != file) {
            fs::create_directories(folder);
            fs::copy_file(kAudio / "tone.wav", folder / "arrived.wav");
            ASSERT_TRUE(QTest::qWaitFor([&] { return app->player.playing; }, 10'000));
            app->flush_settings();
            EXPECT_EQ(test::read_file(config_path), text);
        }
    }
    const std::string text = settings(music(1));
    std::ofstream(config_path) << text;
    auto app = std::make_unique<PlayerApp>(config_path);
    await_folder(*app);
    app->flush_settings();
    // The counterpart: with the folder there, the file is written again, and the volume it held is
    // kept.
    EXPECT_NE(test::read_file(config_path), text);
    EXPECT_EQ(saved()["volume"], 35);
}

TEST_F(PlayerAppTest, ClosingTheWindowStopsTheSoundFirst) {
    auto app = start({{"music_folder", music(2).string()}});
    app->root->show();
    // The device must be open before the close, or finding the engine stopped at the hide would
    // prove nothing.
    ASSERT_TRUE(app->player.ready);
    HideWatcher watcher([&] { return app->engine().stopped(); });
    app->root->installEventFilter(&watcher);
    app->root->close();
    EXPECT_FALSE(app->root->isVisible());
    // A vector with a single true also says that the window hid exactly once.
    EXPECT_EQ(watcher.seen, std::vector<bool>{true});  // the output was down when it hid
}

TEST_F(PlayerAppTest, PlayWithoutAFolderSaysSo) {
    auto app = start();
    // The click only posts work to the engine, so the title changes after settle, not at once.
    QTest::mouseClick(app->play_btn, Qt::LeftButton);
    settle(*app);
    EXPECT_EQ(app->title_var->text(), "This folder has no music in it.");
}

TEST_F(PlayerAppTest, FolderWithoutAudioIsStillRemembered) {
    auto app = start();
    const fs::path folder = dir.path() / "documents";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "no music";
    answers.chosen_folder = qpath(folder);
    app->on_pick_folder();
    await_folder(*app);
    app->flush_settings();
    // "Playlist (0)" tells a folder that was read and held nothing from the bare "Playlist" of a
    // start with no folder.
    EXPECT_EQ(app->count_var->text(), "Playlist (0)");
    EXPECT_EQ(app->title_var->text(), "No music found in that folder.");
    EXPECT_EQ(app->credit_var->text(), "Choose a folder that has mp3, ogg or flac files in it.");
    EXPECT_EQ(saved()["music_folder"], folder.string());
}

TEST_F(PlayerAppTest, MissingFilesAreListedAndCounted) {
    const fs::path folder = music(1, json::array({{{"file", "track0.wav"}, {"title", "Here"}},
                                                  {{"file", "gone.mp3"}, {"title", "Gone"}}}));
    auto app = start({{"music_folder", folder.string()}, {"autoplay", false}});
    EXPECT_EQ(app->credit_var->text(), "1 track(s) in the list are missing from the folder.");
    const QAbstractItemModel* model = app->tree->model();
    ASSERT_EQ(model->rowCount(), 2);
    // Rows count from 0 but the shown number from 1, so row 1 reads 2.
    EXPECT_EQ(model->index(1, 0).data().toInt(), 2);
    EXPECT_EQ(model->index(1, 1).data().toString(), "Gone   (file missing)");
    EXPECT_EQ(model->index(1, 1).data(Qt::ForegroundRole).value<QBrush>().color(), QColor(BAD));
    // A file that is there gives no colour of its own, which leaves the view's default text colour
    // in force.
    EXPECT_FALSE(model->index(0, 1).data(Qt::ForegroundRole).isValid());
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "#");
    EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), "Length");
}

// A playlist.json's files are looked for while the music plays: one found missing turns red,
// and the music passes over it.
TEST_F(PlayerAppTest, FileFoundMissingWhileTheMusicPlaysIsShownAndPassedOver) {
    const fs::path folder = music(
        2,
        json::array({{{"file", "track0.wav"}}, {{"file", "gone.wav"}}, {{"file", "track1.wav"}}}));
    // Repeat must be off: the two real tracks last 0.25 s each, so the list soon runs out and the
    // player stops, which the wait below depends on.
    auto app = start({{"music_folder", folder.string()}, {"repeat", "off"}});
    const QAbstractItemModel* model = app->tree->model();
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->index(1, 1).data().toString(), "gone   (file missing)");
    EXPECT_EQ(model->index(1, 1).data(Qt::ForegroundRole).value<QBrush>().color(), QColor(BAD));
    EXPECT_EQ(app->count_var->text(), "Playlist (3)");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->player.playing; }, 10'000));
    // Row 2 lies behind the missing row 1, so ending here shows that the music went past it, and
    // the empty error that passing over a file is not reported as a failure.
    EXPECT_EQ(app->player.index, 2);
    EXPECT_EQ(app->player.error, "");
}

TEST_F(PlayerAppTest, PlayButtonFollowsPauseAndResume) {
    auto app = start({{"music_folder", music(2).string()}});
    ASSERT_EQ(app->play_btn->text(), kPause);
    QTest::mouseClick(app->play_btn, Qt::LeftButton);
    settle(*app);
    EXPECT_TRUE(app->player.paused);
    EXPECT_EQ(app->play_btn->text(), kPlay);
    QTest::mouseClick(app->play_btn, Qt::LeftButton);
    settle(*app);
    EXPECT_FALSE(app->player.paused);
    EXPECT_EQ(app->play_btn->text(), kPause);
}

TEST_F(PlayerAppTest, ControlsSaveTheirSettingsAtOnce) {
    auto app = start({{"music_folder", music(3).string()}, {"autoplay", false}});
    app->root->show();

    app->repeat_var->setFocus();
    QTest::keyClick(app->repeat_var, Qt::Key_Down);  // "all" -> "one"
    settle(*app);
    EXPECT_EQ(app->player.repeat, "one");
    app->flush_settings();  // written on the writer's thread
    EXPECT_EQ(saved()["repeat"], "one");

    QTest::mouseClick(app->shuffle_var, Qt::LeftButton);
    settle(*app);
    EXPECT_TRUE(app->player.shuffle);
    app->flush_settings();
    EXPECT_EQ(saved()["shuffle"], true);

    // Each of the 26 steps from 60 down to 35 is a change of its own; the last one has to win,
    // both in the engine and in the file.
    for (int value = 60; value >= 35; --value) {  // a drag
        app->vol_var->setValue(value);
        settle(*app);
    }
    EXPECT_EQ(app->player.volume, 0.35);
    app.reset();  // closing the program writes what is still pending
    EXPECT_EQ(saved()["volume"], 35);
}

TEST_F(PlayerAppTest, DoubleClickPlaysTheRow) {
    auto app = start({{"music_folder", music(3).string()}, {"autoplay", false}});
    app->root->show();
    // The rows get their places only once the window is laid out; visualRect before that would not
    // give a spot to click.
    QApplication::processEvents();
    const QRect row = app->tree->visualRect(app->tree->model()->index(2, 1));
    // Qt's item views take a double click only on the row they last saw pressed, so a plain click
    // on the same spot has to come first.
    QTest::mouseClick(app->tree->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseDClick(app->tree->viewport(), Qt::LeftButton, {}, row.center());
    settle(*app);
    EXPECT_EQ(app->player.index, 2);
    EXPECT_TRUE(app->player.playing);
    EXPECT_EQ(app->title_var->text(), "track2");
    EXPECT_TRUE(app->tree->model()->index(2, 1).data(Qt::FontRole).value<QFont>().bold());
}

TEST_F(PlayerAppTest, TrackInfoListsEveryTrackAndCountsTheUnrecorded) {
    const fs::path folder = music(
        5, json::array({
               {{"file", "track0.wav"}, {"title", "A"}, {"author", "Ann"}, {"license", "CC0"}},
               {{"file", "track1.wav"}, {"title", "B"}, {"license", "CC BY 4.0"}},
               {{"file", "track2.wav"}, {"title", "C"}, {"author", "Cy"}},
               {{"file", "track3.wav"}, {"title", "D"}},
               {{"file", "track4.wav"}, {"title", "E"}, {"author", "Eve"}, {"license", "CC0"}},
           }));
    auto app = start({{"music_folder", folder.string()}, {"autoplay", false}});
    app->on_credits();
    const auto windows = credits_windows();
    ASSERT_EQ(windows.size(), 1u);
    const CreditsWindow& credits = *windows.front();
    EXPECT_EQ(credits.windowTitle(), "Track info");
    ASSERT_EQ(credits.list->topLevelItemCount(), 5);
    const QTreeWidgetItem* b = credits.list->topLevelItem(1);
    EXPECT_EQ(b->text(0), "B");
    EXPECT_EQ(b->text(1), "Unknown");
    EXPECT_EQ(b->text(2), "CC BY 4.0");
    EXPECT_EQ(credits.list->topLevelItem(3)->text(2), "not recorded");
    ASSERT_NE(credits.note, nullptr);
    // A track counts as unrecorded when it has no licence: track2, which has only an author, and
    // track3, which has nothing, make 2. Track1 has a licence but no author and is not counted;
    // its author just reads "Unknown".
    EXPECT_EQ(static_cast<QLabel*>(credits.note)->text(),
              "2 track(s) have nothing recorded - they were put in the folder by hand, not by "
              "the Gleanhouse.");
    QStringList buttons;
    for (const QPushButton* button : credits.findChildren<QPushButton*>()) {
        buttons << button->text();
    }
    EXPECT_EQ(buttons, QStringList({"Open the music folder", "Close"}));
}

TEST_F(PlayerAppTest, TrackInfoWithoutUnrecordedTracksHasNoNote) {
    // The licence alone is enough: no author is given, and still there is no note, which shows as
    // a null pointer and not as an empty label.
    const fs::path folder = music(1, json::array({{{"file", "track0.wav"}, {"license", "CC0"}}}));
    auto app = start({{"music_folder", folder.string()}, {"autoplay", false}});
    app->on_credits();
    ASSERT_EQ(credits_windows().size(), 1u);
    EXPECT_EQ(credits_windows().front()->note, nullptr);
}

TEST_F(PlayerAppTest, TrackInfoNeedsAFolderAndOpensOneWindowPerPress) {
    auto app = start();
    app->on_credits();
    EXPECT_TRUE(credits_windows().empty());
    EXPECT_EQ(answers.shown,
              std::vector<QString>{"Corvell Media Player: Open a music folder first."});

    // The false lists the folder without playing it, as autoplay off does at start.
    app->load_folder(qpath(music(2)), false);

    await_folder(*app);
    app->on_credits();
    app->on_credits();
    EXPECT_EQ(credits_windows().size(), 2u);
}

TEST_F(PlayerAppTest, OpeningAFolderThatIsGoneWarns) {
    // An empty path and a path that is not there get the same warning, hence two equal entries
    // below.
    open_folder(QString());
    open_folder(qpath(dir.path() / "deleted"));
    EXPECT_EQ(answers.shown,
              std::vector<QString>(2, "Corvell Media Player: That folder does not exist yet."));
}

TEST_F(PlayerAppTest, TrackModelPassesQtsModelChecks) {
    auto app = start({{"music_folder", music(3).string()}, {"autoplay", false}});
    // Watches the model's signals through the changes below and ends the program on the first
    // broken rule. It is declared after the app, so it goes before the model it watches.
    QAbstractItemModelTester tester(app->tree->model(),
                                    QAbstractItemModelTester::FailureReportingMode::Fatal);
    act(*app, [](Player& engine) { engine.play(1); });
    app->load_folder(qpath(music(0)), false);  // same folder, same three tracks
    await_folder(*app);
    act(*app, [](Player& engine) { engine.set_items({}); });
    app->refresh_list();
    EXPECT_EQ(app->tree->model()->rowCount(), 0);
}

TEST_F(PlayerAppTest, AChangeRepaintsOnlyTheRowsThatChanged) {
    const fs::path folder = music(5);
    auto app = start({{"music_folder", folder.string()}, {"autoplay", false}});
    // Set up after the start, so the signals of the first filling are not counted.
    QSignalSpy changed(app->tree->model(), &QAbstractItemModel::dataChanged);
    fs::remove(folder / "track2.wav");
    // The engine is asked for row 2, finds its file gone and moves on to row 3: one row turns to
    // missing and one to now playing.
    act(*app, [](Player& engine) { engine.play(2); });  // row 2 (gone), row 3 (now playing)
    std::set<int> rows;
    for (const auto& signal : changed) {
        const auto top = signal[0].toModelIndex();
        const auto bottom = signal[1].toModelIndex();
        // The two arguments are the corners of the changed area; equal rows mean that a signal
        // covers one row and not a stretch of unchanged ones.
        EXPECT_EQ(top.row(), bottom.row());
        rows.insert(top.row());
    }
    EXPECT_EQ(rows, (std::set<int>{2, 3}));
}

// Where a widget sits in its window.
QRect placed(const QWidget* widget) {
    // Measured from the window's own corner, so moving the window on the screen changes nothing.
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

TEST_F(PlayerAppTest, TheWindowNeverJumps) {
    const fs::path folder = dir.path() / "long";
    fs::create_directories(folder);
    for (const char* name : {"a.wav", "b.wav"}) {
        test::write_silent_wav(folder / name, 600);  // still playing when the test looks
    }
    auto app = start({{"music_folder", folder.string()}, {"repeat", "off"}});
    app->root->show();
    QApplication::processEvents();
    QWidget* row = app->play_btn->parentWidget();
    const auto layout = [&] {
        QApplication::processEvents();
        // Positions in this list matter below: the row first, the track list second, the buttons
        // from index 2 on. Events are processed beforehand so that a pending relayout cannot hide
        // a jump.
        std::vector<QRect> rects = {placed(row), placed(app->tree)};
        for (QObject* child : row->children()) {
            if (auto* button = qobject_cast<QPushButton*>(child)) {
                rects.push_back(placed(button));
            }
        }
        return rects;
    };
    ASSERT_TRUE(app->player.playing);
    // The layout during play is the measure; each state after it, with its longer, shorter or
    // empty texts, must give the very same rectangles.
    const auto playing = layout();
    for (const QRect& button : std::vector<QRect>(playing.begin() + 2, playing.end())) {
        EXPECT_EQ(button.height(), playing[2].height());  // the three buttons, one height
    }

    QTest::mouseClick(app->play_btn, Qt::LeftButton);
    settle(*app);
    ASSERT_TRUE(app->player.paused);
    EXPECT_EQ(layout(), playing) << "paused";

    fs::remove_all(folder);  // every track gone: the engine gives up
    act(*app, [](Player& engine) { engine.play(1); });
    ASSERT_FALSE(app->player.playing);
    EXPECT_EQ(layout(), playing) << "nothing playable";

    const fs::path broken = dir.path() / "broken";
    fs::create_directories(broken);
    std::ofstream(broken / "bad.mp3") << "not audio";
    app->load_folder(qpath(broken), true);  // a fresh list, none of it playable
    await_folder(*app);
    ASSERT_EQ(app->title_var->text(),
              "None of the files in this folder could be played. Try another folder.");
    EXPECT_EQ(layout(), playing) << "nothing playable from the start";

    act(*app, [](Player& engine) {
        engine.set_items({});
        engine.play();
    });
    ASSERT_EQ(app->title_var->text(), "This folder has no music in it.");
    ASSERT_EQ(app->credit_var->text(), "");
    EXPECT_EQ(layout(), playing) << "no music";

    act(*app, [&](Player& engine) {
        // Shutting the engine down first makes the next play open the sound device again, and with
        // an unknown driver name that fails. The name is put back in the same job, since the
        // environment is shared with the tests that follow.
        engine.shutdown();
        setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
        Item track;
        track.path = (dir.path() / "a.wav").string();
        engine.set_items({track});
        engine.play();
        setenv("SDL_AUDIODRIVER", "disk", 1);
    });
    ASSERT_EQ(app->title_var->text(),
              "No sound device was found. Check the speakers, then press Play.");
    EXPECT_EQ(layout(), playing) << "no sound device";
}

TEST_F(PlayerAppTest, TrackInfoIsADialogOfTheMainWindow) {
    auto app = start({{"music_folder", music(2).string()}, {"autoplay", false}});
    app->root->show();
    app->on_credits();
    ASSERT_EQ(credits_windows().size(), 1u);
    CreditsWindow* credits = credits_windows().front();
    QApplication::processEvents();
    EXPECT_EQ(credits->windowType(), Qt::Dialog);
    EXPECT_FALSE(credits->isModal());
    // A widget has a native window only once it has been shown, so both windows are on the screen
    // before their handles are compared.
    ASSERT_NE(credits->windowHandle(), nullptr);
    EXPECT_EQ(credits->windowHandle()->transientParent(), app->root->windowHandle());
}

TEST_F(PlayerAppTest, TitleColumnTakesTheSpareWidth) {
    auto app = start({{"music_folder", music(2).string()}, {"autoplay", false}});
    app->root->show();
    for (const int width : {760, 1200}) {
        app->root->resize(width, 640);
        QApplication::processEvents();
        const QHeaderView* columns = app->tree->header();
        const int length = TrackListModel::LENGTH;
        // Left edge plus width of the last column must equal the visible width. With the outer
        // columns fixed at 42 and 70, the title gets what remains, the width less 112.
        EXPECT_EQ(columns->sectionViewportPosition(length) + columns->sectionSize(length),
                  app->tree->viewport()->width())
            << width;  // Length ends at the right edge, no empty stub beside it
        EXPECT_EQ(columns->sectionSize(TrackListModel::NUMBER), 42);
        EXPECT_EQ(columns->sectionSize(length), 70);
    }
}

TEST_F(PlayerAppTest, StoppedWithAnErrorTheCreditLineSaysWhy) {
    const fs::path folder = music(2);
    auto app = start({{"music_folder", folder.string()}});
    ASSERT_TRUE(app->player.playing);
    fs::remove_all(folder);  // the USB stick is pulled out
    // The loss is noticed when the engine needs a file again; with tracks of 0.25 s that comes
    // soon, well inside the 20 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->player.playing; }, 20'000));
    ASSERT_FALSE(app->player.playing);
    // Only the beginning is compared, because either of the two tracks may have been the last one
    // to play.
    EXPECT_TRUE(app->title_var->text().startsWith("track"));  // the last track's name stays
    EXPECT_EQ(app->credit_var->text(),
              "None of the files in this folder could be played. Try another folder.");
    EXPECT_EQ(app->play_btn->text(), kPlay);
}

TEST_F(PlayerAppTest, MusicComesBackWithItsFolder) {
    const fs::path folder = music(2);
    auto app = start({{"music_folder", folder.string()}});
    ASSERT_TRUE(app->player.playing);
    const fs::path away = dir.path() / "unplugged";
    // Renaming takes the whole folder away in one step and keeps the files, so the same ones can
    // return below.
    fs::rename(folder, away);  // the USB stick is pulled out
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->player.playing; }, 20'000));
    ASSERT_FALSE(app->player.playing);
    EXPECT_TRUE(app->watching_folder());
    // Long enough for two looks at the folder plus half a second to spare, in milliseconds. The
    // looks that find nothing must neither start the music nor end the watching.
    QTest::qWait(2 * FOLDER_LOOK_INTERVAL.count() * 1000 + 500);  // looked at, still away
    EXPECT_FALSE(app->player.playing);

    fs::rename(away, folder);  // and put back
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->player.playing; }, 10'000));
    EXPECT_FALSE(app->watching_folder());
    // The usual credit line is back, so the error text shown while the folder was away has been
    // cleared.
    EXPECT_EQ(app->credit_var->text(), "No licence recorded for this file.");
}

TEST(CenterTest, PlacesWindowsAThirdDownTheScreen) {
    struct Case {
        QSize screen;
        int width, height;
        QRect expected;
    };
    // Half the spare width goes to the left and a third of the spare height above, rounded down:
    // (1920 - 760) / 2 = 580 and (1080 - 640) / 3 = 146. Where the window is larger than the
    // screen the spare would be negative, as 600 - 640 is, and the place is held at 0 while the
    // size stays as asked.
    const std::vector<Case> cases = {
        {{1920, 1080}, 760, 640, {580, 146, 760, 640}},
        {{1366, 768}, 760, 560, {303, 69, 760, 560}},
        {{1024, 600}, 760, 640, {132, 0, 760, 640}},
        {{640, 480}, 760, 640, {0, 0, 760, 640}},
    };
    for (const auto& [screen, width, height, expected] : cases) {
        EXPECT_EQ(center_geometry(screen, width, height), expected) << screen.width();
    }
}

}  // namespace
}  // namespace corvell
