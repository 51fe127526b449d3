#include "Platform/PortalColorScheme.h"
#include "Harness/TestEnvironment.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <optional>

namespace {

using Scheme = DesktopColorScheme::Scheme;

// The part of the desktop portal's settings interface the scheme reads, served on a private bus.
class FakePortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    QVariant colorScheme = QVariant::fromValue(1u);

    void change(const QVariant& value) {
        colorScheme = value;
        Q_EMIT SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                              QDBusVariant(value));
    }

public Q_SLOTS:
    // The portal answers a variant that holds the value's variant.
    QDBusVariant Read(const QString& group, const QString& key) {
        if (group != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme"))
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(0u))));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme)));
    }

Q_SIGNALS:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

class PortalColorSchemeTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        daemon.setProgram(QStringLiteral("dbus-daemon"));
        daemon.setArguments(
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        daemon.start();
        ASSERT_TRUE(daemon.waitForStarted(5000)) << "dbus-daemon is needed for this test";
        ASSERT_TRUE(daemon.waitForReadyRead(5000));
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty());
    }

    void TearDown() override {
        portalBus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        daemon.kill();
        daemon.waitForFinished(5000);
        TestEnvironment::TearDown();
    }

    // The connection is kept for the whole test: the fake's signals go out through it.
    void servePortal() {
        portalBus = QDBusConnection::connectToBus(address, QStringLiteral("portal"));
        EXPECT_TRUE(
            portalBus->registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        EXPECT_TRUE(portalBus->registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    QDBusConnection client() { return QDBusConnection::connectToBus(address, QStringLiteral("client")); }

    QProcess daemon;
    QString address;
    std::optional<QDBusConnection> portalBus;
    FakePortalSettings portal;
};

TEST_F(PortalColorSchemeTest, ReadsTheSchemeAtStartAndFollowsItsChanges) {
    portal.colorScheme = QVariant::fromValue(1u);
    servePortal();
    PortalColorScheme scheme(client());
    QSignalSpy changes(&scheme, &DesktopColorScheme::schemeChanged);
    EXPECT_EQ(scheme.scheme(), Scheme::noPreference) << "the first read does not block";
    ASSERT_TRUE(changes.wait(5000));
    EXPECT_EQ(scheme.scheme(), Scheme::dark);

    const std::pair<uint, Scheme> table[] = {
        {2u, Scheme::light}, {0u, Scheme::noPreference}, {1u, Scheme::dark}, {7u, Scheme::noPreference}};
    for (const auto& [value, expected] : table) {
        portal.change(QVariant::fromValue(value));
        ASSERT_TRUE(changes.wait(5000)) << value;
        EXPECT_EQ(scheme.scheme(), expected) << value;
    }
}

TEST_F(PortalColorSchemeTest, OtherSettingsAndValuesOfAnotherTypeChangeNothing) {
    portal.colorScheme = QVariant::fromValue(2u);
    servePortal();
    PortalColorScheme scheme(client());
    QSignalSpy changes(&scheme, &DesktopColorScheme::schemeChanged);
    ASSERT_TRUE(changes.wait(5000));
    ASSERT_EQ(scheme.scheme(), Scheme::light);

    Q_EMIT portal.SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"),
                                 QDBusVariant(QVariant::fromValue(1u)));
    Q_EMIT portal.SettingChanged(QStringLiteral("org.gnome.desktop.interface"),
                                 QStringLiteral("color-scheme"), QDBusVariant(QVariant::fromValue(1u)));
    EXPECT_FALSE(changes.wait(500));
    EXPECT_EQ(scheme.scheme(), Scheme::light);

    portal.change(QVariant::fromValue(QStringLiteral("dark")));
    ASSERT_TRUE(changes.wait(5000));
    EXPECT_EQ(scheme.scheme(), Scheme::noPreference);
}

TEST_F(PortalColorSchemeTest, WithoutAPortalThereIsNoPreference) {
    PortalColorScheme scheme(client());
    QSignalSpy changes(&scheme, &DesktopColorScheme::schemeChanged);
    EXPECT_FALSE(changes.wait(1000));
    EXPECT_EQ(scheme.scheme(), Scheme::noPreference);
}

TEST_F(PortalColorSchemeTest, WithoutABusThereIsNoPreference) {
    PortalColorScheme scheme(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                           QStringLiteral("nowhere")));
    EXPECT_EQ(scheme.scheme(), Scheme::noPreference);
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

} // namespace

#include "PortalColorSchemeTest.moc"
