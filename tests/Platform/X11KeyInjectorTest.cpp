#include "Platform/X11KeyInjector.h"
#include "Harness/X11Session.h"
#include "Platform/KeyboardPlatform.h"
#include "Platform/X11Connection.h"

#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>
// xkb.h names a member "explicit"; C++ reserves the word.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace {

QString chordName(KeyChord chord) {
    switch (chord) {
    case KeyChord::controlV:
        return QStringLiteral("Ctrl+V");
    case KeyChord::controlShiftV:
        return QStringLiteral("Ctrl+Shift+V");
    case KeyChord::shiftInsert:
        return QStringLiteral("Shift+Ins");
    case KeyChord::controlC:
        return QStringLiteral("Ctrl+C");
    case KeyChord::controlShiftC:
        return QStringLiteral("Ctrl+Shift+C");
    case KeyChord::controlTap:
        return QStringLiteral("Ctrl");
    }
    return {};
}

} // namespace

class X11KeyInjectorTest : public X11TestEnvironment {
protected:
    // Sets a keyboard layout for one test row and puts the session's own back afterwards, also
    // when the row fails half-way.
    class LayoutGuard {
    public:
        explicit LayoutGuard(const QStringList& arguments) {
            const QString query =
                QString::fromUtf8(run(QStringLiteral("setxkbmap"), {QStringLiteral("-query")}).output);
            QString layout, variant, options;
            for (const QString& line : query.split(QLatin1Char('\n'))) {
                const QString value = line.section(QLatin1Char(':'), 1).trimmed();
                if (line.startsWith(QLatin1String("layout:")))
                    layout = value;
                else if (line.startsWith(QLatin1String("variant:")))
                    variant = value;
                else if (line.startsWith(QLatin1String("options:")))
                    options = value;
            }
            // An empty -option clears the options; setxkbmap otherwise adds to them.
            m_restore = {QStringLiteral("-layout"), layout,   QStringLiteral("-variant"), variant,
                         QStringLiteral("-option"), QString()};
            if (!options.isEmpty())
                m_restore << QStringLiteral("-option") << options;
            set = run(QStringLiteral("setxkbmap"), arguments).exitCode == 0;
        }
        ~LayoutGuard() {
            EXPECT_EQ(run(QStringLiteral("setxkbmap"), m_restore).exitCode, 0) << "layout put back";
        }
        bool set = false;

    private:
        QStringList m_restore;
    };

    // The keyboard's active group, as the server has it.
    static int activeGroup() {
        const std::unique_ptr<X11Connection> connection = X11Connection::open();
        if (!connection)
            return -1;
        XcbReply<xcb_xkb_get_state_reply_t> state(xcb_xkb_get_state_reply(
            connection->xcb(), xcb_xkb_get_state(connection->xcb(), XCB_XKB_ID_USE_CORE_KBD), nullptr));
        return state ? state->group : -1;
    }

    static bool clipboardBecomes(const QByteArray& text) {
        return QTest::qWaitFor([&] { return xclipRead(QStringLiteral("UTF8_STRING")) == text; }, 5000);
    }
};

// Applications take Ctrl with a key that makes V in any group of the layout for Ctrl+V, as when
// the user presses it: the keystroke must be found while a group without Latin letters is active,
// and follow the letter where the layout moved it.
TEST_F(X11KeyInjectorTest, CopyAndPasteReachTheWindowWhateverTheKeyboardLayout) {
    struct Row {
        const char* name;
        QStringList setxkbmap;
    };
    const std::vector<Row> rows{
        {"Russian first, US second", {QStringLiteral("-layout"), QStringLiteral("ru,us")}},
        {"German", {QStringLiteral("-layout"), QStringLiteral("de")}},
        {"French AZERTY", {QStringLiteral("-layout"), QStringLiteral("fr")}},
        {"US Dvorak",
         {QStringLiteral("-layout"), QStringLiteral("us"), QStringLiteral("-variant"),
          QStringLiteral("dvorak")}},
    };
    // A failed step ends its row only.
    auto check = [&](const Row& row) {
        LayoutGuard layout(row.setxkbmap);
        ASSERT_TRUE(layout.set);
        xclipWrite("unrelated", QStringLiteral("UTF8_STRING"));
        TextTarget target(TextTarget::Options{.select = QStringLiteral("selected words")});
        ASSERT_TRUE(target.isReady());

        const KeyChord copy = platform->injector()->copyChord();
        EXPECT_EQ(copy, KeyChord::controlC);
        ASSERT_TRUE(platform->injector()->send(copy));
        EXPECT_TRUE(clipboardBecomes("selected words")) << "copied";

        xclipWrite("dictated text", QStringLiteral("UTF8_STRING"));
        ASSERT_TRUE(clipboardBecomes("dictated text"));
        const KeyChord paste = platform->injector()->pasteChord();
        EXPECT_EQ(paste, KeyChord::controlV);
        ASSERT_TRUE(platform->injector()->send(paste));
        EXPECT_TRUE(target.waitForLine(QStringLiteral("text dictated text")))
            << target.log().join(u'\n').toStdString();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        check(row);
    }
}

// With no Latin letter anywhere in the layout, Ctrl+C and Ctrl+V are Ctrl with the keys where C
// and V sit on a US keyboard, the keystrokes the user's own fingers make there (applications that
// read the key's position take them for copy and paste; Qt reads only the layout's letters).
// Shift+Insert needs no letter and pastes.
TEST_F(X11KeyInjectorTest, ALayoutWithoutLatinLettersGetsTheKeysAtTheirUsPositions) {
    LayoutGuard layout({QStringLiteral("-layout"), QStringLiteral("ru")});
    ASSERT_TRUE(layout.set);
    xclipWrite("dictated text", QStringLiteral("UTF8_STRING"));
    TextTarget target;
    ASSERT_TRUE(target.isReady());

    ASSERT_TRUE(platform->injector()->send(KeyChord::controlC));
    EXPECT_TRUE(target.waitForLine(QStringLiteral("key Ctrl+\u0421"))) << "Cyrillic Es, on the C key";
    ASSERT_TRUE(platform->injector()->send(KeyChord::controlV));
    EXPECT_TRUE(target.waitForLine(QStringLiteral("key Ctrl+\u041C"))) << "Cyrillic Em, on the V key";
    ASSERT_TRUE(platform->injector()->send(KeyChord::shiftInsert));
    EXPECT_TRUE(target.waitForLine(QStringLiteral("text dictated text")))
        << target.log().join(u'\n').toStdString();
}

// Many Russian users switch groups with Ctrl+Shift. Our Ctrl+Shift+V must not set that off: the
// switch would change the user's layout, and the window would get Ctrl+V without Shift. The
// right-hand keys are used when the switch is on the left ones only; when every pair would switch,
// nothing is sent (the caller leaves the text on the clipboard and says so).
TEST_F(X11KeyInjectorTest, AGroupSwitchOnControlShiftIsNeverSetOff) {
    struct Row {
        const char* option;
        bool sent;
    };
    for (const Row& row : {Row{"grp:lctrl_lshift_toggle", true}, Row{"grp:ctrl_shift_toggle", false}}) {
        SCOPED_TRACE(row.option);
        LayoutGuard layout({QStringLiteral("-layout"), QStringLiteral("ru,us"), QStringLiteral("-option"),
                            QString(), QStringLiteral("-option"), QLatin1String(row.option)});
        ASSERT_TRUE(layout.set);
        TextTarget target;
        ASSERT_TRUE(target.isReady());
        const int group = activeGroup();
        ASSERT_GE(group, 0);

        EXPECT_EQ(platform->injector()->send(KeyChord::controlShiftV), row.sent);
        if (row.sent) {
            const QRegularExpression chord(QStringLiteral("^key Ctrl\\+Shift\\+.$"));
            EXPECT_TRUE(QTest::qWaitFor([&] { return !target.log().filter(chord).isEmpty(); }, 5000))
                << target.log().join(u'\n').toStdString();
        }
        QTest::qWait(200);
        EXPECT_EQ(activeGroup(), group) << "the user's layout stayed";
    }
}

// The chord is chosen by the WM_CLASS of the window that is in front when it is sent, and that
// window gets exactly that chord. Stand-in windows carry the terminals' WM_CLASS.
TEST_F(X11KeyInjectorTest, TheFrontWindowsClassPicksTheChordItGets) {
    struct Row {
        const char* instance;
        const char* windowClass;
        KeyChord paste;
        KeyChord copy;
    };
    const std::vector<Row> rows{
        {"org.gnome.Ptyxis", "org.gnome.Ptyxis", KeyChord::controlShiftV, KeyChord::controlShiftC},
        {"ghostty", "com.mitchellh.ghostty", KeyChord::controlShiftV, KeyChord::controlShiftC},
        {"foot", "foot", KeyChord::controlShiftV, KeyChord::controlShiftC},
        {"xterm", "XTerm", KeyChord::shiftInsert, KeyChord::controlShiftC},
        {"Navigator", "firefox", KeyChord::controlV, KeyChord::controlC},
    };
    auto check = [&](const Row& row) {
        TextTarget target;
        ASSERT_TRUE(target.isReady());
        xdotool({QStringLiteral("set_window"), QStringLiteral("--classname"), QLatin1String(row.instance),
                 QStringLiteral("--class"), QLatin1String(row.windowClass),
                 QString::number(target.window())});

        EXPECT_EQ(platform->injector()->pasteChord(), row.paste);
        EXPECT_EQ(platform->injector()->copyChord(), row.copy);
        ASSERT_TRUE(platform->injector()->send(row.paste));
        EXPECT_TRUE(target.waitForLine(QStringLiteral("key ") + chordName(row.paste)))
            << target.log().join(u'\n').toStdString();
        ASSERT_TRUE(platform->injector()->send(row.copy));
        EXPECT_TRUE(target.waitForLine(QStringLiteral("key ") + chordName(row.copy)))
            << target.log().join(u'\n').toStdString();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.windowClass);
        check(row);
    }
}
