#include "HUD/AppearEffect.h"
#include "HUD/HUDCard.h"
#include "HUD/HUDController.h"
#include "HUD/HUDRootView.h"
#include "HUD/HUDStyleView.h"
#include "HUD/OverlayPanel.h"
#include "HUD/WaveformView.h"
#include "Harness/TestEnvironment.h"
#include "Harness/WidgetImages.h"
#include "State/AppState.h"
#include "Support/Preferences.h"
#include "UI/DS.h"
#include "UI/DSText.h"
#include "UI/SymbolView.h"

#include <QVariantAnimation>
#include <gtest/gtest.h>

namespace {

// The HUD's animations sampled at chosen times: each animation is paused and set to a time, and
// the animated values are compared with the motion's curve at that time.
class HUDTransitionTest : public TestEnvironment {
protected:
    // Without shadows, every painted pixel around a card is the card's own surface or content.
    void SetUp() override {
        TestEnvironment::SetUp();
        HUDCard::setShadowsEnabled(false);
    }
    void TearDown() override {
        HUDCard::setShadowsEnabled(true);
        TestEnvironment::TearDown();
    }

    void setStyle(const char* style) { Preferences::standard().set(QStringLiteral("hudStyle"), style); }

    std::unique_ptr<HUDRootView> rootFor(HUDStyle style, const DictationState& state) {
        AppState::shared().setDictationState(state);
        auto root = std::make_unique<HUDRootView>(AppState::shared());
        root->resize(HUDController::contentSize(style, 120));
        root->show();
        return root;
    }

    // Pauses the animation at `ms`; the curve's value there.
    static double at(QVariantAnimation* animation, int ms) {
        if (animation->state() == QAbstractAnimation::Running)
            animation->pause();
        animation->setCurrentTime(ms);
        return animation->easingCurve().valueForProgress(double(ms) / animation->duration());
    }

    static constexpr double tolerance = 1e-6;
};

template <typename T>
T* inside(QWidget* card) {
    return card ? card->findChild<T*>() : nullptr;
}

} // namespace

TEST_F(HUDTransitionTest, StateChangesFollowTheStateMotion) {
    setStyle("pill");
    auto root = rootFor(HUDStyle::pill, DictationState::recording(DictationState::Clock::now()));
    HUDStyleView* view = root->styleView();
    EXPECT_EQ(view->transition()->state(), QAbstractAnimation::Stopped)
        << "a new view shows its state at once";
    EXPECT_EQ(view->transition()->duration(), DS::Motion::state().durationMs);
    EXPECT_EQ(view->transition()->easingCurve(), DS::Motion::state().curve);
}

// Recording → transcribing in the pill: the recording waveform leaves fading and shrinking to 0.9,
// the processing content enters fading, and the capsule passes from the old size to the new.
TEST_F(HUDTransitionTest, PillExchangeLeavesEntersAndResizesUnderTheSpring) {
    setStyle("pill");
    auto root = rootFor(HUDStyle::pill, DictationState::recording(DictationState::Clock::now()));
    HUDStyleView* view = root->styleView();
    const QRect from = view->card()->geometry();
    WaveformView* recordingWave = inside<WaveformView>(view->card());
    ASSERT_NE(recordingWave, nullptr);

    AppState::shared().setDictationState(DictationState::transcribing());
    ASSERT_NE(view->leavingCard(), nullptr);
    EXPECT_EQ(recordingWave->parentWidget(), view->leavingCard());
    EXPECT_FALSE(view->leavingCard()->surfaceVisible()) << "only the old content shows";
    EXPECT_FALSE(view->card()->surfaceVisible()) << "the surface is drawn between the sizes";
    const QRect to = view->card()->geometry();
    ASSERT_LT(from.width(), to.width()) << "the capsule grows to hold the text";
    DSText* text = inside<DSText>(view->card());
    WaveformView* processingWave = inside<WaveformView>(view->card());
    ASSERT_NE(text, nullptr);
    ASSERT_NE(processingWave, nullptr);
    EXPECT_NE(processingWave, recordingWave) << "a new waveform whose smoother starts at 0";

    const int duration = view->transition()->duration();
    for (int ms : {0, duration / 4, duration / 2, duration * 3 / 4}) {
        const double v = at(view->transition(), ms);
        const AppearEffect* leaving = AppearEffect::of(recordingWave);
        const AppearEffect* entering = AppearEffect::of(text);
        ASSERT_NE(leaving, nullptr);
        ASSERT_NE(entering, nullptr);
        EXPECT_NEAR(leaving->opacity(), std::clamp(1 - v, 0.0, 1.0), tolerance) << ms;
        EXPECT_NEAR(leaving->scale(), 0.9 + 0.1 * (1 - v), tolerance) << ms;
        EXPECT_NEAR(entering->opacity(), std::clamp(v, 0.0, 1.0), tolerance) << ms;
        EXPECT_NEAR(entering->scale(), 1, tolerance) << ms << ": plain content only fades";
        EXPECT_NEAR(AppearEffect::of(processingWave)->scale(), 1, tolerance) << ms;
        const QRectF surface = view->surfaceRect();
        EXPECT_NEAR(surface.width(), from.width() + (to.width() - from.width()) * v, tolerance) << ms;
        EXPECT_NEAR(surface.left(), from.left() + (to.left() - from.left()) * v, tolerance) << ms;
        EXPECT_LE(std::abs(view->visibleShape().boundingRect().width() - surface.width()), 2)
            << ms << ": a masked window follows the surface";
        // The surface is painted where it is now, not where the new card will settle.
        const QImage image = renderWidget(*root, QWidget::DrawWindowBackground | QWidget::DrawChildren);
        const int y = static_cast<int>(surface.center().y());
        EXPECT_GT(qAlpha(image.pixel(static_cast<int>(surface.left()) + 3, y)), 0) << ms;
        if (surface.left() > to.left() + 6) {
            EXPECT_EQ(qAlpha(image.pixel(to.left() + 2, y)), 0) << ms;
        }
    }
    at(view->transition(), duration);
    EXPECT_EQ(view->transition()->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(view->leavingCard(), nullptr) << "the old content is gone";
    EXPECT_EQ(text->graphicsEffect(), nullptr);
    EXPECT_TRUE(view->card()->surfaceVisible());
    EXPECT_EQ(view->surfaceRect(), QRectF(view->card()->geometry()));

    // A change within one key (postProcessing shares "processing") updates in place, unanimated.
    AppState::shared().setDictationState(DictationState::postProcessing());
    EXPECT_EQ(view->transition()->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(view->leavingCard(), nullptr);
}

// The pasted check mark grows from almost nothing about its centre as it fades in, in both looks
// that show it.
TEST_F(HUDTransitionTest, PastedCheckMarkGrowsFromNothing) {
    struct Row {
        const char* style;
        HUDStyle hud;
    };
    for (const Row& row : {Row{"pill", HUDStyle::pill}, Row{"panel", HUDStyle::panel}}) {
        setStyle(row.style);
        auto root = rootFor(row.hud, DictationState::transcribing());
        AppState::shared().setDictationState(DictationState::pasted());
        HUDStyleView* view = root->styleView();
        SymbolView* check = inside<SymbolView>(view->card());
        ASSERT_NE(check, nullptr) << row.style;
        const int duration = view->transition()->duration();
        for (int ms : {0, duration / 3, duration * 2 / 3}) {
            const double v = at(view->transition(), ms);
            const AppearEffect* effect = AppearEffect::of(check);
            ASSERT_NE(effect, nullptr) << row.style;
            EXPECT_NEAR(effect->scale(), 0.00001 + (1 - 0.00001) * v, tolerance) << row.style << " " << ms;
            EXPECT_NEAR(effect->opacity(), std::clamp(v, 0.0, 1.0), tolerance) << row.style << " " << ms;
        }
    }
}

// The pill and notch capsules fade in and out as a whole; the panel card comes and goes at once.
TEST_F(HUDTransitionTest, CapsulesFadeAsTheyComeAndGoThePanelCardDoesNot) {
    struct Row {
        const char* style;
        HUDStyle hud;
        bool fades;
    };
    const Row rows[] = {
        {"pill", HUDStyle::pill, true}, {"notch", HUDStyle::notch, true}, {"panel", HUDStyle::panel, false}};
    for (const Row& row : rows) {
        setStyle(row.style);
        auto root = rootFor(row.hud, DictationState::idle());
        HUDStyleView* view = root->styleView();
        ASSERT_EQ(view->card(), nullptr) << row.style;

        AppState::shared().setDictationState(DictationState::recording(DictationState::Clock::now()));
        HUDCard* card = view->card();
        ASSERT_NE(card, nullptr) << row.style;
        const int duration = view->transition()->duration();
        if (row.fades) {
            const double v = at(view->transition(), duration / 2);
            ASSERT_NE(AppearEffect::of(card), nullptr) << row.style;
            EXPECT_NEAR(AppearEffect::of(card)->opacity(), std::clamp(v, 0.0, 1.0), tolerance) << row.style;
            EXPECT_NEAR(AppearEffect::of(card)->scale(), 1, tolerance) << row.style;
            EXPECT_TRUE(card->surfaceVisible()) << row.style << ": the capsule fades with its surface";
            EXPECT_EQ(view->surfaceRect(), QRectF(card->geometry())) << row.style << ": no resize on arrival";
            at(view->transition(), duration);
            EXPECT_EQ(card->graphicsEffect(), nullptr) << row.style;
        } else {
            EXPECT_EQ(view->transition()->state(), QAbstractAnimation::Stopped) << row.style;
            EXPECT_EQ(card->graphicsEffect(), nullptr) << row.style;
        }

        AppState::shared().setDictationState(DictationState::idle());
        EXPECT_EQ(view->card(), nullptr) << row.style;
        if (row.fades) {
            HUDCard* leaving = view->leavingCard();
            ASSERT_EQ(leaving, card) << row.style;
            const double v = at(view->transition(), duration / 2);
            EXPECT_NEAR(AppearEffect::of(leaving)->opacity(), std::clamp(1 - v, 0.0, 1.0), tolerance)
                << row.style;
            EXPECT_FALSE(view->visibleShape().isEmpty())
                << row.style << ": the window keeps its shape while it fades";
            at(view->transition(), duration);
        }
        EXPECT_EQ(view->leavingCard(), nullptr) << row.style;
        EXPECT_TRUE(view->findChildren<HUDCard*>().isEmpty()) << row.style;
        EXPECT_TRUE(view->visibleShape().isEmpty()) << row.style;
    }
}

// The window rises 8 points into place while it fades in over the reveal motion, and fades out
// over 0.12 s easing in.
TEST_F(HUDTransitionTest, TheWindowRisesAndFadesInThenFadesOut) {
    setStyle("pill");
    HUDController hud(AppState::shared());
    hud.handle(DictationState::recording(DictationState::Clock::now()));
    QVariantAnimation* rise = hud.showAnimation();
    EXPECT_EQ(rise->duration(), DS::Motion::reveal().durationMs);
    EXPECT_EQ(rise->easingCurve(), DS::Motion::reveal().curve);
    at(rise, rise->duration());
    const QPoint target = hud.panel()->pos();
    hud.panel()->hide();
    hud.handle(DictationState::transcribing());
    for (int ms : {0, 45, 90, 135}) {
        const double v = at(rise, ms);
        EXPECT_NEAR(hud.panel()->windowOpacity(), v, 0.01) << ms;
        EXPECT_EQ(hud.panel()->pos(), target + QPoint(0, static_cast<int>(std::lround(8 * (1 - v))))) << ms;
    }
    at(rise, rise->duration());
    EXPECT_EQ(hud.panel()->pos(), target);

    hud.handle(DictationState::idle());
    QVariantAnimation* fade = hud.fadeAnimation();
    EXPECT_EQ(fade->duration(), 120);
    EXPECT_EQ(fade->easingCurve().type(), QEasingCurve::InCubic);
    const double v = at(fade, 60);
    EXPECT_NEAR(hud.panel()->windowOpacity(), 1 - v, 0.01);
    at(fade, 120);
    EXPECT_FALSE(hud.panel()->isVisible()) << "ordered out when the fade ends";
    EXPECT_EQ(hud.panel()->windowOpacity(), 1.0) << "alpha reset for the next show";
}
