#include "Harness/TestEnvironment.h"
#include "Harness/WidgetImages.h"
#include "Support/Preferences.h"
#include "UI/AppIconTile.h"
#include "UI/CardTray.h"
#include "UI/CardWindowHeader.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSField.h"
#include "UI/DSPage.h"
#include "UI/DSText.h"
#include "UI/InfoCard.h"
#include "UI/Panel.h"
#include "UI/StatusPill.h"
#include "UI/SymbolView.h"
#include "UI/Symbols.h"

#include <QApplication>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// A block of one colour, so a test can see where the content lies.
class Block : public QWidget {
public:
    Block(QColor color, QSize size) : m_color(color), m_size(size) {}
    QSize sizeHint() const override { return m_size; }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), m_color); }

private:
    QColor m_color;
    QSize m_size;
};

class ModifiersTest : public TestEnvironment, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        Preferences::standard().set(QStringLiteral("appearance"), GetParam());
    }
    DS::Appearance appearance() const {
        return QString::fromLatin1(GetParam()) == QLatin1String("dark") ? DS::Appearance::dark
                                                                        : DS::Appearance::light;
    }
};

INSTANTIATE_TEST_SUITE_P(Appearances, ModifiersTest, ::testing::Values("light", "dark"));

// The page column is at most 760 wide with 36 at the sides; narrower pages shrink it and keep
// the padding; wider pages centre it on DS.bg.
TEST_P(ModifiersTest, PageColumnAtThreeWidths) {
    struct Row {
        const char* name;
        int width;
        int columnWidth;
    };
    const Row rows[] = {{"narrow", 500, 500}, {"exactly the column", 760, 760}, {"wide", 1200, 760}};
    for (const Row& row : rows) {
        auto* content = new Block(Qt::red, {100, 200});
        DSPage page(content);
        page.resize(row.width, 600);
        page.show();
        QApplication::processEvents();
        EXPECT_EQ(page.column()->width(), row.columnWidth) << row.name;
        EXPECT_EQ(page.column()->x(), (row.width - row.columnWidth) / 2) << row.name;
        EXPECT_EQ(content->geometry(), QRect(36, 32, row.columnWidth - 72, 200)) << row.name;
        const QImage image = renderWidget(page);
        // Below the short content and on both sides of a centred column: the page colour.
        EXPECT_TRUE(colorsNear(image.pixelColor(row.width / 2, 500), DS::bg.resolve(appearance())))
            << row.name;
        EXPECT_TRUE(colorsNear(image.pixelColor(5, 100), DS::bg.resolve(appearance()))) << row.name;
        EXPECT_TRUE(colorsNear(image.pixelColor(page.column()->x() + 40, 40), Qt::red)) << row.name;
    }
}

TEST_P(ModifiersTest, TallPageScrollsVertically) {
    DSPage page(new Block(Qt::blue, {100, 2000}));
    page.resize(800, 500);
    page.show();
    QApplication::processEvents();
    EXPECT_GT(page.verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(page.horizontalScrollBar()->maximum(), 0);
}

TEST_P(ModifiersTest, PanelPaddingBorderAndNoClip) {
    for (int padding : {0, 18}) {
        auto* content = new Block(Qt::green, {120, 60});
        Panel card(content, padding);
        card.resize(card.sizeHint());
        card.show();
        QApplication::processEvents();
        EXPECT_EQ(card.size(), QSize(120 + 2 * padding, 60 + 2 * padding)) << padding;
        EXPECT_EQ(content->pos(), QPoint(padding, padding)) << padding;
        const QImage image = renderWidget(card);
        if (padding == 0) {
            // The content's own background reaches the border; the panel clips nothing.
            EXPECT_TRUE(colorsNear(image.pixelColor(1, 30), Qt::green));
            EXPECT_TRUE(colorsNear(image.pixelColor(0, 0), Qt::green)) << "corners are not clipped";
        } else {
            QColor expected = DS::bgRaised.resolve(appearance());
            EXPECT_TRUE(colorsNear(image.pixelColor(padding / 2, 40), expected, 4));
            // The hairline on the left edge differs from the raised fill.
            EXPECT_NE(image.pixelColor(0, 40), expected);
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "rounded corner";
        }
    }
}

TEST_P(ModifiersTest, FieldLook) {
    DSField field;
    field.setPlaceholderText(QStringLiteral("Name"));
    field.resize(200, field.sizeHint().height());
    field.show();
    QApplication::processEvents();
    EXPECT_FALSE(field.hasFrame());
    EXPECT_EQ(field.textMargins(), QMargins(10, 6, 10, 6));
    EXPECT_EQ(field.font().pixelSize(), DS::Text::bodyS.font().pixelSize());
    const QImage image = renderWidget(field);
    EXPECT_TRUE(colorsNear(image.pixelColor(150, field.height() / 2), DS::bgSunken.resolve(appearance()), 4));
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "rounded corner";
}

TEST_P(ModifiersTest, CardTrayLook) {
    CardTray tray(new QWidget);
    tray.resize(300, 200);
    const QImage image = renderWidget(tray);
    EXPECT_TRUE(colorsNear(image.pixelColor(150, 100), DS::bgSunken.resolve(appearance())));
    EXPECT_EQ(qAlpha(image.pixel(2, 2)), 0) << "radius 22 leaves the corner empty";
    EXPECT_NE(image.pixelColor(0, 100), DS::bgSunken.resolve(appearance())) << "hairline border";
}

TEST_P(ModifiersTest, IconTileIsTheSameInBothAppearances) {
    AppIconTile tile(76);
    const QImage image = renderWidget(tile);
    const QRectF square = tile.tileRect();
    EXPECT_EQ(square.size(), QSizeF(76, 76));
    // Near the top-left inside the rounded corner, away from the mark: the gradient's top colour.
    const QColor top = image.pixelColor(int(square.left() + 30), int(square.top() + 4));
    EXPECT_TRUE(colorsNear(top, QColor(0x17, 0x19, 0x1D), 6)) << top.name().toStdString();
    EXPECT_EQ(qAlpha(image.pixel(int(square.left()) + 1, int(square.top()) + 1)), 0) << "rounded corner";
}

TEST(IconGrid, LinesStayOffTheEdges) {
    struct Row {
        const char* name;
        QSizeF size;
        double step;
        int vertical;
        int horizontal;
    };
    const Row rows[] = {
        {"76-point tile", {76, 76}, 9.5, 7, 7}, // 9.5 … 66.5; 76 is the edge
        {"step divides exactly", {8, 4}, 1, 7, 3},
        {"step wider than the shape", {5, 5}, 6, 0, 0},
    };
    for (const Row& row : rows) {
        const QPainterPath path = AppIconTile::iconGrid(row.size, row.step);
        int vertical = 0, horizontal = 0;
        for (int i = 0; i + 1 < path.elementCount(); i += 2) {
            const auto a = path.elementAt(i), b = path.elementAt(i + 1);
            if (a.x == b.x) {
                ++vertical;
                EXPECT_GT(a.x, 0) << row.name;
                EXPECT_LT(a.x, row.size.width()) << row.name;
            } else {
                ++horizontal;
                EXPECT_GT(a.y, 0) << row.name;
                EXPECT_LT(a.y, row.size.height()) << row.name;
            }
        }
        EXPECT_EQ(vertical, row.vertical) << row.name;
        EXPECT_EQ(horizontal, row.horizontal) << row.name;
    }
}

TEST_P(ModifiersTest, InfoCardFillAndTexts) {
    InfoCard card(QStringLiteral("Light mode"), QStringLiteral("A text that wraps."), DS::okDim, DS::ink2,
                  new SymbolView(QStringLiteral("mic"), 15, DS::ok),
                  new StatusPill(PillKind::ok, QStringLiteral("New"), false));
    card.resize(400, card.heightForWidth(400) > 0 ? card.heightForWidth(400) : card.sizeHint().height());
    card.show();
    QApplication::processEvents();
    EXPECT_EQ(card.titleText()->text(), QStringLiteral("Light mode"));
    const QImage image = renderWidget(card, {});
    QColor expected = DS::okDim.resolve(appearance());
    const QColor inside = image.pixelColor(card.width() - 20, card.height() - 5);
    EXPECT_NEAR(inside.alpha(), expected.alpha(), 4);
    EXPECT_NEAR(inside.green(), expected.green(), 4);
}

TEST_P(ModifiersTest, CardWindowHeaderHoldsTitleSubtitleAndTrailing) {
    auto* trailing = new Block(Qt::red, {30, 20});
    CardWindowHeader header(QStringLiteral("What’s New in Corvalen 1.7.3"), QStringLiteral("Headline."),
                            trailing);
    header.resize(512, header.sizeHint().height());
    header.show();
    QApplication::processEvents();
    EXPECT_EQ(trailing->geometry().right(), 511) << "trailing at the right end";
    EXPECT_LT(header.titleText()->geometry().right(), trailing->x());
    EXPECT_GT(header.subtitleText()->y(), header.titleText()->y());
}

TEST_P(ModifiersTest, ButtonSymbolStandsBeforeTheTitle) {
    DSButton plain(QStringLiteral("Open"), GhostButtonStyle{true, DS::ink});
    DSButton withSymbol(QStringLiteral("Open"), GhostButtonStyle{true, DS::ink});
    withSymbol.setSymbol(QStringLiteral("folder"));
    EXPECT_EQ(withSymbol.sizeHint().width(), plain.sizeHint().width() + 12 + 5);
    withSymbol.resize(withSymbol.sizeHint());
    const QImage image = renderWidget(withSymbol);
    // The symbol occupies the first 12 points after the padding; its ink is the button's colour.
    int inked = 0;
    for (int x = 10; x < 22; ++x)
        for (int y = 0; y < image.height(); ++y)
            inked += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
    EXPECT_GT(inked, 5);
}

} // namespace
