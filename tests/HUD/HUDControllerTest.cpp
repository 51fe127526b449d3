#include "HUD/HUDController.h"
#include "HUD/OverlayPanel.h"
#include "Harness/TestEnvironment.h"
#include "State/AppState.h"
#include "Support/CVLog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class HUDControllerTest : public TestEnvironment {
protected:
    HUDController& hud() { return HUDController::shared(); }
    RecordingPanel* panel() { return hud().panel(); }

    // What the pipeline does: assign the state, and the second observer hands it to the HUD.
    void drive(const DictationState& state) {
        AppState::shared().setDictationState(state);
        hud().handle(state);
    }
    static DictationState recording() { return DictationState::recording(DictationState::Clock::now()); }
    static void set(const char* key, Preferences::Json value) {
        Preferences::standard().set(QString::fromLatin1(key), std::move(value));
    }
    static QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }
};

} // namespace

TEST_F(HUDControllerTest, WindowSizePerStyle) {
    EXPECT_EQ(HUDController::contentSize(HUDStyle::pill, 120), QSize(640, 120));
    EXPECT_EQ(HUDController::contentSize(HUDStyle::panel, 120), QSize(320, 150));
    EXPECT_EQ(HUDController::contentSize(HUDStyle::notch, 120), QSize(152, 44));
}

TEST_F(HUDControllerTest, NotchCapsuleWidthRule) {
    struct Row {
        const char* name;
        std::optional<HUDController::AuxiliaryAreas> areas;
        int width;
    };
    const Row rows[] = {
        {"no camera housing", std::nullopt, 120},
        {"300 between the areas is capped", HUDController::AuxiliaryAreas{1512, 606, 606}, 168},
        {"140 between the areas is raised", HUDController::AuxiliaryAreas{1512, 686, 686}, 96},
        {"200 between the areas", HUDController::AuxiliaryAreas{1512, 656, 656}, 120}};
    for (const Row& row : rows)
        EXPECT_EQ(HUDController::notchCapsuleWidth(row.areas), row.width) << row.name;
}

TEST_F(HUDControllerTest, OriginPerStyleAndRememberedPanelPlace) {
    const QRectF screen(0, 0, 1600, 1000);
    const QRectF vf(0, 30, 1600, 940); // a 30-high top panel and bottom panel
    struct Row {
        const char* name;
        HUDStyle style;
        QSizeF size;
        HUDController::StoredOrigin stored;
        QPointF origin;
    };
    const Row rows[] = {
        {"pill: bottom centre, 4 up", HUDStyle::pill, {640, 120}, {}, {480, 970 - 4 - 120}},
        {"notch: top of the visible frame, centred on the screen", HUDStyle::notch, {152, 44}, {}, {724, 30}},
        {"panel without a place: bottom centre, 24 up",
         HUDStyle::panel,
         {320, 150},
         {},
         {640, 970 - 24 - 150}},
        {"panel (0, 0) counts as none", HUDStyle::panel, {320, 150}, {0, 0, true}, {640, 796}},
        {"panel remembered place", HUDStyle::panel, {320, 150}, {100, 200, true}, {100, 200}},
        {"panel place off the right and bottom is clamped",
         HUDStyle::panel,
         {320, 150},
         {5000, 5000, true},
         {1280, 820}},
        {"panel place off the left and top is clamped",
         HUDStyle::panel,
         {320, 150},
         {-400, 3, true},
         {0, 30}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(HUDController::origin(row.style, screen, vf, row.size, row.stored), row.origin) << row.name;

    // An origin stored before the 320-wide panel moves 10 left once; a flagged one never.
    const auto once = HUDController::migrated({300, 400, false});
    EXPECT_EQ(once.x, 290);
    EXPECT_TRUE(once.shifted320);
    EXPECT_EQ(HUDController::migrated(once).x, 290);
    EXPECT_FALSE(HUDController::migrated({0, 0, false}).shifted320)
        << "nothing remembered, nothing to migrate";
}

TEST_F(HUDControllerTest, PanelStyleMigratesAStoredOriginOnceWhenPositioned) {
    set(PreferenceKeys::hudStyleKey, "panel");
    set(PreferenceKeys::recordingViewCoordinateXKey, 110.0);
    set(PreferenceKeys::recordingViewCoordinateYKey, 120.0);
    drive(recording());
    EXPECT_EQ(PreferenceKeys::recordingViewCoordinateX(), 100);
    EXPECT_TRUE(PreferenceKeys::panelCoordsShifted320());
    EXPECT_TRUE(waitFor([&] { return panel()->pos() == QPoint(100, 120); }, 1000)) << "moved 10 left once";
}

TEST_F(HUDControllerTest, ShowsWithTheTakeAndFadesAfterTheOutcome) {
    drive(recording());
    EXPECT_TRUE(panel()->isVisible());
    EXPECT_EQ(panel()->size(), QSize(640, 120));
    EXPECT_TRUE(panel()->isClickThrough()) << "the pill passes clicks through";
    EXPECT_TRUE(waitFor([&] { return panel()->windowOpacity() == 1.0; }, 1000)) << "panel()->windowOpacity()";
    const QRect vf = available();
    EXPECT_EQ(panel()->geometry().bottom() + 1, vf.bottom() + 1 - 4) << "risen into place";
    drive(DictationState::transcribing());
    drive(DictationState::pasted());
    QTest::qWait(250);
    EXPECT_TRUE(panel()->isVisible()) << "the outcome stays 0.35 s";
    EXPECT_TRUE(waitFor([&] { return !panel()->isVisible(); }, 1500));
    EXPECT_EQ(panel()->windowOpacity(), 1.0) << "alpha is reset for the next show";
}

TEST_F(HUDControllerTest, ANewTakeCancelsThePendingAutoHide) {
    drive(DictationState::pasted());
    QTest::qWait(150);
    drive(recording());
    QTest::qWait(600);
    EXPECT_TRUE(panel()->isVisible());
    EXPECT_EQ(panel()->windowOpacity(), 1.0);
}

TEST_F(HUDControllerTest, AShowDuringAFadeKeepsThePanel) {
    drive(recording());
    QTest::qWait(60); // mid fade-in
    drive(DictationState::idle());
    EXPECT_TRUE(hud().isFading());
    QTest::qWait(50);
    drive(recording());
    QTest::qWait(400);
    EXPECT_TRUE(panel()->isVisible()) << "the stale fade completion leaves it";
    EXPECT_EQ(panel()->windowOpacity(), 1.0);
}

TEST_F(HUDControllerTest, ErrorStaysUntilIdle) {
    drive(DictationState::error(QStringLiteral("Microphone unavailable")));
    QTest::qWait(700);
    EXPECT_TRUE(panel()->isVisible());
    drive(DictationState::idle());
    EXPECT_TRUE(waitFor([&] { return !panel()->isVisible(); }, 1000));
}

TEST_F(HUDControllerTest, PreferencesApplyAtOnce) {
    hud(); // made at launch, before any change
    // The quiet indicator comes up while idle, and fades when switched off.
    set(PreferenceKeys::hudAlwaysVisibleKey, true);
    EXPECT_TRUE(panel()->isVisible());
    set(PreferenceKeys::hudAlwaysVisibleKey, false);
    EXPECT_TRUE(waitFor([&] { return !panel()->isVisible(); }, 1000));

    // Disabled while recording: gone at once; enabled again: the current state shows.
    drive(recording());
    set(PreferenceKeys::recordingViewEnabledKey, false);
    EXPECT_FALSE(panel()->isVisible());
    set(PreferenceKeys::recordingViewEnabledKey, true);
    EXPECT_TRUE(panel()->isVisible());

    // A style change while visible resizes and moves it without a fade.
    EXPECT_TRUE(waitFor([&] { return panel()->windowOpacity() == 1.0; }, 1000)) << "panel()->windowOpacity()";
    set(PreferenceKeys::hudStyleKey, "notch");
    EXPECT_EQ(panel()->size(), QSize(152, 44));
    EXPECT_EQ(panel()->y(), available().top());
    EXPECT_EQ(panel()->windowOpacity(), 1.0);
    set(PreferenceKeys::hudStyleKey, "panel");
    EXPECT_EQ(panel()->size(), QSize(320, 150));
    EXPECT_FALSE(panel()->isClickThrough()) << "the panel can be dragged";
}

TEST_F(HUDControllerTest, StyleChangeWhileHiddenAppliesAtTheNextShow) {
    drive(recording());
    drive(DictationState::idle());
    EXPECT_TRUE(waitFor([&] { return !panel()->isVisible(); }, 1000));
    set(PreferenceKeys::hudStyleKey, "panel");
    EXPECT_EQ(panel()->size(), QSize(640, 120));
    drive(recording());
    EXPECT_EQ(panel()->size(), QSize(320, 150));
}

TEST_F(HUDControllerTest, APanelThatCameToRestIsRemembered) {
    set(PreferenceKeys::hudStyleKey, "panel");
    drive(recording());
    const QRect vf = available();
    // Its computed default place is stored once it has come to rest.
    EXPECT_TRUE(waitFor(
        [&] { return PreferenceKeys::recordingViewCoordinateY() == double(vf.bottom() + 1 - 24 - 150); },
        1500));
    panel()->move(50, 60);
    EXPECT_TRUE(waitFor([&] { return PreferenceKeys::recordingViewCoordinateX() == 50.0; }, 1000))
        << "PreferenceKeys::recordingViewCoordinateX()";
    EXPECT_EQ(PreferenceKeys::recordingViewCoordinateY(), 60.0);
    EXPECT_TRUE(PreferenceKeys::panelCoordsShifted320());

    // Moves of the pill are not remembered.
    set(PreferenceKeys::hudStyleKey, "pill");
    panel()->move(70, 80);
    QTest::qWait(300);
    EXPECT_EQ(PreferenceKeys::recordingViewCoordinateX(), 50.0);
}

TEST_F(HUDControllerTest, PrewarmLeavesNothingOnScreenAndSkipsAVisiblePanel) {
    hud().prewarm();
    EXPECT_FALSE(panel()->isVisible());
    EXPECT_EQ(panel()->windowOpacity(), 1.0);
    CVLog::flush();
    const std::string first = CVLog::tail(5);
    EXPECT_NE(first.find("hud: window "), std::string::npos);

    drive(recording());
    const QPoint before = panel()->pos();
    hud().prewarm();
    EXPECT_TRUE(panel()->isVisible());
    EXPECT_EQ(panel()->pos(), before);
}

TEST_F(HUDControllerTest, IsEnabledReadsThePreferenceEachTime) {
    EXPECT_TRUE(HUDController::isEnabled());
    set(PreferenceKeys::recordingViewEnabledKey, false);
    EXPECT_FALSE(HUDController::isEnabled());
    Preferences::standard().remove(QString::fromLatin1(PreferenceKeys::recordingViewEnabledKey));
    EXPECT_TRUE(HUDController::isEnabled());
}
