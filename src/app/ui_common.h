#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRect>
#include <QString>

class QApplication;
class QFrame;
class QStyle;
class QWidget;

// The look every window of the program shares: palette, fonts, header band, cards, the two
// button styles, links, shipped images and placing windows. UI thread only.
namespace corvell {

inline constexpr const char* NAVY = "#16305B";
inline constexpr const char* NAVY_DARK = "#0F2140";
inline constexpr const char* GOLD = "#C8A15A";
inline constexpr const char* INK = "#1F2937";
inline constexpr const char* MUTED = "#6B7280";
inline constexpr const char* BG = "#F5F6F8";
inline constexpr const char* CARD = "#FFFFFF";
inline constexpr const char* LINE = "#E3E6EB";
inline constexpr const char* BAD = "#B91C1C";

inline constexpr const char* FONT_FAMILY = "Segoe UI";

// The two button styles; every button of the program wears one of them.
enum class ButtonStyle { Primary, Ghost };

// UTF-8 text (what the core speaks) as a Qt string.
QString qtext(std::string_view text);

QFont ui_font(int points, bool bold = false);

// A label in the kit's font and colours.
QLabel* text_label(QWidget* parent, const QString& text, const char* color, const char* bg,
                   int points, bool bold = false);

QPushButton* styled_button(QWidget* parent, const QString& text, ButtonStyle style);

// Where the shipped images are read from: "assets" under RESOURCE_DIR, or the copy built into
// the packaged program. Tests may point it elsewhere before the first image is read.
QString& assets_folder();
QString asset_path(const QString& name);

// The shipped image, reduced by `subsample`; read from disk at most once per run and pair
// (name, subsample), a missing or unreadable file included. Nothing when there is none.
std::optional<QPixmap> load_image(const QString& name, int subsample = 1);

void apply_icon(QWidget* window);
void open_url(const QString& url);

// A clickable text that opens `url` in the web browser. Empty colours give NAVY on CARD.
QLabel* link_label(QWidget* parent, const QString& text, const QString& url,
                   const QString& color = {}, const QString& bg = {}, int size = 9,
                   bool underline = true);

// The band at the top of `parent` (whose layout must be a QVBoxLayout): logo, product name,
// subtitle, links and version.
QFrame* header(QWidget* parent, const QString& subtitle = {});

// A white bordered box below what `parent` holds; the caller fills the returned box, whose
// layout is a QVBoxLayout.
QFrame* card(QWidget* parent, const QString& title = {});

// The Fusion style and the two button styles, once, before any button exists.
QStyle* style_buttons(QApplication& app);

// Where `center` puts a window of `width` x `height` on a screen of the given size: centred
// across, a third of the free height above it.
QRect center_geometry(const QSize& screen, int width, int height);
void center(QWidget* window, int width, int height);

// The program's modal questions, behind one seam so that tests can answer them.
struct Prompts {
    std::function<void(QWidget* parent, const QString& title, const QString& text)> info;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warning;
    std::function<QString(QWidget* parent, const QString& title, const QString& start)>
        choose_folder;  // "" when cancelled
};
Prompts& prompts();

}  // namespace corvell
