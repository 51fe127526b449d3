#include "Harness/TestEnvironment.h"
#include "Harness/WidgetImages.h"
#include "Support/Async.h"
#include "Support/Preferences.h"
#include "UI/DSButton.h"
#include "UI/DSChip.h"
#include "UI/DSRow.h"
#include "UI/DSText.h"
#include "UI/DotMeter.h"
#include "UI/IconButton.h"
#include "UI/Keycap.h"
#include "UI/SafeTask.h"
#include "UI/StatusPill.h"
#include "UI/TechToggle.h"

#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class ControlsTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        Preferences::standard().set(QStringLiteral("appearance"), "light");
    }
};

} // namespace

TEST_F(ControlsTest, TextButtonLooks) {
    struct Row {
        const char* name;
        TextButtonStyle style;
        QColor foreground, fill, border;
        double pressedOpacity;
        double radius;
    };
    QColor dangerBorder = DS::danger.resolve();
    dangerBorder.setAlphaF(0.35f);
    const Row rows[] = {
        {"primary", PrimaryButtonStyle{false}, DS::onInk.resolve(), DS::ink.resolve(), Qt::transparent, 0.85,
         10},
        {"quiet small", QuietButtonStyle{true}, DS::ink.resolve(), DS::bgSunken.resolve(), Qt::transparent,
         0.75, 6},
        {"ghost ink", GhostButtonStyle{false, DS::ink}, DS::ink.resolve(), Qt::transparent,
         DS::lineStrong.resolve(), 1, 10},
        {"ghost danger", GhostButtonStyle{false, DS::danger}, DS::danger.resolve(), Qt::transparent,
         dangerBorder, 1, 10},
    };
    for (const Row& row : rows) {
        const DSButton::Look look = DSButton::look(row.style, false);
        EXPECT_EQ(look.foreground, row.foreground) << row.name;
        EXPECT_EQ(look.fill.alpha() == 0 ? QColor(Qt::transparent) : look.fill, row.fill) << row.name;
        EXPECT_TRUE(colorsNear(look.border.alpha() == 0 ? QColor(Qt::transparent) : look.border, row.border))
            << row.name;
        EXPECT_EQ(look.pressedOpacity, row.pressedOpacity) << row.name;
        EXPECT_EQ(look.radius, row.radius) << row.name;
    }
    EXPECT_EQ(DSButton::look(GhostButtonStyle{false, DS::ink}, true).fill, DS::bgSunken.resolve())
        << "a pressed ghost button gets the sunken fill";

    // Metrics from the picture: padding 14 × 8 (10 × 4 small) around 13 pt (12 pt) text.
    DSButton regular(QStringLiteral("Save"), PrimaryButtonStyle{false});
    DSButton small(QStringLiteral("Save"), PrimaryButtonStyle{true});
    EXPECT_EQ(regular.sizeHint().height() - small.sizeHint().height(),
              8 + QFontMetrics(DS::TextStyle{13, QFont::DemiBold}.font()).height() -
                  QFontMetrics(DS::TextStyle{12, QFont::DemiBold}.font()).height());
    regular.resize(regular.sizeHint());
    const QImage image = renderWidget(regular);
    EXPECT_EQ(image.pixelColor(regular.width() / 2, 2), DS::ink.resolve()) << "filled with ink";
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "rounded corner";
}

TEST_F(ControlsTest, PressingShrinksAndFades) {
    DSButton button(QStringLiteral("Quiet"), QuietButtonStyle{false});
    button.resize(button.sizeHint());
    button.show();
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return button.pressProgress() > 0.99; }, 1000));
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return button.pressProgress() < 0.01; }, 1000));
}

TEST_F(ControlsTest, ToggleFlipsAndItsKnobTravels) {
    TechToggle toggle;
    toggle.show();
    EXPECT_EQ(toggle.size(), QSize(34, 20));
    EXPECT_EQ(toggle.knobRect(), QRectF(2, 2, 16, 16));
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_TRUE(waitFor([&] { return toggle.knobRect() == QRectF(16, 2, 16, 16); }, 1000));
    const QImage on = renderWidget(toggle);
    EXPECT_TRUE(colorsNear(on.pixelColor(4, 10), DS::ink.resolve())) << "the track is ink when on";
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_FALSE(toggle.isChecked());
    EXPECT_TRUE(waitFor([&] { return toggle.knobRect() == QRectF(2, 2, 16, 16); }, 1000));
}

TEST_F(ControlsTest, IconButtonHover) {
    IconButton button(QStringLiteral("xmark"), IconButtonStyle{DS::ink3});
    button.show();
    EXPECT_EQ(button.size(), QSize(24, 24));
    EXPECT_EQ(qAlpha(renderWidget(button).pixel(1, 12)), 0) << "no background at rest";
    QEnterEvent enter(QPointF(12, 12), QPointF(12, 12), QPointF(12, 12));
    QApplication::sendEvent(&button, &enter);
    EXPECT_TRUE(button.isHovering());
    EXPECT_EQ(renderWidget(button).pixelColor(1, 12), DS::bgSunken.resolve());
}

TEST_F(ControlsTest, KeycapSizes) {
    Keycap one(QStringLiteral("K"));
    EXPECT_EQ(one.width(), 34);
    const QImage image = renderWidget(one);
    EXPECT_GT(qAlpha(image.pixel(17, 23)), 0);
    EXPECT_GT(qAlpha(image.pixel(17, 24)), 0) << "the lower edge, 1 below the 24-high face";
    Keycap longer(QStringLiteral("Space"));
    EXPECT_GT(longer.width(), 34);
}

TEST_F(ControlsTest, DotMeterFillsItsValue) {
    struct Row {
        int value, filled;
    };
    for (const Row& row : {Row{3, 3}, Row{0, 0}, Row{-4, 0}, Row{10, 10}, Row{14, 10}}) {
        DotMeter meter(QStringLiteral("Speed"), row.value);
        EXPECT_EQ(meter.filledBars(), row.filled) << row.value;
        EXPECT_EQ(meter.accessibleName(), QStringLiteral("Speed"));
        EXPECT_EQ(meter.accessibleDescription(), QStringLiteral("%1 of 10").arg(row.value));
    }
    DotMeter three(QStringLiteral("Speed"), 3);
    const QImage image = renderWidget(three);
    // Each bar's middle: three ink2 bars, then seven in the strong hairline colour.
    for (int i = 0; i < 10; ++i) {
        const QPointF centre = three.placedBarRect(i).center();
        const QColor c = image.pixelColor(static_cast<int>(centre.x()), static_cast<int>(centre.y()));
        if (i < 3)
            EXPECT_TRUE(colorsNear(c, DS::ink2.resolve(), 30))
                << i << " " << c.name(QColor::HexArgb).toStdString();
        else
            EXPECT_LT(c.alpha(), 100) << i;
    }
}

TEST_F(ControlsTest, PillsAndChips) {
    StatusPill plain(PillKind::neutral, QStringLiteral("Local"), false);
    StatusPill dotted(PillKind::neutral, QStringLiteral("Local"), true);
    EXPECT_EQ(dotted.width() - plain.width(), 10) << "a 5-point dot 5 before the text";
    const QImage image = renderWidget(plain);
    EXPECT_TRUE(colorsNear(image.pixelColor(plain.width() / 2, 1), DS::bgSunken.resolve()));
    EXPECT_TRUE(StatusPill::foreground(PillKind::warn) == DS::signalInk);
    EXPECT_TRUE(StatusPill::fill(PillKind::danger) == DS::dangerDim);

    DSChip fixed(QStringLiteral("Corvalen"));
    EXPECT_EQ(fixed.removeButton(), nullptr);
    int removed = 0;
    DSChip removable(QStringLiteral("Corvalen"), [&] { ++removed; });
    ASSERT_NE(removable.removeButton(), nullptr);
    removable.removeButton()->click();
    EXPECT_EQ(removed, 1);
}

TEST_F(ControlsTest, RowCaptionFonts) {
    DSRow plain(QStringLiteral("Sound effects"), std::nullopt, false, new TechToggle);
    EXPECT_EQ(plain.captionText(), nullptr);
    DSRow mono(QStringLiteral("Folder"), QStringLiteral("~/.local/share/Corvalen"), true, nullptr);
    ASSERT_NE(mono.captionText(), nullptr);
    EXPECT_EQ(mono.captionText()->displayFont().pixelSize(), 11);
    EXPECT_TRUE(QFontInfo(mono.captionText()->displayFont()).fixedPitch());
    EXPECT_EQ(mono.titleText()->displayFont().pixelSize(), 15);
}

// The action runs while the view shows, once per showing and per identifier; hiding or a new
// identifier cancels the run in flight.
TEST_F(ControlsTest, SafeTaskRunsPerShowingAndIdentifier) {
    QWidget view;
    std::vector<QString> started;
    std::vector<QString> finished;
    std::vector<QString> cancelled;
    auto* task = new SafeTask(&view, QStringLiteral("a"), [&](CancelToken token) -> QCoro::Task<void> {
        const QString id = QStringLiteral("run %1").arg(started.size());
        started.push_back(id);
        const bool slept = co_await Async::sleep(std::chrono::milliseconds(100), token);
        (slept && !token.isCancelled() ? finished : cancelled).push_back(id);
    });
    EXPECT_TRUE(started.empty()) << "nothing runs while hidden";
    view.show();
    ASSERT_EQ(started.size(), 1u);
    task->setId(QStringLiteral("b")); // while run 0 sleeps
    ASSERT_EQ(started.size(), 2u);
    EXPECT_TRUE(waitFor([&] { return finished.size() == 1; }, 2000));
    EXPECT_EQ(cancelled, std::vector<QString>{QStringLiteral("run 0")});
    EXPECT_EQ(finished, std::vector<QString>{QStringLiteral("run 1")});

    task->setId(QStringLiteral("b"));
    EXPECT_EQ(started.size(), 2u) << "the same identifier starts nothing";
    view.hide();
    view.show();
    ASSERT_EQ(started.size(), 3u);
    view.hide();
    EXPECT_TRUE(waitFor([&] { return cancelled.size() == 2; }, 2000));
    EXPECT_FALSE(task->isRunning());
}
