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
#include <QTest>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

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

// Runs a callback for each D-Bus signal it is connected to.
class SignalSink : public QObject {
    Q_OBJECT

public:
    std::function<void()> onSignal;

public Q_SLOTS:
    void fire() {
        if (onSignal)
            onSignal();
    }
};

// The desktop portal's colour-scheme setting (org.freedesktop.appearance color-scheme, 1 = dark).
class TestPortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    uint colorScheme = 0;

    void change(uint scheme) {
        colorScheme = scheme;
        Q_EMIT SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                              QDBusVariant(QVariant::fromValue(scheme)));
    }

public Q_SLOTS:
    // The portal answers a variant that holds the value's variant.
    QDBusVariant Read(const QString& group, const QString& key) {
        const uint value =
            group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme")
                ? colorScheme
                : 0u;
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(value))));
    }

Q_SIGNALS:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

namespace {

// Asks the window manager to close a window, as a close button or a taskbar does
// (_NET_CLOSE_WINDOW); the window manager then sends the window WM_DELETE_WINDOW.
void closeThroughTheWindowManager(quint32 window) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const char name[] = "_NET_CLOSE_WINDOW";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom->atom;
    event.data.data32[0] = XCB_CURRENT_TIME;
    event.data.data32[1] = 2; // from a pager or taskbar: the user's own request
    free(atom);
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // A round trip: the server has handled the request before the connection goes.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
}

// The most opaque pixel of the largest image in a StatusNotifierItem IconPixmap (a(iiay), each
// pixel ARGB in network byte order); invalid when there is none.
QColor strongestPixel(const QVariant& pixmaps) {
    const QDBusArgument argument = qvariant_cast<QDBusArgument>(pixmaps);
    QByteArray largest;
    int largestWidth = 0;
    argument.beginArray();
    while (!argument.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray data;
        argument.beginStructure();
        argument >> width >> height >> data;
        argument.endStructure();
        if (width > largestWidth) {
            largestWidth = width;
            largest = data;
        }
    }
    argument.endArray();
    QColor strongest;
    const auto byte = [&largest](qsizetype i) { return int(static_cast<quint8>(largest[i])); };
    for (qsizetype i = 0; i + 3 < largest.size(); i += 4)
        if (!strongest.isValid() || byte(i) > strongest.alpha())
            strongest = QColor(byte(i + 1), byte(i + 2), byte(i + 3), byte(i));
    return strongest;
}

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
        bus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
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

    void servePortal() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &m_portal,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    QProcess* launchOnTheBus(const QList<QPair<QString, QString>>& extra = {},
                             const nlohmann::json& prefs = {{"hasCompletedOnboarding", true}}) {
        Launch options;
        options.platform = QStringLiteral("xcb");
        options.sessionBus = QString(); // the test's own
        options.hooks = true;           // the main window is asked for by its hook
        options.extra = extra;
        writePrefs(prefs);
        return launchApp({QStringLiteral("--login-item")}, options);
    }

    // The main window's id while it is shown, else 0; asked of the application itself, since a
    // lookup by title would also find About, whose title is the product's name too.
    quint32 shownMainWindow() const {
        const QStringList parts = send(QStringLiteral("window")).split(QLatin1Char(' '));
        return parts.size() == 6 && parts[0] == QLatin1String("1") ? parts[5].toUInt() : 0;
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
    TestPortalSettings m_portal;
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
    EXPECT_EQ(
        steps.mid(steps.size() - 6),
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

// The first time the user closes the main window it hides, and the tray item blinks three times
// to show where the application went; later closes, and every close once the notice was seen in
// an earlier run, leave the icon alone. Closing never quits.
TEST_F(TrayDBusTest, TheFirstHideOfTheMainWindowBlinksTheItemThreeTimes) {
    serveWatcher();
    struct Row {
        const char* name;
        bool seenBefore;
        int firstBlinks;
    };
    const Row rows[] = {{"first hide ever", false, 3}, {"notice seen in an earlier run", true, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_watcher.items.clear();
        std::filesystem::remove(logFile());
        QProcess* app = launchOnTheBus(
            {}, {{"hasCompletedOnboarding", true}, {"hasSeenBackgroundNotice", row.seenBefore}});
        ASSERT_TRUE(waitFor([&] { return !m_watcher.items.isEmpty(); }, 10000)) << "the item registered";
        ASSERT_EQ(shownMainWindow(), 0u) << "a login launch after onboarding stays in the tray";

        // Each new icon the item announces is read as a host would; a blink is a dip below 50 %
        // opacity and back above 75 %: between the two the icon spends as long above as below,
        // so a reader that falls behind under load misses neither.
        int blinks = 0;
        bool low = false;
        int alpha = 255;
        SignalSink sink;
        sink.onSignal = [&] {
            const QColor strongest = strongestPixel(itemProperty(QStringLiteral("IconPixmap")));
            alpha = strongest.isValid() ? strongest.alpha() : -1;
            if (!low && alpha >= 0 && alpha < 128) {
                low = true;
                ++blinks;
            } else if (low && alpha > 191) {
                low = false;
            }
        };
        const TestStatusNotifierWatcher::Item item = m_watcher.items.first();
        ASSERT_TRUE(QDBusConnection::sessionBus().connect(item.service, item.path,
                                                          QStringLiteral("org.kde.StatusNotifierItem"),
                                                          QStringLiteral("NewIcon"), &sink, SLOT(fire())));
        EXPECT_EQ(strongestPixel(itemProperty(QStringLiteral("IconPixmap"))).alpha(), 255);

        for (int close = 0; close < 2; ++close) {
            const int expected = close == 0 ? row.firstBlinks : 0;
            blinks = 0;
            click(*find(openMenu(), QStringLiteral("Open Corvalen")));
            quint32 window = 0;
            ASSERT_TRUE(waitFor([&] { return (window = shownMainWindow()) != 0; }, 5000))
                << "close " << close;
            // The window manager ignores a close for a window it has not taken over yet: wait
            // until it manages the window (WM_STATE) and has made it the active one.
            EXPECT_TRUE(waitFor(
                [&] {
                    return run(QStringLiteral("xprop"),
                               {QStringLiteral("-id"), QString::number(window), QStringLiteral("WM_STATE")})
                               .contains(QLatin1String("Normal")) &&
                           run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}).toUInt() ==
                               window;
                },
                15000))
                << "close " << close;
            closeThroughTheWindowManager(window);
            // Generous: a sanitised run beside the parallel tests can keep the window manager busy.
            EXPECT_TRUE(waitFor([&] { return shownMainWindow() == 0; }, 15000)) << "close " << close;
            if (expected > 0) {
                EXPECT_TRUE(waitFor([&] { return blinks == expected && !low; }, 5000)) << "close " << close;
            }
            // Three blinks take about 1.1 s; no further dip may follow.
            waitFor([] { return false; }, 1500);
            EXPECT_EQ(blinks, expected) << "close " << close;
            EXPECT_EQ(alpha, 255) << "close " << close;
            EXPECT_EQ(prefs().value("hasSeenBackgroundNotice", false), true) << "close " << close;
        }
        EXPECT_EQ(app->state(), QProcess::Running) << "closing the window never quits";
        QDBusConnection::sessionBus().disconnect(item.service, item.path,
                                                 QStringLiteral("org.kde.StatusNotifierItem"),
                                                 QStringLiteral("NewIcon"), &sink, SLOT(fire()));
        EXPECT_EQ(terminate(app), 0);
    }
}

// A login launch that stays in the background waits for a tray (shortened here from 10 s); a
// tray that appears during the wait keeps the application in the background.
TEST_F(TrayDBusTest, ATrayThatAppearsDuringTheWaitKeepsALoginLaunchInTheBackground) {
    QProcess* app = launchOnTheBus({{QStringLiteral("CORVALEN_TEST_HOOKS"), QStringLiteral("1")},
                                    {QStringLiteral("CORVALEN_TEST_TRAY_WAIT_MS"), QStringLiteral("1500")}});
    logUntil(QStringLiteral("tray: no system tray yet"));
    serveWatcher();
    ASSERT_TRUE(waitFor([&] { return !m_watcher.items.isEmpty(); }, 5000)) << "the item registered late";
    waitFor([] { return false; }, 2000);
    EXPECT_FALSE(messages().join(QLatin1Char('\n')).contains(QLatin1String("tray: none after")));
    EXPECT_EQ(send(QStringLiteral("window")).section(QLatin1Char(' '), 0, 0), QStringLiteral("0"));
    EXPECT_EQ(shownMainWindow(), 0u);
    EXPECT_EQ(terminate(app), 0);
}

// Tray hosts draw the icon as given, so its colour follows the panel: light when the desktop's
// scheme turns dark, dark again when it turns light, whatever the application's own appearance.
TEST_F(TrayDBusTest, TheIconColourFollowsTheDesktopSchemeLive) {
    const QColor light(0xF2, 0xF2, 0xF2);
    const QColor dark(0x20, 0x20, 0x20);
    m_portal.colorScheme = 1;
    servePortal();
    serveWatcher();
    QProcess* app = launchOnTheBus({{QStringLiteral("XDG_CURRENT_DESKTOP"), QString()}},
                                   {{"hasCompletedOnboarding", true}, {"appearance", "light"}});
    ASSERT_TRUE(waitFor([&] { return !m_watcher.items.isEmpty(); }, 10000)) << "the item registered";
    const auto colour = [&] { return strongestPixel(itemProperty(QStringLiteral("IconPixmap"))).rgb(); };
    EXPECT_TRUE(waitFor([&] { return colour() == light.rgb(); }, 3000)) << "a dark desktop at start";
    m_portal.change(0);
    EXPECT_TRUE(waitFor([&] { return colour() == dark.rgb(); }, 3000)) << "the desktop turned light";
    m_portal.change(1);
    EXPECT_TRUE(waitFor([&] { return colour() == light.rgb(); }, 3000)) << "and dark again";
    EXPECT_EQ(terminate(app), 0);
}

#include "TrayDBusTest.moc"
