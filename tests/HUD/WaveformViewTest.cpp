#include "HUD/WaveformView.h"
#include "Engine/LevelBuffer.h"
#include "Harness/TestEnvironment.h"
#include "Support/Preferences.h"

#include <QTest>
#include <cmath>
#include <gtest/gtest.h>

namespace {

class WaveformViewTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        Preferences::standard().set(QStringLiteral("appearance"), "light");
        WaveformView::setLevelSource(&m_levels);
    }
    void TearDown() override {
        WaveformView::setLevelSource(nullptr);
        TestEnvironment::TearDown();
    }
    LevelBuffer m_levels;
};

} // namespace

TEST_F(WaveformViewTest, ColoursBlendFromTintToEnd) {
    const auto light = DS::Appearance::light;
    const auto two = WaveformView::barColors({DS::signalA, 1}, DS::signalB, 2, light);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], DS::signalA.resolve(light));
    EXPECT_EQ(two[1], DS::signalB.resolve(light));

    const auto forty = WaveformView::barColors({DS::signalA, 1}, DS::signalB, 40, light);
    ASSERT_EQ(forty.size(), 40u);
    const QColor a = DS::signalA.resolve(light), b = DS::signalB.resolve(light);
    const double x = 20.0 / 39.0;
    EXPECT_NEAR(forty[20].redF(), a.redF() + x * (b.redF() - a.redF()), 1e-4);
    EXPECT_NEAR(forty[20].greenF(), a.greenF() + x * (b.greenF() - a.greenF()), 1e-4);

    // Without an end colour the single tint keeps its opacity; with one the bars are opaque.
    const auto quiet = WaveformView::barColors({DS::ink3, 0.45f}, std::nullopt, 40, light);
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_NEAR(quiet[0].alphaF(), 0.45, 1e-3);
    const auto translucentEnds = WaveformView::barColors({DS::line, 1}, DS::lineStrong, 3, light);
    for (const QColor& c : translucentEnds)
        EXPECT_EQ(c.alphaF(), 1.0f);

    EXPECT_TRUE(WaveformView::barColors({DS::signalA, 1}, DS::signalB, 0, light).empty());
    EXPECT_TRUE(WaveformView::barColors({DS::signalA, 1}, DS::signalB, -3, light).empty());
    EXPECT_EQ(WaveformView::barColors({DS::signalA, 1}, DS::signalB, 1, light).front(),
              DS::signalA.resolve(light));
}

TEST_F(WaveformViewTest, SmootherAttacksFastReleasesSlowly) {
    WaveformView::LevelSmoother smoother;
    EXPECT_NEAR(smoother.step(1), 0.45, 1e-6) << "45 % of the distance per frame going up";
    EXPECT_NEAR(smoother.step(1), 0.45 + 0.55 * 0.45, 1e-6);
    WaveformView::LevelSmoother full{1};
    int frames = 0;
    while (full.step(0) > 0.1)
        ++frames;
    EXPECT_EQ(frames, 21) << "10 % of the remaining distance per frame going down: about 0.1 after 22 frames";

    // 0.87 and above saturate at 1 (0.87 × 1.15 ≥ 1); the target is computed in single precision.
    WaveformView::LevelSmoother saturating;
    for (int i = 0; i < 60; ++i)
        saturating.step(0.87f);
    EXPECT_NEAR(saturating.level, 1, 1e-6);
}

// A reading that is not a finite number would poison the level for the view's whole life.
TEST_F(WaveformViewTest, NonFiniteOrOutOfRangeReadingsAreClampedNotPropagated) {
    struct Row {
        const char* name;
        float reading;
        double level;
    };
    const Row rows[] = {{"NaN reads as 0", std::nanf(""), 0.0},
                        {"infinity reads as 0", INFINITY, 0.0},
                        {"negative reads as 0", -2.0f, 0.0},
                        {"above 1 reads as 1", 7.0f, 0.45}};
    for (const Row& row : rows) {
        WaveformView::LevelSmoother smoother;
        EXPECT_NEAR(smoother.step(row.reading), row.level, 1e-6) << row.name;
        EXPECT_TRUE(std::isfinite(smoother.step(0.5f))) << row.name;
    }
}

TEST_F(WaveformViewTest, BarGeometryAtAFixedTime) {
    // The notch's 16 bars in 108 × 10 rest as dots of their width.
    const auto notch = WaveformView::barRects(108, 10, 16, 0, 0);
    ASSERT_EQ(notch.size(), 16u);
    for (size_t i = 0; i < notch.size(); ++i) {
        EXPECT_NEAR(notch[i].width(), 3.375, 1e-9);
        EXPECT_NEAR(notch[i].height(), 3.375, 1e-9);
        EXPECT_NEAR(notch[i].left(), 108.0 / 16 * i + 108.0 / 16 * 0.25, 1e-9);
        EXPECT_NEAR(notch[i].center().y(), 5, 1e-9);
    }
    // At rest a 150 × 24 row stands at 4 to 8 % of the height; at full level the middle rises.
    for (const QRectF& bar : WaveformView::barRects(150, 240, 40, 12.5, 0)) {
        EXPECT_GE(bar.height(), 240 * 0.04 - 1e-9);
        EXPECT_LE(bar.height(), 240 * 0.08 + 1e-9);
    }
    const auto loud = WaveformView::barRects(150, 24, 40, 12.5, 1);
    double tallest = 0;
    for (const QRectF& bar : loud)
        tallest = std::max(tallest, bar.height());
    EXPECT_GT(tallest, 24 * 0.5);
    EXPECT_LE(tallest, 24 + 1e-9);
    // Narrow views use 2-wide bars.
    EXPECT_NEAR(WaveformView::barRects(20, 10, 16, 0, 0)[0].width(), 2, 1e-9);

    EXPECT_TRUE(WaveformView::barRects(100, 10, 0, 0, 1).empty());
    const auto single = WaveformView::barRects(100, 10, 1, 0, 0);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_NEAR(single[0].width(), 50, 1e-9);
    EXPECT_NEAR(single[0].center().x(), 50, 1e-9);
}

// A live view reads the recorder's ring each frame; the level follows what was pushed.
TEST_F(WaveformViewTest, LiveViewFollowsARealLevelBuffer) {
    WaveformView view({DS::signalA, 1}, DS::signalB, 40, false);
    view.resize(150, 24);
    view.show();
    EXPECT_TRUE(view.isAnimating());
    for (int i = 0; i < 3; ++i)
        m_levels.push(0.8f);
    EXPECT_TRUE(waitFor([&] { return view.smoothedLevel() > 0.85; }, 2000));
    EXPECT_LE(view.smoothedLevel(), 0.92 + 1e-6);
    for (int i = 0; i < 3; ++i)
        m_levels.push(0.0f);
    EXPECT_TRUE(waitFor([&] { return view.smoothedLevel() < 0.2; }, 3000));
    view.hide();
    EXPECT_FALSE(view.isAnimating());
}

TEST_F(WaveformViewTest, SlowViewPaintsOnceRunsNoTimerAndIgnoresTheMicrophone) {
    for (int i = 0; i < 3; ++i)
        m_levels.push(1.0f);
    WaveformView view({DS::ink3, 0.45f}, std::nullopt, 40, true);
    view.resize(150, 24);
    view.show();
    EXPECT_TRUE(waitFor([&] { return view.paintCount() > 0; }, 1000));
    QTest::qWait(50);
    const int paints = view.paintCount();
    QTest::qWait(300);
    EXPECT_FALSE(view.isAnimating());
    EXPECT_EQ(view.paintCount(), paints) << "nothing repaints a paused view";
    EXPECT_EQ(view.smoothedLevel(), 0);
}

TEST_F(WaveformViewTest, ZeroBarsDrawNothing) {
    WaveformView view({DS::signalA, 1}, DS::signalB, 0, false);
    view.resize(100, 20);
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    view.render(&image);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 100; ++x)
            ASSERT_EQ(qAlpha(image.pixel(x, y)), 0);
    view.show();
    EXPECT_FALSE(view.isAnimating());
}
