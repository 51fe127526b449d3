#include "HUD/HUDCard.h"
#include "HUD/HUDController.h"
#include "HUD/HUDRootView.h"
#include "HUD/HUDStyle.h"
#include "HUD/HUDStyleView.h"
#include "HUD/WaveformView.h"
#include "Harness/TestEnvironment.h"
#include "Harness/WidgetImages.h"
#include "Persistence/Store.h"
#include "State/AppState.h"
#include "Support/Preferences.h"
#include "UI/DSText.h"
#include "UI/SignalProgress.h"
#include "UI/SymbolView.h"

#include <QPainter>
#include <QVariantAnimation>
#include <gtest/gtest.h>

namespace {

using Kind = DictationState::Kind;

struct StateRow {
    const char* name;
    DictationState state;
    QStringList pillTexts;
    QStringList panelTexts;
    QString symbol; // in pill and panel
    int pillBars;   // 0: no waveform
    int panelBars;
};

std::vector<StateRow> stateRows() {
    const auto now = DictationState::Clock::now();
    return {
        {"loading, preparing",
         DictationState::loadingModel(),
         {QStringLiteral("Optimizing for this computer — first run only (Esc to cancel)")},
         {QStringLiteral("Optimizing — first run only (Esc to cancel)")},
         {},
         0,
         0},
        {"loading, downloading",
         DictationState::loadingModel(0.427),
         {QStringLiteral("Downloading model — 42%")},
         {QStringLiteral("Downloading model — 42%")},
         {},
         0,
         0},
        {"recording",
         DictationState::recording(now),
         {QStringLiteral("0:00")},
         {QStringLiteral("VOICE TO TEXT"), QStringLiteral("0:00")},
         {},
         40,
         44},
        {"transcribing",
         DictationState::transcribing(),
         {QStringLiteral("Writing it down…")},
         {QStringLiteral("Writing it down…")},
         {},
         40,
         0},
        {"post-processing",
         DictationState::postProcessing(),
         {QStringLiteral("Formatting…")},
         {QStringLiteral("Formatting…")},
         {},
         40,
         0},
        {"pasted",
         DictationState::pasted(),
         {QStringLiteral("Pasted")},
         {},
         QStringLiteral("checkmark.circle.fill"),
         0,
         0},
        {"no speech",
         DictationState::noSpeech(),
         {QStringLiteral("Didn't catch that")},
         {QStringLiteral("Didn't catch that")},
         QStringLiteral("ear.badge.waveform"),
         0,
         0},
        {"error",
         DictationState::error(QStringLiteral("Microphone unavailable")),
         {QStringLiteral("Microphone unavailable")},
         {QStringLiteral("Microphone unavailable")},
         QStringLiteral("exclamationmark.triangle.fill"),
         0,
         0},
    };
}

class HUDViewsTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        HUDCard::setShadowsEnabled(true);
    }

    void setStyle(const char* style) { Preferences::standard().set(QStringLiteral("hudStyle"), style); }

    static QSize windowSize(HUDStyle style) { return HUDController::contentSize(style, 120); }

    // The root view of a window of the style's size, showing the state.
    std::unique_ptr<HUDRootView> rootFor(HUDStyle style, const DictationState& state) {
        AppState::shared().setDictationState(state);
        auto root = std::make_unique<HUDRootView>(AppState::shared());
        root->resize(windowSize(style));
        root->show();
        return root;
    }

    // Ends a change of content that is under way, as if its motion had run.
    static void settle(HUDRootView& root) {
        QVariantAnimation* transition = root.styleView()->transition();
        if (transition->state() != QAbstractAnimation::Stopped)
            transition->setCurrentTime(transition->duration());
    }

    static QStringList texts(QWidget* root) {
        QStringList out;
        for (DSText* text : root->findChildren<DSText*>())
            out << text->accessibleName();
        return out;
    }

    // The card surface as painted over nothing: DS.bgRaised at 0.55 under the page colour at 0.72.
    static QColor expectedSurface(DS::Appearance appearance) {
        QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        QColor raised = DS::bgRaised.resolve(appearance);
        raised.setAlphaF(0.55f);
        painter.fillRect(0, 0, 1, 1, raised);
        QColor material = DS::bg.resolve(appearance);
        material.setAlphaF(0.72f);
        painter.fillRect(0, 0, 1, 1, material);
        painter.end();
        return image.pixelColor(0, 0);
    }

    static void expectNear(const QColor& got, const QColor& expected, const std::string& where) {
        EXPECT_LE(std::abs(got.red() - expected.red()), 3) << where;
        EXPECT_LE(std::abs(got.green() - expected.green()), 3) << where;
        EXPECT_LE(std::abs(got.blue() - expected.blue()), 3) << where;
        EXPECT_LE(std::abs(got.alpha() - expected.alpha()), 3) << where;
    }
};

} // namespace

// Every style × state in both appearances: where the card sits, the surface colour sampled from
// the picture, the texts it shows and its waveform.
TEST_F(HUDViewsTest, EveryStyleAndStateInLightAndDark) {
    struct StyleRow {
        const char* name;
        HUDStyle style;
    };
    const StyleRow styles[] = {
        {"pill", HUDStyle::pill}, {"panel", HUDStyle::panel}, {"notch", HUDStyle::notch}};
    for (const char* appearance : {"light", "dark"}) {
        Preferences::standard().set(QStringLiteral("appearance"), appearance);
        const DS::Appearance resolved = DS::currentAppearance();
        for (const StyleRow& style : styles) {
            setStyle(style.name);
            for (const StateRow& row : stateRows()) {
                const std::string where = std::string(appearance) + " " + style.name + " " + row.name;
                auto root = rootFor(style.style, row.state);
                ASSERT_EQ(root->style(), style.style) << where;
                HUDCard* card = root->styleView()->card();
                ASSERT_NE(card, nullptr) << where;
                const QRect box = card->geometry();
                const QSize window = windowSize(style.style);
                switch (style.style) {
                case HUDStyle::pill:
                    EXPECT_EQ(box.bottom() + 1, window.height() - 32) << where;
                    EXPECT_LE(std::abs(box.center().x() - window.width() / 2), 1) << where;
                    EXPECT_EQ(texts(root.get()), row.pillTexts) << where;
                    break;
                case HUDStyle::panel:
                    EXPECT_EQ(box.width(), 250) << where;
                    EXPECT_LE(std::abs(box.center().x() - window.width() / 2), 1) << where;
                    EXPECT_LE(box.height(), window.height()) << where;
                    EXPECT_EQ(texts(root.get()), row.panelTexts) << where;
                    break;
                case HUDStyle::notch:
                    EXPECT_EQ(box, QRect(12, 6, window.width() - 24, 20)) << where;
                    EXPECT_TRUE(texts(root.get()).isEmpty()) << where << ": the notch shows no text";
                    break;
                }
                // Symbols (pill and panel).
                QStringList symbols;
                for (SymbolView* symbol : root->findChildren<SymbolView*>())
                    symbols << symbol->name();
                if (style.style != HUDStyle::notch) {
                    EXPECT_EQ(symbols, row.symbol.isEmpty() ? QStringList() : QStringList{row.symbol})
                        << where;
                }
                // Waveform bar counts.
                const auto waves = root->findChildren<WaveformView*>();
                const int expectedBars = style.style == HUDStyle::pill      ? row.pillBars
                                         : style.style == HUDStyle::panel   ? row.panelBars
                                         : row.state.is(Kind::loadingModel) ? 0
                                                                            : 16;
                if (expectedBars == 0) {
                    EXPECT_TRUE(waves.isEmpty()) << where;
                } else {
                    ASSERT_EQ(waves.size(), 1) << where;
                    EXPECT_EQ(waves.front()->barCount(), expectedBars) << where;
                    EXPECT_FALSE(waves.front()->isSlow()) << where;
                }
                // Loading shows the progress bar, determinate with a download fraction.
                const auto bars = root->findChildren<SignalProgress*>();
                if (row.state.is(Kind::loadingModel)) {
                    ASSERT_EQ(bars.size(), 1) << where;
                    EXPECT_EQ(bars.front()->fraction(), row.state.progress()) << where;
                }
                // The surface colour, sampled from the rendered picture just inside the card's top
                // edge (padding, no content there).
                const QImage image =
                    renderWidget(*root, QWidget::DrawWindowBackground | QWidget::DrawChildren);
                const QPoint sample(box.center().x(), box.top() + 3);
                expectNear(image.pixelColor(sample), expectedSurface(resolved), where + " surface");
            }
        }
    }
}

// Idle draws nothing unless the quiet indicator is on; then only a dim, slow waveform.
TEST_F(HUDViewsTest, IdleQuietRule) {
    struct Row {
        const char* style;
        HUDStyle hud;
        int bars;
    };
    const Row rows[] = {
        {"pill", HUDStyle::pill, 40}, {"panel", HUDStyle::panel, 44}, {"notch", HUDStyle::notch, 16}};
    for (const Row& row : rows) {
        setStyle(row.style);
        Preferences::standard().set(QStringLiteral("hudAlwaysVisible"), false);
        auto root = rootFor(row.hud, DictationState::idle());
        EXPECT_EQ(root->styleView()->card(), nullptr) << row.style;
        const QImage empty = renderWidget(*root, QWidget::DrawWindowBackground | QWidget::DrawChildren);
        for (int y = 0; y < empty.height(); y += 3)
            for (int x = 0; x < empty.width(); x += 3)
                ASSERT_EQ(qAlpha(empty.pixel(x, y)), 0) << row.style;

        Preferences::standard().set(QStringLiteral("hudAlwaysVisible"), true);
        ASSERT_NE(root->styleView()->card(), nullptr) << row.style << ": the preference applies at once";
        const auto waves = root->findChildren<WaveformView*>();
        ASSERT_EQ(waves.size(), 1) << row.style;
        EXPECT_TRUE(waves.front()->isSlow()) << row.style;
        EXPECT_EQ(waves.front()->barCount(), row.bars) << row.style;
        EXPECT_TRUE(texts(root.get()).isEmpty()) << row.style;
    }
}

TEST_F(HUDViewsTest, NotchBarColourTellsTheState) {
    setStyle("notch");
    Preferences::standard().set(QStringLiteral("appearance"), "light");
    struct Row {
        const char* name;
        DictationState state;
        QColor colour;
    };
    const auto light = DS::Appearance::light;
    const Row rows[] = {
        {"recording", DictationState::recording(DictationState::Clock::now()), DS::signalA.resolve(light)},
        {"error", DictationState::error(QStringLiteral("x")), DS::danger.resolve(light)},
        {"transcribing", DictationState::transcribing(), DS::ink2.resolve(light)},
        {"pasted", DictationState::pasted(), DS::ok.resolve(light)}};
    for (const Row& row : rows) {
        auto root = rootFor(HUDStyle::notch, row.state);
        auto* wave = root->findChild<WaveformView*>();
        ASSERT_NE(wave, nullptr) << row.name;
        // The first bar sits at the left of the waveform; sample its middle from the picture.
        const QImage image = renderWidget(*root, QWidget::DrawWindowBackground | QWidget::DrawChildren);
        const QRectF firstBar = WaveformView::barRects(wave->width(), wave->height(), 16, 0, 0)[0];
        const QPoint at =
            wave->mapTo(root.get(), QPoint(static_cast<int>(firstBar.center().x()), wave->height() / 2));
        const QColor got = image.pixelColor(at);
        EXPECT_LE(std::abs(got.red() - row.colour.red()), 40) << row.name;
        EXPECT_LE(std::abs(got.green() - row.colour.green()), 40) << row.name;
        EXPECT_LE(std::abs(got.blue() - row.colour.blue()), 40) << row.name;
    }
}

// Within one animation key the content is updated in place: the waveform and its smoother stay.
TEST_F(HUDViewsTest, SameKeyUpdatesInPlaceNewKeyRebuilds) {
    setStyle("pill");
    auto root = rootFor(HUDStyle::pill, DictationState::transcribing());
    WaveformView* wave = root->findChild<WaveformView*>();
    AppState::shared().setDictationState(DictationState::postProcessing());
    EXPECT_EQ(root->findChild<WaveformView*>(), wave);
    EXPECT_EQ(texts(root.get()), QStringList{QStringLiteral("Formatting…")});

    AppState::shared().setDictationState(DictationState::loadingModel(0.1));
    settle(*root);
    SignalProgress* bar = root->findChild<SignalProgress*>();
    AppState::shared().setDictationState(DictationState::loadingModel(0.999));
    EXPECT_EQ(root->findChild<SignalProgress*>(), bar);
    EXPECT_EQ(texts(root.get()), QStringList{QStringLiteral("Downloading model — 99%")});
    AppState::shared().setDictationState(DictationState::loadingModel(1.0));
    EXPECT_EQ(texts(root.get()), QStringList{QStringLiteral("Downloading model — 100%")});
}

TEST_F(HUDViewsTest, LongErrorIsCutAfterTwoLinesWithinItsWidth) {
    const QString message = QStringLiteral(
        "The speech model could not be loaded because its files are incomplete; open the models page, "
        "remove the model and download it again, then try dictating once more.");
    for (const char* style : {"pill", "panel"}) {
        setStyle(style);
        auto root = rootFor(HUDStyles::current(), DictationState::error(message));
        DSText* text = root->findChild<DSText*>();
        ASSERT_NE(text, nullptr) << style;
        const int limit = QLatin1String(style) == QLatin1String("pill") ? 300 : 250 - 28;
        EXPECT_LE(text->width(), limit) << style;
        const QStringList lines = text->layoutLines(text->width());
        EXPECT_EQ(lines.size(), 2) << style;
        EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << style;
        EXPECT_EQ(text->accessibleName(), message) << style;
    }
}

TEST_F(HUDViewsTest, PanelNamesTheActiveModeOrTheDefault) {
    setStyle("panel");
    AppState::shared().setActiveModeKey(QStringLiteral("cleanup"));
    auto root = rootFor(HUDStyle::panel, DictationState::recording(DictationState::Clock::now()));
    EXPECT_TRUE(texts(root.get()).contains(Store::shared().mode(QStringLiteral("cleanup"))->name.toUpper()));
    AppState::shared().setActiveModeKey(QStringLiteral("no-such-mode"));
    auto again = rootFor(HUDStyle::panel, DictationState::recording(DictationState::Clock::now()));
    EXPECT_TRUE(texts(again.get()).contains(QStringLiteral("VOICE TO TEXT")));
}

TEST_F(HUDViewsTest, TimerAndPercentTexts) {
    EXPECT_EQ(HUDStyles::timerText(7), QStringLiteral("0:07"));
    EXPECT_EQ(HUDStyles::timerText(765), QStringLiteral("12:45"));
    EXPECT_EQ(HUDStyles::timerText(3723), QStringLiteral("1:02:03"));
    struct Row {
        double fraction;
        int percent;
    };
    const Row rows[] = {{0.427, 42},   {0.999, 99},    {1.0, 100}, {0, 0},   {std::nan(""), 0},
                        {INFINITY, 0}, {-INFINITY, 0}, {1.7, 100}, {-0.2, 0}};
    for (const Row& row : rows)
        EXPECT_EQ(HUDStyles::downloadPercent(row.fraction), row.percent) << row.fraction;
}
