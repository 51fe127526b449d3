#include "UI/DS.h"
#include "Harness/TestEnvironment.h"
#include "Support/Preferences.h"

#include <QFontInfo>
#include <gtest/gtest.h>

namespace {

struct PairRow {
    const char* name;
    DS::Color color;
    QColor light;
    QColor dark;
};

QColor rgba(int rgb, double alpha = 1) {
    QColor c = QColor::fromRgb(static_cast<QRgb>(rgb));
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

bool near(const QColor& a, const QColor& b) {
    return std::abs(a.redF() - b.redF()) < 0.002 && std::abs(a.greenF() - b.greenF()) < 0.002 &&
           std::abs(a.blueF() - b.blueF()) < 0.002 && std::abs(a.alphaF() - b.alphaF()) < 0.002;
}

const std::vector<PairRow>& pairs() {
    static const std::vector<PairRow> rows = {
        {"bg", DS::bg, rgba(0xF7F5F1), rgba(0x121110)},
        {"bgRaised", DS::bgRaised, rgba(0xFFFFFF), rgba(0x1A1917)},
        {"bgSunken", DS::bgSunken, rgba(0xEFECE6), rgba(0x0B0A09)},
        {"ink", DS::ink, rgba(0x1D1B18), rgba(0xEAE8E4)},
        {"ink2", DS::ink2, rgba(0x4E4B44), rgba(0xB0AAA0)},
        {"ink3", DS::ink3, rgba(0x6A665E), rgba(0x968F86)},
        {"line", DS::line, rgba(0x141210, 0.08), rgba(0xFFFFFF, 0.07)},
        {"lineStrong", DS::lineStrong, rgba(0x141210, 0.18), rgba(0xFFFFFF, 0.16)},
        {"onInk", DS::onInk, rgba(0xF7F5F1), rgba(0x121110)},
        {"signalA", DS::signalA, rgba(0x5CA80E), rgba(0xA8E82C)},
        {"signalB", DS::signalB, rgba(0x1F9D62), rgba(0x4CC38A)},
        {"signalInk", DS::signalInk, rgba(0x47820B), rgba(0xA8E82C)},
        {"signalDim", DS::signalDim, rgba(0x5CA80E, 0.12), rgba(0xA8E82C, 0.13)},
        {"ok", DS::ok, rgba(0x1F9D62), rgba(0x4CC38A)},
        {"okDim", DS::okDim, rgba(0x1F9D62, 0.12), rgba(0x4CC38A, 0.13)},
        {"danger", DS::danger, rgba(0xD93843), rgba(0xF2555A)},
        {"dangerDim", DS::dangerDim, rgba(0xD93843, 0.10), rgba(0xF2555A, 0.12)},
        // Fixed colours: the same in both appearances.
        {"onSignal", DS::onSignal, rgba(0x0D0E10), rgba(0x0D0E10)},
        {"signalBarNS", DS::signalBarNS, rgba(0xA8E82C), rgba(0xA8E82C)},
        {"signalBarPeakNS", DS::signalBarPeakNS, rgba(0x7AD55B), rgba(0x7AD55B)},
    };
    return rows;
}

class DSTest : public TestEnvironment {
protected:
    void TearDown() override {
        DS::setSystemPrefersDark(false);
        TestEnvironment::TearDown();
    }
    void setAppearance(const char* value) {
        Preferences::standard().set(QStringLiteral("appearance"), value);
    }
};

} // namespace

// Which half every colour resolves to, for each preference value and desktop scheme.
TEST_F(DSTest, EveryColourResolvesByAppearancePreferenceAndDesktopScheme) {
    struct Case {
        const char* appearance; // nullptr: absent
        bool desktopDark;
        bool expectDark;
    };
    const Case cases[] = {
        {nullptr, false, false}, {nullptr, true, true}, {"system", true, true},  {"system", false, false},
        {"light", true, false},  {"dark", false, true}, {"sepia", false, false}, {"sepia", true, true},
    };
    for (const Case& c : cases) {
        if (c.appearance)
            setAppearance(c.appearance);
        else
            Preferences::standard().remove(QStringLiteral("appearance"));
        DS::setSystemPrefersDark(c.desktopDark);
        for (const PairRow& row : pairs()) {
            const QColor expected = c.expectDark ? row.dark : row.light;
            EXPECT_TRUE(near(row.color.resolve(), expected))
                << row.name << " with appearance " << (c.appearance ? c.appearance : "(absent)")
                << ", desktop " << (c.desktopDark ? "dark" : "light") << ": got "
                << row.color.resolve().name(QColor::HexArgb).toStdString();
        }
    }
}

// A change of the preference shows at the next resolution; nothing is cached per appearance.
TEST_F(DSTest, SwitchingAppearanceRecoloursOnTheNextResolution) {
    setAppearance("light");
    EXPECT_TRUE(near(DS::ink.resolve(), rgba(0x1D1B18)));
    setAppearance("dark");
    EXPECT_TRUE(near(DS::ink.resolve(), rgba(0xEAE8E4)));
}

TEST_F(DSTest, EqualValuedTokensStayDistinctButCompareEqual) {
    EXPECT_TRUE(DS::onInk == DS::bg);
    EXPECT_TRUE(DS::ok == DS::signalB);
    EXPECT_FALSE(DS::ink == DS::danger);
}

TEST_F(DSTest, SpringsStartAtZeroOvershootAndSettleAtOne) {
    struct Row {
        const char* name;
        const DS::Motion& motion;
        double response, damping;
    };
    const Row rows[] = {{"press", DS::Motion::press(), 0.12, 0.7}, {"state", DS::Motion::state(), 0.24, 0.8}};
    for (const Row& row : rows) {
        EXPECT_EQ(row.motion.curve.valueForProgress(0), 0) << row.name;
        EXPECT_EQ(row.motion.curve.valueForProgress(1), 1) << row.name;
        double peak = 0;
        for (int i = 0; i <= 100; ++i)
            peak = std::max(peak, row.motion.curve.valueForProgress(i / 100.0));
        EXPECT_GT(peak, 1.0) << row.name << ": an underdamped spring overshoots";
        EXPECT_LT(peak, 1.1) << row.name;
        // Settled: within 0.1 % at the end of the duration.
        EXPECT_NEAR(DS::Motion::springValue(row.response, row.damping, row.motion.durationMs / 1000.0), 1,
                    0.001);
    }
    EXPECT_EQ(DS::Motion::reveal().durationMs, 180);
    EXPECT_LT(DS::Motion::reveal().curve.valueForProgress(0.5), 1);
    EXPECT_GT(DS::Motion::reveal().curve.valueForProgress(0.5), 0.5) << "ease-out is ahead of linear halfway";
}

TEST_F(DSTest, TextTokensUseSizeWeightAndDesign) {
    struct Row {
        const char* name;
        DS::TextStyle style;
        int pixels;
        QFont::Weight weight;
        bool fixedPitch;
        const char* familyStart;
    };
    const Row rows[] = {
        {"display", DS::Text::display, 32, QFont::DemiBold, false, "DejaVu Serif"},
        {"title", DS::Text::title, 24, QFont::DemiBold, false, "DejaVu Serif"},
        {"titleS", DS::Text::titleS, 17, QFont::Bold, false, "DejaVu Sans"},
        {"headline", DS::Text::headline, 15, QFont::DemiBold, false, "DejaVu Sans"},
        {"body", DS::Text::body, 14, QFont::Normal, false, "DejaVu Sans"},
        {"bodyS", DS::Text::bodyS, 13, QFont::Normal, false, "DejaVu Sans"},
        {"caption", DS::Text::caption, 13, QFont::Normal, false, "DejaVu Sans"},
        {"label", DS::Text::label, 11, QFont::DemiBold, true, "DejaVu Sans Mono"},
        {"data", DS::Text::data, 12, QFont::DemiBold, true, "DejaVu Sans Mono"},
        {"stat", DS::Text::stat, 28, QFont::DemiBold, true, "DejaVu Sans Mono"},
    };
    for (const Row& row : rows) {
        const QFont font = row.style.font();
        EXPECT_EQ(font.pixelSize(), row.pixels) << row.name;
        EXPECT_EQ(font.weight(), row.weight) << row.name;
        const QFontInfo info(font);
        EXPECT_EQ(info.fixedPitch(), row.fixedPitch)
            << row.name << " resolved to " << info.family().toStdString();
        EXPECT_TRUE(info.family().startsWith(QLatin1String(row.familyStart)))
            << row.name << " resolved to " << info.family().toStdString();
    }
}
