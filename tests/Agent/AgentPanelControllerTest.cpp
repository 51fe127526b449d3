#include "Agent/AgentPanelController.h"
#include "AgentPanelFixture.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVariantAnimation>
#include <gtest/gtest.h>

namespace {

using Controller = AgentPanelController;

// A 1600 × 1000 screen with a 30-point top bar and a 30-point bottom bar; the off-centre one also
// has a 64-point dock on the left.
const QRect screen(0, 0, 1600, 1000);
const QRect bars(0, 30, 1600, 940);
const QRect docked(64, 30, 1536, 940);

} // namespace

TEST(AgentPanelPlacement, OriginPerPlacementWithTheStoredCornerAndTheClamp) {
    struct Row {
        const char* name;
        std::optional<QString> placement;
        std::optional<QString> hudStyle;
        QRect screen;
        QRect available;
        QSize size;
        QPointF stored; // left edge, bottom edge
        QPoint origin;  // top-left
    };
    const QString corner = QStringLiteral("corner");
    const QString notch = QStringLiteral("notch");
    const QString center = QStringLiteral("center");
    const Row rows[] = {
        {"absent: the corner, 24 in from the lower right", {}, {}, screen, bars, {360, 200}, {}, {1216, 746}},
        {"corner with nothing stored", corner, {}, screen, bars, {360, 200}, {}, {1216, 746}},
        {"stored (0, 0) counts as nothing stored", corner, {}, screen, bars, {360, 200}, {0, 0}, {1216, 746}},
        {"stored left and bottom edges", corner, {}, screen, bars, {360, 200}, {500, 600}, {500, 400}},
        {"only x stored is a place", corner, {}, screen, bars, {360, 200}, {500, 0}, {500, 30}},
        {"an unknown word is placed like the corner",
         QStringLiteral("sideways"),
         {},
         screen,
         bars,
         {360, 200},
         {500, 600},
         {500, 400}},
        {"stored beyond the right and bottom is clamped",
         corner,
         {},
         screen,
         bars,
         {360, 200},
         {5000, 5000},
         {1240, 770}},
        {"stored beyond the left and top is clamped",
         corner,
         {},
         screen,
         bars,
         {360, 200},
         {-100, 50},
         {0, 30}},
        {"a place from another screen is clamped, not translated",
         corner,
         {},
         screen,
         bars,
         {360, 200},
         {2100, 700},
         {1240, 500}},
        {"larger than the visible area: its right and top edges win",
         corner,
         {},
         QRect(0, 0, 300, 500),
         QRect(0, 0, 300, 500),
         {360, 600},
         {},
         {-60, 0}},
        {"notch: centred on the whole screen, 8 below the top",
         notch,
         {},
         screen,
         docked,
         {360, 200},
         {},
         {620, 38}},
        {"notch under the notch indicator: 52 below",
         notch,
         notch,
         screen,
         docked,
         {360, 200},
         {},
         {620, 82}},
        {"notch with the pill indicator: 8 below",
         notch,
         QStringLiteral("pill"),
         screen,
         docked,
         {360, 200},
         {},
         {620, 38}},
        {"notch ignores a stored place", notch, {}, screen, docked, {360, 200}, {500, 600}, {620, 38}},
        {"center of the visible area", center, {}, screen, docked, {360, 200}, {500, 600}, {652, 400}},
        {"centre is spelled center", QStringLiteral("centre"), {}, screen, bars, {360, 200}, {}, {1216, 746}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(
            Controller::origin(row.placement, row.hudStyle, row.screen, row.available, row.size, row.stored),
            row.origin)
            << row.name;
}

TEST(AgentPanelPlacement, HeightBoundsAndTheEdgeThatStays) {
    const std::pair<int, int> heights[] = {{1, 120},   {120, 120}, {121, 121},
                                           {459, 459}, {460, 460}, {2000, 460}};
    for (const auto& [measured, fitted] : heights)
        EXPECT_EQ(Controller::fittedHeight(measured), fitted) << measured;

    const QRect frame(100, 300, 360, 200);
    EXPECT_EQ(Controller::resized(frame, 260, true, true), QRect(100, 240, 360, 260))
        << "corner grows upwards";
    EXPECT_EQ(Controller::resized(frame, 160, true, true), QRect(100, 340, 360, 160))
        << "and shrinks downwards";
    EXPECT_EQ(Controller::resized(frame, 260, true, false), QRect(100, 300, 360, 260))
        << "others keep the top";
    EXPECT_EQ(Controller::resized(frame, 260, false, true), QRect(100, 300, 360, 260))
        << "hidden: placed anew";

    EXPECT_TRUE(Controller::isRememberedCorner(std::nullopt));
    EXPECT_TRUE(Controller::isRememberedCorner(QStringLiteral("corner")));
    for (const char* other : {"notch", "center", "sideways", ""})
        EXPECT_FALSE(Controller::isRememberedCorner(QString::fromLatin1(other))) << other;
}

class AgentPanelControllerTest : public AgentPanelFixture {
protected:
    QRect available() const { return QGuiApplication::primaryScreen()->availableGeometry(); }
    bool risen() {
        return waitFor([&] {
            return controller().riseAnimation()->state() == QAbstractAnimation::Stopped &&
                   panel()->windowOpacity() == 1;
        });
    }
    QPointF storedPlace() const { return {PreferenceKeys::agentPanelX(), PreferenceKeys::agentPanelY()}; }
};

TEST_F(AgentPanelControllerTest, FirstCardRisesIntoTheCornerWhichIsThenRemembered) {
    EXPECT_FALSE(panel()->isVisible()) << "creating the panel shows nothing";
    request(finished("All done."), 1);
    ASSERT_TRUE(panel()->isVisible());
    EXPECT_EQ(panel()->width(), 360);
    const int height = panel()->height();
    EXPECT_EQ(height, Controller::fittedHeight(controller().rootView()->heightForWidth(360)));
    EXPECT_FALSE(stored(PreferenceKeys::agentPanelXKey)) << "nothing stored while it rises";

    ASSERT_TRUE(risen());
    const QRect v = available();
    const QRect expected(v.x() + v.width() - 24 - 360, v.y() + v.height() - 24 - height, 360, height);
    EXPECT_EQ(panel()->geometry(), expected);
    EXPECT_EQ(storedPlace(), QPointF(expected.x(), expected.y() + expected.height()))
        << "its left and bottom edges, as reached";

    bridge().dismissCurrent();
    EXPECT_TRUE(controller().isFadingOut());
    ASSERT_TRUE(waitFor([&] { return !panel()->isVisible(); }, 1000));
    EXPECT_EQ(panel()->windowOpacity(), 1.0) << "ready for the next appearance";
}

// A card answered while it still rises (Escape, a spoken answer) must leave the place where it was
// going, not the step of the rise it had reached; otherwise each such card creeps the panel.
TEST_F(AgentPanelControllerTest, ARiseCutShortStoresItsTargetAndNoStepOfTheRise) {
    set(PreferenceKeys::agentPanelXKey, 400.0);
    set(PreferenceKeys::agentPanelYKey, 500.0);
    for (int round = 0; round < 3; ++round) {
        request(finished("Done."), 1);
        QVariantAnimation* rise = controller().riseAnimation();
        rise->pause();
        rise->setCurrentTime(rise->duration() / 2);
        const QRect target(400, 500 - panel()->height(), 360, panel()->height());
        EXPECT_GT(panel()->y(), target.y()) << "half way up";
        QTest::qWait(250); // longer than the rest a drag waits for
        EXPECT_EQ(storedPlace(), QPointF(400, 500)) << "round " << round << ": a step of the rise was stored";

        bridge().dismissCurrent();
        EXPECT_EQ(storedPlace(), QPointF(400, 500)) << "round " << round;
        ASSERT_TRUE(waitFor([&] { return !panel()->isVisible(); }, 1000));
    }
}

TEST_F(AgentPanelControllerTest, AMoveOfTheVisiblePanelIsStoredAtRestAndTheNextCardAppearsThere) {
    request(finished("One."), 1);
    ASSERT_TRUE(risen());
    panel()->move(300, 200);
    panel()->move(310, 210);
    const int height = panel()->height();
    EXPECT_TRUE(waitFor([&] { return storedPlace() == QPointF(310, 210 + height); }, 1000));

    bridge().dismissCurrent();
    ASSERT_TRUE(waitFor([&] { return !panel()->isVisible(); }, 1000));
    request(plan("Two"), 1);
    ASSERT_TRUE(risen());
    EXPECT_EQ(panel()->x(), 310);
    EXPECT_EQ(panel()->y() + panel()->height(), 210 + height) << "its bottom edge where the last one's was";
}

TEST_F(AgentPanelControllerTest, ARequestDuringTheFadeOutKeepsThePanel) {
    request(finished("One."), 1);
    ASSERT_TRUE(risen());
    const QPoint place = panel()->pos();
    bridge().dismissCurrent();
    ASSERT_TRUE(controller().isFadingOut());
    controller().fadeOutAnimation()->pause();
    controller().fadeOutAnimation()->setCurrentTime(60);
    const std::string second = request(finished("Two."), 1);

    EXPECT_FALSE(controller().isFadingOut());
    EXPECT_TRUE(waitFor([&] { return panel()->windowOpacity() == 1.0; }, 1000));
    QTest::qWait(200);
    EXPECT_TRUE(panel()->isVisible());
    EXPECT_EQ(panel()->pos(), place) << "a visible panel is not placed again";
    ASSERT_TRUE(card());
    EXPECT_EQ(card()->request().id.toStdString(), second);
}

TEST_F(AgentPanelControllerTest, AGrowingCardKeepsTheBottomEdgeInTheCornerAndTheTopEdgeElsewhere) {
    struct Row {
        const char* name;
        std::optional<const char*> placement;
        bool keepsBottom;
    };
    const Row rows[] = {{"absent", {}, true},
                        {"corner", "corner", true},
                        {"center", "center", false},
                        {"notch", "notch", false},
                        {"an unknown word", "sideways", false}};
    for (const Row& row : rows) {
        if (row.placement)
            set(PreferenceKeys::agentPanelPlacementKey, *row.placement);
        else
            Preferences::standard().remove(QString::fromLatin1(PreferenceKeys::agentPanelPlacementKey));
        request(finished(""), 1);
        ASSERT_TRUE(risen()) << row.name;
        const QRect before = panel()->geometry();
        std::string lines;
        for (int line = 0; line < 40; ++line)
            lines += "Step " + std::to_string(line) + "\n";
        request(plan(lines), 2);
        const QRect after = panel()->geometry();
        EXPECT_GT(after.height(), before.height()) << row.name;
        EXPECT_EQ(after.x(), before.x()) << row.name;
        if (row.keepsBottom)
            EXPECT_EQ(after.y() + after.height(), before.y() + before.height()) << row.name;
        else
            EXPECT_EQ(after.y(), before.y()) << row.name;

        bridge().dismissCurrent();
        bridge().dismissCurrent();
        ASSERT_TRUE(waitFor([&] { return !panel()->isVisible(); }, 1000)) << row.name;
    }
}

TEST_F(AgentPanelControllerTest, APlacementChangedWhileVisibleAppliesAtTheNextAppearance) {
    request(finished("One."), 1);
    ASSERT_TRUE(risen());
    const QPoint place = panel()->pos();
    set(PreferenceKeys::agentPanelPlacementKey, "center");
    Preferences::standard().remove(QString::fromLatin1(PreferenceKeys::agentPanelXKey));
    Preferences::standard().remove(QString::fromLatin1(PreferenceKeys::agentPanelYKey));
    QTest::qWait(100);
    EXPECT_EQ(panel()->pos(), place);
    EXPECT_FALSE(stored(PreferenceKeys::agentPanelXKey)) << "the centre placement remembers nothing";

    bridge().dismissCurrent();
    ASSERT_TRUE(waitFor([&] { return !panel()->isVisible(); }, 1000));
    request(finished("Two."), 1);
    ASSERT_TRUE(risen());
    const QRect v = available();
    EXPECT_EQ(panel()->pos(),
              Controller::origin(QStringLiteral("center"), {}, QGuiApplication::primaryScreen()->geometry(),
                                 v, panel()->size(), {}));
    EXPECT_FALSE(stored(PreferenceKeys::agentPanelXKey));
}
