#include "ui_common.h"

#include <fstream>

#include <QApplication>
#include <QFrame>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;

// The Play and Pause symbols are drawn, not shown as empty boxes, even where the system's fonts
// lack them: the suite runs this once more with DejaVu as the only font.
TEST(SymbolFontTest, PlayAndPauseSymbolsHaveGlyphs) {
    for (const char32_t symbol : {U'\u25B6', U'\u23F8'}) {
        QTextLayout layout(QString::fromUcs4(&symbol, 1), QApplication::font());
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        ASSERT_FALSE(runs.isEmpty());
        for (const QGlyphRun& run : runs) {
            for (const quint32 glyph : run.glyphIndexes()) {
                EXPECT_NE(glyph, 0U)
                    << "U+" << std::hex << static_cast<unsigned>(symbol) << " has no glyph in "
                    << run.rawFont().familyName().toStdString();
            }
        }
    }
}

// The image cache is one per process, so this file runs in a program of its own, with the
// shipped images read from a temporary folder.
class UiCommonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        _folder = new test::TempDir;
        assets_folder() = QString::fromStdString(_folder->path().string());
    }
    static void TearDownTestSuite() { delete _folder; }

    static void write_png(const char* name, int size) {
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(Qt::darkBlue);
        ASSERT_TRUE(image.save(QString::fromStdString((_folder->path() / name).string())));
    }

    static inline test::TempDir* _folder = nullptr;
};

TEST_F(UiCommonTest, ImagesAreReadOncePerNameAndFactor) {
    write_png("logo.png", 40);
    const auto fifth = load_image(QStringLiteral("logo.png"), 5);
    const auto eighth = load_image(QStringLiteral("logo.png"), 8);
    ASSERT_TRUE(fifth && eighth);
    EXPECT_EQ(fifth->size(), QSize(8, 8));
    EXPECT_EQ(eighth->size(), QSize(5, 5));

    fs::remove(_folder->path() / "logo.png");  // as a self-update may remove the folder
    const auto again = load_image(QStringLiteral("logo.png"), 5);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cacheKey(), fifth->cacheKey());
    EXPECT_TRUE(load_image(QStringLiteral("logo.png"), 8));
}

TEST_F(UiCommonTest, MissingOrUnreadableImagesStayMissing) {
    EXPECT_FALSE(load_image(QStringLiteral("logo_dark.png"), 5));
    write_png("logo_dark.png", 40);  // added after the first request: not looked for again
    EXPECT_FALSE(load_image(QStringLiteral("logo_dark.png"), 5));

    std::ofstream(_folder->path() / "broken.png") << "not a picture";
    EXPECT_FALSE(load_image(QStringLiteral("broken.png")));
}

TEST_F(UiCommonTest, HeaderBandWithoutLogosKeepsItsTexts) {
    QWidget window;
    new QVBoxLayout(&window);
    QFrame* band = header(&window);
    QStringList texts;
    for (const QLabel* label : band->findChildren<QLabel*>()) {
        EXPECT_TRUE(label->pixmap().isNull()) << label->text().toStdString();
        texts << label->text();
    }
    EXPECT_EQ(texts, QStringList({"Corvell Media Player",
                                  "Free images, video, music and fonts for your promotions.",
                                  "Manual", "|", "corvell.example", "v1.0.1"}));
}

TEST_F(UiCommonTest, LinkDefaultsAndEmptyCard) {
    QWidget window;
    new QVBoxLayout(&window);
    const QLabel* link = link_label(&window, QStringLiteral("Manual"), QStringLiteral("https://x"));
    EXPECT_EQ(link->styleSheet(), "color: #16305B; background: #FFFFFF;");
    EXPECT_TRUE(link->font().underline());
    EXPECT_EQ(link->font().pointSize(), 9);
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);

    QFrame* box = card(&window);
    EXPECT_EQ(box->layout()->count(), 0);  // no title line: the content starts at the top
    EXPECT_EQ(card(&window, QStringLiteral("Now playing"))->layout()->count(), 1);
}

}  // namespace
}  // namespace corvell

namespace corvell {
namespace {

TEST(ButtonStyleTest, GhostButtonsLookPressedWhilePressed) {
    QWidget window;
    QPushButton* button = styled_button(&window, QStringLiteral("Track info"), ButtonStyle::Ghost);
    button->resize(button->sizeHint());
    const auto fill = [&] {
        const QImage image = button->grab().toImage();
        return image.pixelColor(3, image.height() / 2);  // inside the border, beside the text
    };
    EXPECT_EQ(fill(), QColor(CARD));
    button->setDown(true);
    EXPECT_EQ(fill(), QColor(QStringLiteral("#DCE3EE")));
}

}  // namespace
}  // namespace corvell
