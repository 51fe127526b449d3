/*
 * Tests small drawing pieces: LogoMark's bar geometry and colours, SignalProgress's bar width and
 * animation, DSText's line cutting, label look and height in a wide layout, and Symbols tinting.
 * Each test builds its own widget or image and checks geometry values or sampled pixels. The
 * fixture pins the light appearance so that colours stay fixed.
 */
#include "Harness/TestEnvironment.h"
#include "Harness/WidgetImages.h"
#include "Support/Preferences.h"
#include "UI/DS.h"
#include "UI/DSText.h"
#include "UI/EmptyStateView.h"
#include "UI/LogoMark.h"
#include "UI/Panel.h"
#include "UI/SignalProgress.h"
#include "UI/Symbols.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <gtest/gtest.h>

namespace {

class SmallViewsTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        Preferences::standard().set(QStringLiteral("appearance"), "light");
    }

    // Columns of the image that hold any visible pixel in the row y.
    static std::vector<int> inkColumns(const QImage& image, int y) {
        std::vector<int> columns;
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 128)
                columns.push_back(x);
        return columns;
    }
};

} // namespace

// Five bars of 13.5 with four gaps of 9 span 67.5 + 36 = 103.5. Running from -1.75 to 101.75, the
// row is centred on 50 and overhangs the 100-wide mark on both sides.
TEST_F(SmallViewsTest, LogoMarkBarsOfASize100Mark) {
    const double heights[] = {28, 55, 82, 45, 20};
    double previousRight = -1;
    for (int i = 0; i < 5; ++i) {
        const QRectF bar = LogoMark::barRect(100, i);
        EXPECT_NEAR(bar.width(), 13.5, 1e-9) << i;
        EXPECT_NEAR(bar.height(), heights[i], 1e-9) << i;
        EXPECT_NEAR(bar.center().y(), 50, 1e-9) << "bars share one centre line";
        // previousRight starts at -1 so that the first bar, which has no left neighbour, skips the
        // gap check.
        if (previousRight >= 0) {
            EXPECT_NEAR(bar.left() - previousRight, 9, 1e-9) << i;
        }
        previousRight = bar.right();
    }
    EXPECT_NEAR(LogoMark::barRect(100, 0).left(), -1.75, 1e-9) << "the row overhangs each side by 1.75";
    EXPECT_NEAR(LogoMark::barRect(100, 4).right(), 101.75, 1e-9);
}

// The middle bar carries the accent gradient unless flat; outer bars are the tint at their opacity.
TEST_F(SmallViewsTest, LogoMarkMiddleBarGradientOrFlatTint) {
    // Both modes are drawn with a blue tint. Only the middle bar differs between them; the outer
    // bar's check is shared.
    for (bool flat : {false, true}) {
        QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        LogoMark::paint(painter, QRectF(0, 0, 100, 100), flat, QColor(0, 0, 255));
        painter.end();
        const QColor middle = image.pixelColor(50, 50);
        // Bar 0's centre is -1.75 + 13.5 / 2 = 5, so pixel (5, 50) is sampled.
        const QColor outer = image.pixelColor(static_cast<int>(LogoMark::barRect(100, 0).center().x()), 50);
        if (flat) {
            EXPECT_EQ(middle, QColor(0, 0, 255));
        } else {
            EXPECT_GT(middle.green(), 120) << "accent gradient, whatever the tint";
            EXPECT_LT(middle.blue(), 140);
        }
        // Blue at 0.55 over white.
        EXPECT_NEAR(outer.red(), 255 * 0.45, 3);
        EXPECT_EQ(outer.blue(), 255);
    }
}

// The bar starts at 0 and spans fraction × width, so 0.5 × 200 gives 100. Zero, NaN, infinity and
// negative fractions all show the 4-pixel minimum.
TEST_F(SmallViewsTest, SignalProgressBarWidths) {
    SignalProgress progress;
    progress.resize(200, 3);
    struct Row {
        const char* name;
        std::optional<double> fraction;
        double width;
    };
    const Row rows[] = {{"zero still shows 4", 0.0, 4},
                        {"half", 0.5, 100},
                        {"full", 1.0, 200},
                        {"not a number shows no progress", std::nan(""), 4},
                        {"infinity shows no progress", INFINITY, 4},
                        {"negative", -0.3, 4}};
    for (const Row& row : rows) {
        progress.setFraction(row.fraction);
        EXPECT_NEAR(progress.barRect().width(), row.width, 1e-9) << row.name;
        EXPECT_EQ(progress.barRect().left(), 0) << row.name;
    }
}

TEST_F(SmallViewsTest, SignalProgressGrowsWithRevealAndSweepsWithoutFraction) {
    SignalProgress progress;
    progress.resize(200, 3);
    // Before showing, the fraction applies at once. After showing, a change animates, so the bar
    // starts below 0.9 × 200 = 180 and reaches it within a second.
    progress.setFraction(0.1);
    progress.show();
    progress.setFraction(0.9);
    EXPECT_LT(progress.barRect().width(), 180) << "the growth animates";
    EXPECT_TRUE(waitFor([&] { return progress.barRect().width() == 180.0; }, 1000))
        << "progress.barRect().width()";

    // Without a fraction the bar sweeps at 35 % of the width, 70 pixels. Its left edge must move
    // right and stay between -80 and 150.
    progress.setFraction(std::nullopt);
    EXPECT_TRUE(progress.isSweeping());
    EXPECT_NEAR(progress.barRect().width(), 70, 1e-9) << "35 % of the width";
    const double start = progress.barRect().left();
    QTest::qWait(500);
    EXPECT_GT(progress.barRect().left(), start) << "the bar sweeps to the right";
    EXPECT_GE(progress.barRect().left(), -80.0 - 1e-9);
    EXPECT_LE(progress.barRect().left(), 150.0 + 1e-9);
    // Hiding stops the sweep, so a hidden bar runs no animation.
    progress.hide();
    EXPECT_FALSE(progress.isSweeping()) << "a hidden bar runs no animation";
}

// With at most two lines in 300 pixels, the text is cut and its second line ends with an ellipsis.
// The size hint takes the full maximum width, and the accessible name keeps the whole uncut text.
TEST_F(SmallViewsTest, LongTextIsCutAfterItsLastAllowedLine) {
    DSText text;
    text.setStyle(DS::Text::bodyS);
    text.setMaxLines(2);
    text.setMaxWidth(300);
    text.setText(QStringLiteral(
        "The microphone could not be opened because another program holds it; close that program "
        "and try again, or pick another input device in the settings of this application."));
    const QStringList lines = text.layoutLines(300);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
    EXPECT_EQ(text.sizeHint().width(), 300);
    EXPECT_EQ(text.accessibleName(), text.text());

    DSText shortText;
    // Text that fits on one line comes back unchanged, with no ellipsis.
    shortText.setText(QStringLiteral("Pasted"));
    EXPECT_EQ(shortText.layoutLines(300), QStringList{QStringLiteral("Pasted")});
}

// The empty state's message is centred with a width limit, in a column far wider than the limit:
// the layouts ask its height for the column's width, but it is shown at its own narrower width
// and needs every line of that.
TEST_F(SmallViewsTest, AnEmptyStatesMessageInAWideColumnShowsAllItsLines) {
    const QString message = QStringLiteral("Hold Alt anywhere and start talking. Your words appear here.");
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    layout->addWidget(
        panel(new EmptyStateView(QStringLiteral("waveform"), QStringLiteral("Nothing here yet"), message), 0,
              nullptr));
    layout->addStretch(1);
    column.resize(900, 600);
    column.show();
    QApplication::processEvents();
    const DSText* text = nullptr;
    for (const DSText* candidate : column.findChildren<DSText*>())
        if (candidate->text() == message)
            text = candidate;
    ASSERT_TRUE(text);
    // The message must wrap at its own narrower width and be given at least the height it needs
    // for that width, not the height measured for the 900-pixel column.
    ASSERT_GE(text->layoutLines(text->width()).size(), 2);
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
}

// The label look changes only what is drawn: the text is kept as set, while the display text is
// upper case in an 11-pixel font with 0.8 letter spacing.
TEST_F(SmallViewsTest, LabelLookShowsUpperCaseAndKeepsTheText) {
    DSText label;
    label.setLabelLook(DS::ink3);
    label.setText(QStringLiteral("Voice to Text"));
    EXPECT_EQ(label.text(), QStringLiteral("Voice to Text"));
    EXPECT_EQ(label.displayText(), QStringLiteral("VOICE TO TEXT"));
    EXPECT_NEAR(label.displayFont().letterSpacing(), 0.8, 0.01);
    EXPECT_EQ(label.displayFont().pixelSize(), 11);
}

// Every fully opaque pixel must be exactly the tint, and more than 100 of the 576 pixels must be
// such. An unknown name yields a fully transparent image.
TEST_F(SmallViewsTest, SymbolsAreTintedAndUnknownNamesPaintNothing) {
    const QImage check = Symbols::image(QStringLiteral("checkmark.circle.fill"), 24, QColor(31, 157, 98));
    int painted = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x)
            if (qAlpha(check.pixel(x, y)) == 255) {
                ++painted;
                EXPECT_EQ(QColor(check.pixel(x, y)), QColor(31, 157, 98));
            }
    EXPECT_GT(painted, 100);
    const QImage none = Symbols::image(QStringLiteral("no.such.symbol"), 24, Qt::black);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x)
            ASSERT_EQ(qAlpha(none.pixel(x, y)), 0);
}
