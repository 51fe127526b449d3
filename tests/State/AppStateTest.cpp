#include "State/AppState.h"
#include "Harness/TestEnvironment.h"
#include "Support/Preferences.h"

#include <QSignalSpy>
#include <cmath>
#include <gtest/gtest.h>

using Kind = DictationState::Kind;

class AppStateTest : public TestEnvironment {};

TEST(DictationStateTest, EqualityComparesCaseAndPayload) {
    const auto t0 = DictationState::Clock::now();
    const auto t1 = t0 + std::chrono::milliseconds(5);
    struct Case {
        const char* name;
        DictationState a, b;
        bool equal;
    };
    const Case cases[] = {
        {"idle and idle", DictationState::idle(), DictationState::idle(), true},
        {"idle and transcribing", DictationState::idle(), DictationState::transcribing(), false},
        {"loading without progress and with 0", DictationState::loadingModel(),
         DictationState::loadingModel(0.0), false},
        {"loading with equal progress", DictationState::loadingModel(0.5), DictationState::loadingModel(0.5),
         true},
        {"loading with NaN progress", DictationState::loadingModel(std::nan("")),
         DictationState::loadingModel(std::nan("")), false},
        {"recording at different instants", DictationState::recording(t0), DictationState::recording(t1),
         false},
        {"recording at the same instant", DictationState::recording(t0), DictationState::recording(t0), true},
        {"errors with different text", DictationState::error(QStringLiteral("a")),
         DictationState::error(QStringLiteral("b")), false},
        {"errors with the same text", DictationState::error(QStringLiteral("a")),
         DictationState::error(QStringLiteral("a")), true},
        {"pasted and noSpeech", DictationState::pasted(), DictationState::noSpeech(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

TEST_F(AppStateTest, ObserversRunOnEveryAssignmentButViewsOnlyOnChange) {
    AppState& state = AppState::shared();
    QSignalSpy views(&state, &AppState::dictationStateChanged);
    std::vector<std::string> calls;
    state.addStateObserver(
        [&](const DictationState& s) { calls.push_back("first:" + std::to_string(int(s.kind()))); });
    state.addStateObserver(
        [&](const DictationState& s) { calls.push_back("second:" + std::to_string(int(s.kind()))); });

    state.setDictationState(DictationState::idle());
    EXPECT_EQ(views.count(), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"first:3", "second:3"}));

    state.setDictationState(DictationState::loadingModel());
    state.setDictationState(DictationState::loadingModel(0.0));
    EXPECT_EQ(views.count(), 2);
    EXPECT_EQ(calls.size(), 6u);
}

TEST_F(AppStateTest, ANestedAssignmentIsSeenByTheRemainingObservers) {
    AppState& state = AppState::shared();
    std::vector<Kind> secondSaw;
    state.addStateObserver([&](const DictationState& s) {
        if (s.is(Kind::pasted))
            state.setDictationState(DictationState::idle());
    });
    state.addStateObserver([&](const DictationState& s) { secondSaw.push_back(s.kind()); });
    state.setDictationState(DictationState::pasted());
    // The nested pass runs first (idle), then the outer pass continues with the newer state.
    EXPECT_EQ(secondSaw, (std::vector<Kind>{Kind::idle, Kind::idle}));
    EXPECT_TRUE(state.dictationState().is(Kind::idle));
}

TEST_F(AppStateTest, AnObserverAddedDuringAPassRunsFromTheNextOne) {
    AppState& state = AppState::shared();
    int lateCalls = 0;
    bool added = false;
    state.addStateObserver([&](const DictationState&) {
        if (!added) {
            added = true;
            state.addStateObserver([&](const DictationState&) { ++lateCalls; });
        }
    });
    state.setDictationState(DictationState::transcribing());
    EXPECT_EQ(lateCalls, 0);
    state.setDictationState(DictationState::pasted());
    EXPECT_EQ(lateCalls, 1);
}

TEST_F(AppStateTest, ActiveModeKeyIsMirroredToItsPreferenceOnEveryAssignment) {
    EXPECT_EQ(AppState::shared().activeModeKey(), QStringLiteral("default"));
    QSignalSpy views(&AppState::shared(), &AppState::activeModeKeyChanged);
    AppState::shared().setActiveModeKey(QStringLiteral("cleanup"));
    EXPECT_EQ(views.count(), 1);

    Preferences::standard().remove(QStringLiteral("activeModeKey"));
    AppState::shared().setActiveModeKey(QStringLiteral("cleanup"));
    EXPECT_EQ(views.count(), 1) << "unchanged: no view is told";
    EXPECT_EQ(Preferences::standard().stringValue(QStringLiteral("activeModeKey")), QStringLiteral("cleanup"))
        << "but the preference is written again";

    // A restart reads the stored key back.
    resetSharedInstances();
    EXPECT_EQ(AppState::shared().activeModeKey(), QStringLiteral("cleanup"));
}

TEST_F(AppStateTest, EmptyStoredKeyIsUsedAsIs) {
    Preferences::standard().set(QStringLiteral("activeModeKey"), "");
    EXPECT_EQ(AppState::shared().activeModeKey(), QString());
}

TEST_F(AppStateTest, LastResultAndMainSectionNotifyOnlyOnChange) {
    AppState& state = AppState::shared();
    QSignalSpy results(&state, &AppState::lastResultChanged);
    QSignalSpy sections(&state, &AppState::mainSectionChanged);
    EXPECT_EQ(state.mainSection(), SidebarSection::home);
    state.setMainSection(SidebarSection::home);
    state.setMainSection(SidebarSection::settings);
    state.setLastResult(QStringLiteral("Hello"));
    state.setLastResult(QStringLiteral("Hello"));
    EXPECT_EQ(sections.count(), 1);
    EXPECT_EQ(results.count(), 1);
}

TEST(SidebarSectionTest, CasesTitlesAndLookup) {
    QStringList titles;
    for (SidebarSection s : SidebarSections::allCases())
        titles.append(SidebarSections::rawValue(s));
    EXPECT_EQ(titles.join(QLatin1Char(',')),
              QStringLiteral("Home,History,Modes,Models,Dictionary,Settings,Help"));
    EXPECT_EQ(SidebarSections::fromRawValue(QStringLiteral("Models")), SidebarSection::models);
    EXPECT_EQ(SidebarSections::fromRawValue(QStringLiteral("models")), std::nullopt);
}
