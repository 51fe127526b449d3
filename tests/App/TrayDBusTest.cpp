#include "Harness/AppProcessTest.h"
#include "Persistence/Mode.h"
#include "Persistence/Store.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <gtest/gtest.h>

// The tray item as a desktop's tray sees it, on a private session bus (the program runs under
// dbus-run-session): a small StatusNotifierWatcher of the test's own takes the item's
// registration, reads its menu through com.canonical.dbusmenu like a tray host, and clicks items;
// a small notification server takes the notices the application sends.

class TestStatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    struct Item {
        QString service; // the bus name that answers for the item
        QString path;
    };
    QList<Item> items;

    QStringList registeredItems() const {
        QStringList out;
        for (const Item& item : items)
            out << item.service + item.path;
        return out;
    }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public Q_SLOTS:
    // The argument is a bus name (the item lives at /StatusNotifierItem) or an object path on the
    // caller's own connection.
    void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
        if (serviceOrPath.startsWith(QLatin1Char('/')))
            items << Item{message.service(), serviceOrPath};
        else
            items << Item{serviceOrPath, QStringLiteral("/StatusNotifierItem")};
        Q_EMIT StatusNotifierItemRegistered(serviceOrPath);
    }
    void RegisterStatusNotifierHost(const QString&) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();
};

class TestNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notice {
        QString app, summary, body;
    };
    QList<Notice> notices;

public Q_SLOTS:
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        notices << Notice{app, summary, body};
        return static_cast<uint>(notices.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    void CloseNotification(uint) {}
};

namespace {

// One entry of a dbusmenu layout: (id, properties, children).
struct MenuNode {
    int id = 0;
    QVariantMap properties;
    QList<MenuNode> children;

    QString label() const {
        if (properties.value(QStringLiteral("type")).toString() == QLatin1String("separator"))
            return QStringLiteral("---");
        return properties.value(QStringLiteral("label")).toString().remove(QLatin1Char('_'));
    }
    // Absent means enabled in the protocol.
    bool enabled() const { return properties.value(QStringLiteral("enabled"), true).toBool(); }
    bool checked() const { return properties.value(QStringLiteral("toggle-state"), 0).toInt() == 1; }
};

MenuNode readNode(const QDBusArgument& argument) {
    MenuNode node;
    argument.beginStructure();
    argument >> node.id >> node.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        node.children << readNode(qvariant_cast<QDBusArgument>(child.variant()));
    }
    argument.endArray();
    argument.endStructure();
    return node;
}

class TrayDBusTest : public AppProcessTest {
protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a session bus (the test runs under dbus-run-session)";
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "needs an X server for Qt's desktop integration (scripts/test-services.sh)";
        AppProcessTest::SetUp();
    }
    void TearDown() override {
        if (IsSkipped())
            return;
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        AppProcessTest::TearDown();
    }

    void serveWatcher() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &m_watcher,
                                       QDBusConnection::ExportAllSlots |
                                           QDBusConnection::ExportAllProperties |
                                           QDBusConnection::ExportAllSignals));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    }
    void serveNotifications() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &m_notifications,
                                       QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }

    QProcess* launchOnTheBus(const QList<QPair<QString, QString>>& extra = {}) {
        Launch options;
        options.platform = QStringLiteral("xcb");
        options.sessionBus = QString(); // the test's own
        options.extra = extra;
        writePrefs({{"hasCompletedOnboarding", true}});
        return launchApp({QStringLiteral("--login-item")}, options);
    }

    static QDBusMessage call(const QString& service, const QString& path, const QString& interface,
                             const QString& method, const QVariantList& arguments = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        return QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
    }

    QVariant itemProperty(const QString& name) const {
        const TestStatusNotifierWatcher::Item& item = m_watcher.items.first();
        const QDBusMessage reply =
            call(item.service, item.path, QStringLiteral("org.freedesktop.DBus.Properties"),
                 QStringLiteral("Get"), {QStringLiteral("org.kde.StatusNotifierItem"), name});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
    }

    QString menuPath() const {
        return qvariant_cast<QDBusObjectPath>(itemProperty(QStringLiteral("Menu"))).path();
    }

    // What a tray host does when the user opens the menu: says it is about to show, then reads the
    // whole layout.
    QList<MenuNode> openMenu() const {
        const QString service = m_watcher.items.first().service;
        call(service, menuPath(), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("AboutToShow"),
             {0});
        const QDBusMessage reply = call(service, menuPath(), QStringLiteral("com.canonical.dbusmenu"),
                                        QStringLiteral("GetLayout"), {0, -1, QStringList()});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
            ADD_FAILURE() << "GetLayout: " << reply.errorMessage().toStdString();
            return {};
        }
        return readNode(qvariant_cast<QDBusArgument>(reply.arguments().at(1))).children;
    }

    static const MenuNode* find(const QList<MenuNode>& menu, const QString& label) {
        for (const MenuNode& node : menu)
            if (node.label() == label)
                return &node;
        return nullptr;
    }

    void click(const MenuNode& node) const {
        const QString service = m_watcher.items.first().service;
        call(service, menuPath(), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"),
             {node.id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)),
              static_cast<uint>(QDateTime::currentSecsSinceEpoch())});
    }

    TestStatusNotifierWatcher m_watcher;
    TestNotificationServer m_notifications;
};

} // namespace

TEST_F(TrayDBusTest, TheItemRegistersAndItsMenuReadsAndClicksLikeTheTrayMenu) {
    Mode email = Mode::defaultVoice();
    email.key = QStringLiteral("email");
    email.name = QStringLiteral("Email");
    ASSERT_TRUE(Store::shared().save(email).ok());
    serveWatcher();
    QProcess* app = launchOnTheBus();
    ASSERT_TRUE(waitFor([&] { return !m_watcher.items.isEmpty(); }, 10000)) << "the item registered";
    EXPECT_TRUE(messages().contains(QStringLiteral("tray: host found")));
    EXPECT_EQ(itemProperty(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    EXPECT_FALSE(menuPath().isEmpty());

    // Opened twice: the modes are rebuilt, not added again.
    openMenu();
    QList<MenuNode> menu = openMenu();
    QStringList labels;
    for (const MenuNode& node : menu)
        labels << node.label();
    EXPECT_EQ(labels,
              (QStringList{QStringLiteral("Start Dictation"), QStringLiteral("Read Selection Aloud"),
                           QStringLiteral("---"), QStringLiteral("Mode"), QStringLiteral("Voice to Text"),
                           QStringLiteral("Clean Up"), QStringLiteral("Email"), QStringLiteral("---"),
                           QStringLiteral("Incognito"), QStringLiteral("Claude: Not connected"),
                           QStringLiteral("---"), QStringLiteral("Open Corvalen"),
                           QStringLiteral("Settings…"), QStringLiteral("Help"), QStringLiteral("---"),
                           QStringLiteral("Check for Updates…"), QStringLiteral("About Corvalen"),
                           QStringLiteral("---"), QStringLiteral("Quit Corvalen")}));
    for (const MenuNode& node : menu) {
        if (node.label() == QLatin1String("---"))
            continue;
        // "Mode" stands for the section title the protocol has no place for.
        EXPECT_EQ(node.enabled(), node.label() != QLatin1String("Mode")) << node.label().toStdString();
    }
    ASSERT_NE(find(menu, QStringLiteral("Voice to Text")), nullptr);
    EXPECT_TRUE(find(menu, QStringLiteral("Voice to Text"))->checked()) << "the active mode is on";
    EXPECT_FALSE(find(menu, QStringLiteral("Email"))->checked());
    EXPECT_FALSE(find(menu, QStringLiteral("Incognito"))->checked());

    // Clicking a mode makes it the active one; clicking Incognito flips the preference.
    click(*find(menu, QStringLiteral("Email")));
    EXPECT_TRUE(waitFor([&] { return prefs().value("activeModeKey", "") == "email"; }, 5000));
    click(*find(menu, QStringLiteral("Incognito")));
    EXPECT_TRUE(waitFor([&] { return prefs().value("incognitoMode", false); }, 5000));
    menu = openMenu();
    ASSERT_NE(find(menu, QStringLiteral("Email")), nullptr);
    EXPECT_TRUE(find(menu, QStringLiteral("Email"))->checked());
    EXPECT_FALSE(find(menu, QStringLiteral("Voice to Text"))->checked());
    EXPECT_TRUE(find(menu, QStringLiteral("Incognito"))->checked());

    // Quit from the menu runs the quit steps and ends the process cleanly.
    click(*find(menu, QStringLiteral("Quit Corvalen")));
    ASSERT_TRUE(app->waitForFinished(10000));
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0);
    const QStringList steps = launchSteps(messages());
    EXPECT_EQ(steps.mid(steps.size() - 6),
              (QStringList{QStringLiteral("quit: restoreVolume"), QStringLiteral("quit: stopHotkeys"),
                           QStringLiteral("quit: stopPrefetch"), QStringLiteral("quit: waitForSaves"),
                           QStringLiteral("quit: stopAgentBridge"), QStringLiteral("quit: removeLoadMarker")}));
}

// Outside X11 the shortcuts cannot be registered: the application says so once, at start, through
// the desktop's notifications; in an X11 session it says nothing.
TEST_F(TrayDBusTest, ANoticeAtStartWhenGlobalKeysNeedX11) {
    serveNotifications();
    struct Row {
        const char* name;
        const char* sessionType;
        bool notice;
    };
    const Row rows[] = {{"wayland", "wayland", true}, {"x11", "x11", false}};
    for (const Row& row : rows) {
        m_notifications.notices.clear();
        std::filesystem::remove(logFile());
        QProcess* app =
            launchOnTheBus({{QStringLiteral("XDG_SESSION_TYPE"), QString::fromLatin1(row.sessionType)},
                            {QStringLiteral("WAYLAND_DISPLAY"), QString()}});
        const QStringList lines = logUntil(QStringLiteral("launch: 15"));
        const bool logged = lines.contains(
            QStringLiteral("hotkeys: global shortcuts and paste need an X11 session — none registered"));
        EXPECT_EQ(logged, row.notice) << row.name;
        if (row.notice) {
            EXPECT_TRUE(waitFor([&] { return !m_notifications.notices.isEmpty(); }, 5000)) << row.name;
            ASSERT_EQ(m_notifications.notices.size(), 1) << row.name;
            EXPECT_EQ(m_notifications.notices[0].app, QStringLiteral("Corvalen"));
            EXPECT_EQ(m_notifications.notices[0].summary, QStringLiteral("Shortcuts need an X11 session"));
            EXPECT_TRUE(m_notifications.notices[0].body.contains(QLatin1String("tray menu")));
        } else {
            // A notice is sent before launch step 14; give it time to arrive.
            waitFor([] { return false; }, 300);
            EXPECT_TRUE(m_notifications.notices.isEmpty()) << row.name;
        }
        EXPECT_EQ(terminate(app), 0) << row.name;
    }
}

#include "TrayDBusTest.moc"
