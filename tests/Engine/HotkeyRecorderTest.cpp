#include "Engine/HotkeyRecorder.h"
#include "Harness/TestEnvironment.h"
#include "Platform/FakeKeyboard.h"
#include "Support/Preferences.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

Shortcut shortcut(const char* text) {
    return Shortcut::fromText(QLatin1String(text)).value();
}

} // namespace

class HotkeyRecorderTest : public TestEnvironment {
protected:
    void store(const nlohmann::json& value) {
        Preferences::standard().set(QStringLiteral("globalShortcuts"), value);
    }
    HotkeyRecorder& recorder() { return HotkeyRecorder::shared(); }
};

TEST_F(HotkeyRecorderTest, StoredTextsChooseTheShortcuts) {
    struct Row {
        const char* name;
        nlohmann::json stored;
        std::optional<QString> pushToTalk; // display text; none when cleared
    };
    const std::vector<Row> rows{
        {"nothing stored gives the default", nlohmann::json(), QStringLiteral("Ctrl+Alt+Space")},
        {"a stored text", {{"pushToTalk", "Alt+space"}}, QStringLiteral("Alt+Space")},
        {"an empty text clears it", {{"pushToTalk", ""}}, std::nullopt},
        {"unreadable text binds the default",
         {{"pushToTalk", "Ctrl+Nonsense"}},
         QStringLiteral("Ctrl+Alt+Space")},
        {"a value of another type binds the default", {{"pushToTalk", 7}}, QStringLiteral("Ctrl+Alt+Space")},
        {"an object of another shape", nlohmann::json::array({"Alt+space"}),
         QStringLiteral("Ctrl+Alt+Space")},
    };
    for (const Row& row : rows) {
        if (row.stored.is_null())
            Preferences::standard().remove(QStringLiteral("globalShortcuts"));
        else
            store(row.stored);
        const std::optional<Shortcut> current = recorder().shortcut(ShortcutName::pushToTalk);
        EXPECT_EQ(current ? std::optional<QString>(current->displayText()) : std::nullopt, row.pushToTalk)
            << row.name;
        EXPECT_EQ(recorder().text(ShortcutName::readAloud), QStringLiteral("Ctrl+Alt+S")) << row.name;
    }
}

TEST_F(HotkeyRecorderTest, RecordingAShortcutStoresItAndMovesTheGrab) {
    FakeGlobalShortcuts grabs;
    recorder().setGlobalShortcuts(&grabs);
    QSignalSpy changed(&recorder(), &HotkeyRecorder::shortcutChanged);

    recorder().setShortcut(ShortcutName::pushToTalk, shortcut("Super+F10"));

    EXPECT_EQ(Preferences::standard().value(QStringLiteral("globalShortcuts"))->dump(),
              R"({"pushToTalk":"Super+F10"})");
    EXPECT_TRUE(grabs.isHeld(shortcut("Super+F10")));
    EXPECT_FALSE(grabs.isHeld(shortcut("Ctrl+Alt+space")));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.first().first().value<ShortcutName>(), ShortcutName::pushToTalk);

    recorder().setShortcut(ShortcutName::pushToTalk, std::nullopt);
    EXPECT_EQ(Preferences::standard().value(QStringLiteral("globalShortcuts"))->dump(),
              R"({"pushToTalk":""})");
    EXPECT_FALSE(grabs.isHeld(shortcut("Super+F10")));
    EXPECT_EQ(recorder().text(ShortcutName::pushToTalk), QString());
}

// One shortcut on both names would start dictation and read-aloud together.
TEST_F(HotkeyRecorderTest, BindingOneNamesShortcutToTheOtherClearsItThere) {
    FakeGlobalShortcuts grabs;
    recorder().setGlobalShortcuts(&grabs);
    int toggles = 0;
    int readings = 0;
    recorder().onKeyDown(ShortcutName::pushToTalk, [&] { ++toggles; });
    recorder().onKeyDown(ShortcutName::readAloud, [&] { ++readings; });

    recorder().setShortcut(ShortcutName::readAloud, shortcut("Ctrl+Alt+space"));

    EXPECT_EQ(recorder().shortcut(ShortcutName::pushToTalk), std::nullopt);
    EXPECT_EQ(recorder().shortcut(ShortcutName::readAloud), shortcut("Ctrl+Alt+space"));
    grabs.press(shortcut("Ctrl+Alt+space"));
    EXPECT_EQ(toggles, 0);
    EXPECT_EQ(readings, 1);
}

TEST_F(HotkeyRecorderTest, AHandEditedFileWithOneShortcutTwiceGivesItToTheToggle) {
    store({{"pushToTalk", "Super+F10"}, {"readAloud", "Super+F10"}});
    EXPECT_EQ(recorder().shortcut(ShortcutName::pushToTalk), shortcut("Super+F10"));
    EXPECT_EQ(recorder().shortcut(ShortcutName::readAloud), std::nullopt);
}

TEST_F(HotkeyRecorderTest, AGrabAnotherProgramHoldsIsReported) {
    FakeGlobalShortcuts grabs;
    grabs.takenElsewhere.push_back(shortcut("Ctrl+Alt+space"));
    recorder().setGlobalShortcuts(&grabs);
    EXPECT_FALSE(recorder().isGrabbed(ShortcutName::pushToTalk));
    EXPECT_TRUE(recorder().isGrabbed(ShortcutName::readAloud));

    recorder().setShortcut(ShortcutName::pushToTalk, shortcut("Super+F10"));
    EXPECT_TRUE(recorder().isGrabbed(ShortcutName::pushToTalk));
}

TEST_F(HotkeyRecorderTest, WithoutGrabsNothingIsHeld) {
    EXPECT_FALSE(recorder().isGrabbed(ShortcutName::pushToTalk)) << "no X11 session";
}

TEST_F(HotkeyRecorderTest, AChangeWrittenByAnotherProcessMovesTheGrab) {
    FakeGlobalShortcuts grabs;
    recorder().setGlobalShortcuts(&grabs);
    writeText(configHome() / "com.ostrevan.corvalen.json",
              R"({"globalShortcuts": {"readAloud": "Super+F11"}})");
    Preferences::standard().reload();
    EXPECT_TRUE(grabs.isHeld(shortcut("Super+F11")));
    EXPECT_FALSE(grabs.isHeld(shortcut("Ctrl+Alt+s")));
}
