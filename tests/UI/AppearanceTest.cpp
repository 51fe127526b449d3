#include "UI/Appearance.h"
#include "Harness/TestEnvironment.h"
#include "Platform/FakeDesktopColorScheme.h"
#include "Support/Preferences.h"

#include <QApplication>
#include <QStyle>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

using Scheme = DesktopColorScheme::Scheme;

class AppearanceTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        QApplication::setPalette(QPalette());
    }

    static void choose(const char* appearance) {
        if (appearance)
            Preferences::standard().set(QStringLiteral("appearance"), appearance);
        else
            Preferences::standard().remove(QStringLiteral("appearance"));
    }

    // What a window shows once the change has reached it: a dark or a light background.
    static bool windowIsDark(const QWidget& window) {
        QCoreApplication::processEvents();
        return window.palette().color(QPalette::Window).lightness() < 128;
    }

    FakeDesktopColorScheme desktop;
};

TEST_F(AppearanceTest, EachChoiceAndDesktopGivesTheExpectedLookInEveryWindow) {
    struct Case {
        const char* name;
        const char* stored;
        Scheme desktop;
        bool dark;
    };
    const Case cases[] = {
        {"absent follows a light desktop", nullptr, Scheme::light, false},
        {"absent follows a dark desktop", nullptr, Scheme::dark, true},
        {"system with no desktop preference is light", "system", Scheme::noPreference, false},
        {"system follows a dark desktop", "system", Scheme::dark, true},
        {"light is forced on a dark desktop", "light", Scheme::dark, false},
        {"dark is forced on a light desktop", "dark", Scheme::light, true},
        {"a capitalised value means system", "Dark", Scheme::light, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.setScheme(c.desktop);
        choose(c.stored);
        QWidget existing;
        existing.show();
        Appearance appearance(desktop);
        appearance.apply();
        QWidget later;

        EXPECT_EQ(appearance.isDark(), c.dark);
        EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
        EXPECT_EQ(windowIsDark(existing), c.dark) << "a window open before applying changes too";
        EXPECT_EQ(windowIsDark(later), c.dark);
        const QPalette expected = c.dark ? Appearance::darkPalette() : Appearance::lightPalette();
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), expected.color(QPalette::Window));
        EXPECT_EQ(QApplication::palette().color(QPalette::Text), expected.color(QPalette::Text));
    }
}

TEST_F(AppearanceTest, SwitchingFromDarkToSystemGivesTheLookBackToTheDesktop) {
    desktop.setScheme(Scheme::light);
    Appearance appearance(desktop);
    choose("dark");
    appearance.apply();
    QWidget window;
    ASSERT_TRUE(windowIsDark(window));

    choose("system");
    appearance.apply();
    EXPECT_FALSE(windowIsDark(window));
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              Appearance::lightPalette().color(QPalette::Window));
}

TEST_F(AppearanceTest, SystemFollowsTheDesktopWhenItChangesLaterButAForcedChoiceDoesNot) {
    desktop.setScheme(Scheme::light);
    Appearance appearance(desktop);
    choose("system");
    appearance.apply();
    QWidget window;
    ASSERT_FALSE(windowIsDark(window));

    desktop.setScheme(Scheme::dark);
    EXPECT_TRUE(windowIsDark(window));
    desktop.setScheme(Scheme::noPreference);
    EXPECT_FALSE(windowIsDark(window));

    choose("light");
    appearance.apply();
    desktop.setScheme(Scheme::dark);
    EXPECT_FALSE(windowIsDark(window));
}

TEST_F(AppearanceTest, TheDarkPaletteKeepsTextReadable) {
    const QPalette dark = Appearance::darkPalette();
    for (const auto& [background, foreground] :
         {std::pair{QPalette::Window, QPalette::WindowText}, std::pair{QPalette::Base, QPalette::Text},
          std::pair{QPalette::Button, QPalette::ButtonText},
          std::pair{QPalette::Highlight, QPalette::HighlightedText}})
        EXPECT_GT(std::abs(dark.color(foreground).lightness() - dark.color(background).lightness()), 100)
            << background << " / " << foreground;
}

} // namespace
