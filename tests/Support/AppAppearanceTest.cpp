#include "Support/AppAppearance.h"
#include "Harness/TestEnvironment.h"
#include "Support/Preferences.h"

#include <gtest/gtest.h>

namespace {

class AppAppearanceTest : public TestEnvironment {};

TEST_F(AppAppearanceTest, CasesAreListedInOrderWithTheirRawValues) {
    const QList<AppAppearance> cases = AppAppearance::allCases();
    ASSERT_EQ(cases.size(), 3);
    EXPECT_EQ(cases[0].rawValue(), QStringLiteral("system"));
    EXPECT_EQ(cases[1].rawValue(), QStringLiteral("light"));
    EXPECT_EQ(cases[2].rawValue(), QStringLiteral("dark"));
    for (const AppAppearance appearance : cases)
        EXPECT_EQ(AppAppearance::fromRawValue(appearance.rawValue()), appearance);
    EXPECT_FALSE(AppAppearance::fromRawValue(QStringLiteral("Dark")).has_value());
    EXPECT_FALSE(AppAppearance::fromRawValue(QString()).has_value());
}

TEST_F(AppAppearanceTest, CurrentReadsThePreferenceExactlyAndFallsBackToSystem) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> stored;
        AppAppearance expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, AppAppearance::system},
        {"light", "light", AppAppearance::light},
        {"dark", "dark", AppAppearance::dark},
        {"system", "system", AppAppearance::system},
        {"capitalised", "Dark", AppAppearance::system},
        {"padded", " dark", AppAppearance::system},
        {"empty", "", AppAppearance::system},
        {"not a string", 1, AppAppearance::system},
    };
    for (const Case& c : cases) {
        if (c.stored)
            Preferences::standard().set(QStringLiteral("appearance"), *c.stored);
        else
            Preferences::standard().remove(QStringLiteral("appearance"));
        EXPECT_EQ(AppAppearance::current().rawValue(), c.expected.rawValue()) << c.name;
    }
}

} // namespace
