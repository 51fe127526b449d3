#include "Platform/PortalOffers.h"

#include "Harness/FakePortal.h"
#include "Harness/TestEnvironment.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

static void PrintTo(const PortalOffers::Answer& answer, std::ostream* out) {
    *out << "{shortcuts " << answer.globalShortcuts << ", keyboard " << answer.remoteDesktopKeyboard
         << ", version " << answer.remoteDesktopVersion << "}";
}

namespace {

class PortalOffersTest : public TestEnvironment {};

} // namespace

// Whatever the portal answers, and however late, the questions are only asked at construction:
// the answer comes later, once, through the event loop.
TEST_F(PortalOffersTest, TheAnswerSaysWhatThePortalOffersAndNeverBlocksTheAsker) {
    struct Row {
        const char* name;
        QStringList arguments;
        std::chrono::milliseconds wait;
        PortalOffers::Answer expected;
    };
    const std::vector<Row> rows{
        {"everything", {}, 5s, {true, true, 2}},
        {"Debian 12's portal",
         {QStringLiteral("--remote-desktop-version"), QStringLiteral("1")},
         5s,
         {true, true, 1}},
        {"no shortcuts (KDE before 5.27, GNOME before 48)",
         {QStringLiteral("--no-global-shortcuts")},
         5s,
         {false, true, 2}},
        {"no remote desktop", {QStringLiteral("--no-remote-desktop")}, 5s, {true, false, 1}},
        {"answers after two seconds",
         {QStringLiteral("--answer-properties-after"), QStringLiteral("2000")},
         5s,
         {true, true, 2}},
        {"never answers", {QStringLiteral("--never-answer-properties")}, 1500ms, {false, false, 1}},
    };
    for (const Row& row : rows) {
        FakePortal portal(row.arguments);
        ASSERT_TRUE(portal.isRunning()) << "dbus-daemon and python3-dbus are needed for this test";
        PortalOffers offers(portal.connect(), row.wait);
        EXPECT_FALSE(offers.isAnswered()) << row.name;
        QSignalSpy answered(&offers, &PortalOffers::answered);
        ASSERT_TRUE(QTest::qWaitFor([&] { return offers.isAnswered(); }, 10000)) << row.name;
        EXPECT_EQ(offers.answer(), row.expected) << row.name;
        QTest::qWait(50);
        EXPECT_EQ(answered.count(), 1) << row.name;
    }
}

TEST_F(PortalOffersTest, WithoutASessionBusNothingIsOfferedAtOnce) {
    const PortalOffers offers(QDBusConnection(QStringLiteral("no such connection")), 5s);
    EXPECT_TRUE(offers.isAnswered());
    EXPECT_EQ(offers.answer(), (PortalOffers::Answer{false, false, 1}));
}
