#include "ui_common.h"

#include <map>
#include <utility>

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "config_manager.h"
#include "file_text.h"
#include "logging.h"
#include "version.h"

namespace corvell {

namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("ui_common");
    return *logger;
}

// The sheet has no selector, so it also reaches any child of the widget it is set on; the band and
// the cards use an object name instead.
QString colour_sheet(const QString& color, const QString& bg) {
    return QStringLiteral("color: %1; background: %2;").arg(color, bg);
}

// The web site's bare domain: "https://www.corvell.example" gives "corvell.example".
QString bare_domain(std::string_view url) {
    // The host is empty when the address has no scheme, as QUrl then reads it all as a path.
    QString host = QUrl(qtext(url)).host();
    if (host.startsWith(QStringLiteral("www."))) {
        host.remove(0, 4);
    }
    return host;
}

class LinkLabel final : public QLabel {
public:
    LinkLabel(QWidget* parent, const QString& text, QString url)
        : QLabel(text, parent), _url(std::move(url)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) {
            open_url(_url);
        }
    }

private:
    QString _url;
};

}  // namespace

QString qtext(std::string_view text) {
    // The size is passed along, so the text need not end in a null byte. It is read as UTF-8.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QFont ui_font(int points, bool bold) {
    QFont font(QString::fromLatin1(FONT_FAMILY), points);
    font.setBold(bold);
    return font;
}

QLabel* text_label(QWidget* parent, const QString& text, const char* color, const char* bg,
                   int points, bool bold) {
    auto* label = new QLabel(text, parent);
    label->setFont(ui_font(points, bold));
    label->setStyleSheet(colour_sheet(QString::fromLatin1(color), QString::fromLatin1(bg)));
    return label;
}

QPushButton* styled_button(QWidget* parent, const QString& text, ButtonStyle style) {
    auto* button = new QPushButton(text, parent);
    const bool primary = style == ButtonStyle::Primary;
    // The sheet in style_buttons() selects on this property, so both words must match it exactly.
    // A change after the button has been styled shows only once the style is applied again.
    button->setProperty("buttonStyle", primary ? "Primary" : "Ghost");
    button->setFont(ui_font(9, primary));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Returned by reference, so a caller can point it at another folder. Images already asked for stay
// as they were, because the cache is keyed by name and size, not by folder.
QString& assets_folder() {
    // The packaged program carries its images inside the executable.
    static QString folder = PACKAGED ? QStringLiteral(":/assets")
                                     : QString::fromStdString(path_text(RESOURCE_DIR / "assets"));
    return folder;
}

QString asset_path(const QString& name) {
    return assets_folder() + QLatin1Char('/') + name;
}

// Gives nothing when the file is missing or cannot be decoded, and that answer is cached too: a
// file that appears later is not picked up. For the UI thread only, since it makes pixmaps and the
// cache has no lock.
std::optional<QPixmap> load_image(const QString& name, int subsample) {
    // Filled on first request, never emptied: a self-update may remove the resource folder
    // while the program runs, and windows built later still get the images read before.
    static std::map<std::pair<QString, int>, std::optional<QPixmap>> _image_cache;
    const auto key = std::make_pair(name, subsample);
    if (const auto found = _image_cache.find(key); found != _image_cache.end()) {
        return found->second;
    }
    std::optional<QPixmap> entry;
    const QString path = asset_path(name);
    if (QFileInfo::exists(path)) {
        QImageReader reader(path);
        QImage image = reader.read();
        if (image.isNull()) {
            log().debug("Could not load the image {}: {}", path.toStdString(),
                        reader.errorString().toStdString());
        } else {
            if (subsample > 1) {
                // Whole-number division on each side: 403 x 100 with a subsample of 8 gives 50 x
                // 12. The minimum of 1 keeps a tiny image from shrinking to nothing, as 5 / 8 is
                // 0.
                image = image.scaled(std::max(1, image.width() / subsample),
                                     std::max(1, image.height() / subsample), Qt::IgnoreAspectRatio,
                                     Qt::SmoothTransformation);
            }
            entry = QPixmap::fromImage(image);
        }
    }
    _image_cache.emplace(key, entry);
    return entry;
}

void apply_icon(QWidget* window) {
#ifdef _WIN32
    const QIcon ico(asset_path(QStringLiteral("icon.ico")));
    // An icon made from a file name can be non-null although the file does not exist, so that is
    // checked separately. If either check fails, the logo below is used.
    if (QFileInfo::exists(asset_path(QStringLiteral("icon.ico"))) && !ico.isNull()) {
        window->setWindowIcon(ico);
        return;
    }
#endif
    if (const auto logo = load_image(QStringLiteral("logo.png"), 8)) {
        window->setWindowIcon(QIcon(*logo));
    }
}

void open_url(const QString& url) {
    // Success means the system accepted the address, not that the page loaded. A failure is only
    // logged; the user sees no message.
    if (!QDesktopServices::openUrl(QUrl(url))) {
        log().warn("Could not open {}: {}", url.toStdString(), "no web browser could be started");
    }
}

// An empty colour or background stands for navy on the card colour; the header passes its own pair
// to suit the dark band.
QLabel* link_label(QWidget* parent, const QString& text, const QString& url, const QString& color,
                   const QString& bg, int size, bool underline) {
    auto* label = new LinkLabel(parent, text, url);
    QFont font = ui_font(size);
    font.setUnderline(underline);
    label->setFont(font);
    label->setStyleSheet(colour_sheet(color.isEmpty() ? QString::fromLatin1(NAVY) : color,
                                      bg.isEmpty() ? QString::fromLatin1(CARD) : bg));
    return label;
}

QFrame* header(QWidget* parent, const QString& subtitle) {
    auto* band = new QFrame(parent);
    band->setObjectName(QStringLiteral("headerBand"));
    // Limited to the band by its object name, so the background does not spread to the widgets
    // inside it.
    band->setStyleSheet(
        QStringLiteral("#headerBand { background: %1; }").arg(QString::fromLatin1(NAVY)));
    auto* row = new QHBoxLayout(band);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(0);

    auto logo = load_image(QStringLiteral("logo_dark.png"), 5);
    if (!logo) {
        logo = load_image(QStringLiteral("logo.png"), 5);
    }
    // With neither logo available the band simply starts with the titles.
    if (logo) {
        auto* picture = new QLabel(band);
        picture->setPixmap(*logo);
        picture->setStyleSheet(colour_sheet(QString::fromLatin1(NAVY), QString::fromLatin1(NAVY)));
        row->addWidget(picture, 0, Qt::AlignVCenter);
        row->addSpacing(12);
    }

    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->addWidget(text_label(band, qtext(PRODUCT_NAME), "white", NAVY, 13, true));
    const QString shown =
        subtitle.isEmpty()
            ? QStringLiteral("Free images, video, music and fonts for your promotions.")
            : subtitle;
    titles->addWidget(text_label(band, shown, "#B9C6DC", NAVY, 9));
    row->addLayout(titles);
    row->setAlignment(titles, Qt::AlignVCenter);
    // Takes up the spare width, which pushes the links and the version added after it to the right
    // edge.
    row->addStretch(1);

    const QString link_colour = QStringLiteral("#B9C6DC");
    const QString navy = QString::fromLatin1(NAVY);
    row->addWidget(link_label(band, QStringLiteral("Manual"), qtext(MANUAL_URL), link_colour, navy),
                   0, Qt::AlignVCenter);
    row->addSpacing(6);
    auto* separator = new QLabel(QStringLiteral("|"), band);
    separator->setStyleSheet(colour_sheet(QStringLiteral("#3C5480"), navy));
    row->addWidget(separator, 0, Qt::AlignVCenter);
    row->addSpacing(10);
    row->addWidget(
        link_label(band, bare_domain(WEBSITE_URL), qtext(WEBSITE_URL), link_colour, navy), 0,
        Qt::AlignVCenter);
    row->addSpacing(10);
    row->addWidget(text_label(band, QStringLiteral("v") + qtext(VERSION), GOLD, NAVY, 10, true), 0,
                   Qt::AlignVCenter);

    parent->layout()->addWidget(band);
    return band;
}

// Returns the inner box, not the outer widget that was added to the parent: callers put their
// content in the box's layout, below the title if there is one.
QFrame* card(QWidget* parent, const QString& title) {
    auto* outer = new QWidget(parent);
    auto* outer_layout = new QVBoxLayout(outer);
    // The outer widget only provides the gap around the box. With no bottom margin, stacked cards
    // stand 12 pixels apart through their top margins, plus the parent layout's own spacing.
    outer_layout->setContentsMargins(14, 12, 14, 0);
    auto* box = new QFrame(outer);
    box->setObjectName(QStringLiteral("card"));
    // Without the selector, labels inside the card would get the border as well.
    box->setStyleSheet(QStringLiteral("#card { background: %1; border: 1px solid %2; }")
                           .arg(QString::fromLatin1(CARD), QString::fromLatin1(LINE)));
    outer_layout->addWidget(box);
    auto* content = new QVBoxLayout(box);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    if (!title.isEmpty()) {
        auto* title_label = text_label(box, title, INK, CARD, 10, true);
        title_label->setContentsMargins(12, 10, 12, 0);
        content->addWidget(title_label);
    }
    parent->layout()->addWidget(outer);
    return box;
}

QStyle* style_buttons(QApplication& app) {
    // The Play and Pause symbols, for systems whose fonts lack them: the font system falls
    // back to an application font as to any other.
    QFontDatabase::addApplicationFont(asset_path(QStringLiteral("symbols.ttf")));
    // Where the system lacks the family, an installed sans face stands in for it.
    QFont::insertSubstitutions(QString::fromLatin1(FONT_FAMILY),
                               {QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans"),
                                QStringLiteral("Liberation Sans")});
    QStyle* style = QApplication::setStyle(QStringLiteral("Fusion"));
    // Pressed padding moves the text one pixel down and right without resizing the button: for
    // Primary, 7 + 7 becomes 8 + 6 vertically and 14 + 14 becomes 15 + 13 horizontally. Ghost has
    // one pixel less vertical padding because its border adds one, so both kinds are equally tall.
    app.setStyleSheet(QStringLiteral(R"(
QPushButton[buttonStyle="Primary"] {
    background: %1; color: white; border: 0; padding: 7px 14px;
}
QPushButton[buttonStyle="Primary"]:hover { background: %2; }
QPushButton[buttonStyle="Primary"]:pressed { background: %2; padding: 8px 13px 6px 15px; }
QPushButton[buttonStyle="Primary"]:disabled { background: #9AA6B8; }
QPushButton[buttonStyle="Ghost"] {
    background: %3; color: %1; border: 1px solid #B8C0CC; padding: 6px 12px;
}
QPushButton[buttonStyle="Ghost"]:hover { background: #EEF2F8; }
QPushButton[buttonStyle="Ghost"]:pressed {
    background: #DCE3EE; border-color: %1; padding: 7px 11px 5px 13px;
}
)")
                          .arg(QString::fromLatin1(NAVY), QString::fromLatin1(NAVY_DARK),
                               QString::fromLatin1(CARD)));
    // setStyle() gives null for a style name it does not know; the style in use is returned then.
    return style != nullptr ? style : QApplication::style();
}

// Centres across, but leaves a third of the spare height above and two thirds below: 900 x 600 on
// 1920 x 1080 goes to x = 1020 / 2 = 510 and y = 480 / 3 = 160. A window larger than the screen
// starts at 0, so its top left corner stays visible.
QRect center_geometry(const QSize& screen, int width, int height) {
    const auto floor_div = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    const int x = std::max(0, floor_div(screen.width() - width, 2));
    const int y = std::max(0, floor_div(screen.height() - height, 3));
    return {x, y, width, height};
}

void center(QWidget* window, int width, int height) {
    // Other waiting events are handled here too, so their handlers may run before this call
    // returns.
    QCoreApplication::processEvents();  // finish pending layout so the screen is current
    const QScreen* screen =
        window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
    const QRect place = center_geometry(screen->geometry().size(), width, height);
    window->resize(place.size());
    window->move(place.topLeft());
}

// Returned by reference, so the dialogs can be replaced for the whole process. The default ones
// are modal and return once closed; the folder picker gives an empty string when cancelled.
Prompts& prompts() {
    static Prompts current{
        [](QWidget* parent, const QString& title, const QString& text) {
            QMessageBox::information(parent, title, text);
        },
        [](QWidget* parent, const QString& title, const QString& text) {
            QMessageBox::warning(parent, title, text);
        },
        [](QWidget* parent, const QString& title, const QString& start) {
            return QFileDialog::getExistingDirectory(parent, title, start);
        },
    };
    return current;
}

}  // namespace corvell
