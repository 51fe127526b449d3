/*
 * Tests the modes page: its list of modes, the selection and editor, deletion, the row menu and
 * the resizable list column. The page is checked against Store, AppState and Preferences as they
 * are written to disk. The fixture sets an English locale, resets the shared instances and owns
 * the page, destroying it before the environment is torn down. Helpers click rows at their drawn
 * rectangles, trigger menu items by text and answer the delete box. Other helpers read mode files,
 * the settings' modeKeys order and the preferences JSON straight from disk. Several tests end by
 * building a fresh Store and checking that it agrees with the page.
 */
#include "MainWindow/ModesView.h"
#include "Harness/TestEnvironment.h"
#include "MainWindow/ModeEditorView.h"
#include "Persistence/Store.h"
#include "State/AppState.h"
#include "Support/JsonRecord.h"
#include "Support/Preferences.h"
#include "UI/DSButton.h"
#include "UI/DSField.h"
#include "UI/DSRow.h"
#include "UI/DSText.h"
#include "UI/EmptyStateView.h"
#include "UI/IconButton.h"
#include "UI/Symbols.h"

#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace fs = std::filesystem;
using JsonRecord::Json;

namespace {

class ModesViewTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        // LC_ALL is set before the shared instances are reset, so instances rebuilt afterwards see
        // an English locale for language names.
        setenv("LC_ALL", "en_US.UTF-8", 1);
        resetSharedInstances();
    }
    void TearDown() override {
        // The page goes first, while the data roots it and its editor write to still exist.
        page.reset();
        TestEnvironment::TearDown();
        unsetenv("LC_ALL");
    }

    ModesView& openPage(QSize size = {1000, 700}) {
        // Any earlier page is replaced. processEvents lets the layout run, so widths can be read
        // right after opening.
        page = std::make_unique<ModesView>();
        page->resize(size);
        page->show();
        QCoreApplication::processEvents();
        return *page;
    }
    void clickRow(const QString& key) {
        QListView* list = page->list();
        // The row index comes from listedKeys, and the click lands at the centre of that row in
        // the viewport, as a user's click would. An unlisted key fails the test.
        const int row = int(page->listedKeys().indexOf(key));
        ASSERT_GE(row, 0) << key.toStdString();
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }
    static void triggerMenuItem(QMenu* menu, const char* text) {
        // Triggers the first action whose text matches exactly, and fails the test if there is
        // none.
        for (QAction* action : menu->actions())
            if (action->text() == QLatin1String(text)) {
                action->trigger();
                return;
            }
        ADD_FAILURE() << "no menu item " << text;
    }
    static QStringList menuItems(QMenu* menu) {
        QStringList items;
        for (QAction* action : menu->actions())
            items.append(action->isSeparator() ? QStringLiteral("-") : action->text());
        return items;
    }
    void answerConfirmation(bool remove) {
        QMessageBox* box = page->deleteConfirmation();
        ASSERT_TRUE(box);
        // With remove set this clicks "Delete". Otherwise it clicks the first other button in the
        // box's button order.
        for (QAbstractButton* button : box->buttons())
            if ((button->text() == QLatin1String("Delete")) == remove) {
                button->click();
                break;
            }
        QCoreApplication::processEvents();
    }

    fs::path modeFile(const QString& key) const {
        // Mode files live at modes/<key>.json under the default data root.
        return defaultDataRoot() / "modes" / (key.toStdString() + ".json");
    }
    std::optional<Mode> modeOnDisk(const QString& key) const {
        // A missing file gives nullopt; an existing one is parsed as a Mode.
        if (!fs::exists(modeFile(key)))
            return std::nullopt;
        return Mode::fromJson(Json::parse(readText(modeFile(key))));
    }
    std::vector<std::string> modeKeysOnDisk() const {
        // The order of the modes as stored in settings/settings.json under modeKeys.
        return Json::parse(readText(defaultDataRoot() / "settings" / "settings.json"))["modeKeys"]
            .get<std::vector<std::string>>();
    }
    Json preferencesOnDisk() const {
        const fs::path file = configHome() / "com.ostrevan.corvalen.json";
        // An absent preferences file reads as an empty object, so a lookup gives null instead of
        // throwing.
        return fs::exists(file) ? Json::parse(readText(file)) : Json::object();
    }
    static QStringList keys(const QList<Mode>& modes) {
        QStringList keys;
        for (const Mode& mode : modes)
            keys.append(mode.key);
        return keys;
    }
    static void saveMode(const QString& key, const QString& voiceModelID, const QString& language) {
        // A default voice mode with the given key, model and language, named "Mode <key>" and
        // saved through the shared Store.
        Mode mode = Mode::defaultVoice();
        mode.key = key;
        mode.name = QStringLiteral("Mode ") + key;
        mode.voiceModelID = voiceModelID;
        mode.language = language;
        ASSERT_TRUE(Store::shared().save(mode));
    }

    std::unique_ptr<ModesView> page;
};

TEST_F(ModesViewTest, AFreshPageListsTheBuiltInModesWithNothingSelected) {
    // A fresh page lists the two built-in modes, with nothing selected and delete disabled. The
    // active mode's subline is "Active"; the others show language · model. The list is 190 wide by
    // default.
    ModesView& view = openPage();
    EXPECT_EQ(view.listedKeys(), (QStringList{QStringLiteral("default"), QStringLiteral("cleanup")}));
    EXPECT_FALSE(view.selectedKey());
    EXPECT_TRUE(view.emptyState());
    EXPECT_FALSE(view.editor());
    EXPECT_FALSE(view.deleteButton()->isEnabled());
    EXPECT_EQ(view.addButton()->toolTip(), QStringLiteral("New mode"));
    EXPECT_EQ(view.deleteButton()->toolTip(), QStringLiteral("Delete mode"));
    EXPECT_EQ(view.sublineOf(QStringLiteral("default")), QStringLiteral("Active"));
    EXPECT_EQ(view.sublineOf(QStringLiteral("cleanup")), QStringLiteral("English \u00B7 Parakeet V3"));
    EXPECT_EQ(view.listColumn()->width(), 190);
}

TEST_F(ModesViewTest, SublinesNameLanguageAndCatalogueModel) {
    // An empty language reads "Auto-detect", and an unknown code like "xx" is shown as "XX". A
    // model missing from the catalogue leaves the mode with no subline.
    saveMode(QStringLiteral("whisper"), QStringLiteral("small"), QString());
    saveMode(QStringLiteral("gone"), QStringLiteral("my-removed-model"), QStringLiteral("fr"));
    saveMode(QStringLiteral("cohere"), QStringLiteral("cohere-transcribe"), QStringLiteral("xx"));
    ModesView& view = openPage();
    const struct {
        const char* key;
        std::optional<QString> subline;
    } rows[] = {{"whisper", QStringLiteral("Auto-detect \u00B7 Whisper Small")},
                {"gone", std::nullopt},
                {"cohere", QStringLiteral("XX \u00B7 Cohere Transcribe")},
                {"default", QStringLiteral("Active")}};
    for (const auto& row : rows)
        EXPECT_EQ(view.sublineOf(QString::fromUtf8(row.key)), row.subline) << row.key;

    // The active mark follows the state at once, wherever it is set.
    AppState::shared().setActiveModeKey(QStringLiteral("gone"));
    EXPECT_EQ(view.sublineOf(QStringLiteral("gone")), QStringLiteral("Active"));
    EXPECT_EQ(view.sublineOf(QStringLiteral("default")), QStringLiteral("English \u00B7 Parakeet V3"));
}

// Keys are whole seconds: a second add within the same second must get a key of its own, or its
// save replaces the first new mode.
TEST_F(ModesViewTest, ModesAddedWithinOneSecondKeepTheirOwnKeys) {
    Store& store = Store::shared();
    saveMode(QStringLiteral("mode-100"), QStringLiteral("parakeet-v3"), QStringLiteral("en"));
    // mode-100 is taken by a saved mode, mode-100-2 only by the settings list, and mode-100-3 only
    // by an unreadable file. Each of these counts as taken, so the next free key at second 100 is
    // mode-100-4. Second 101 is unused and gets the bare key.
    store.settings.modeKeys.append(QStringLiteral("mode-100-2")); // listed, no mode
    writeText(modeFile(QStringLiteral("mode-100-3")), "{ a file the store could not read");
    EXPECT_EQ(ModesView::freeModeKey(100, store), QStringLiteral("mode-100-4"));
    EXPECT_EQ(ModesView::freeModeKey(101, store), QStringLiteral("mode-101"));

    ModesView& view = openPage();
    // Two adds in quick succession must give distinct keys. The page lists five modes, since
    // mode-100-2 has no mode. The settings' modeKeys keep mode-100-2 and append both new keys.
    view.addButton()->click();
    view.addButton()->click();
    const QStringList listed = view.listedKeys();
    ASSERT_EQ(listed.size(), 5);
    const QString first = listed[3];
    const QString second = listed[4];
    EXPECT_NE(first, second);
    EXPECT_EQ(view.selectedKey(), second) << "the newest mode is selected";
    ASSERT_TRUE(view.editor());
    EXPECT_EQ(view.editor()->mode().key, second);
    EXPECT_EQ(modeKeysOnDisk(), (std::vector<std::string>{"default", "cleanup", "mode-100", "mode-100-2",
                                                          first.toStdString(), second.toStdString()}));

    // Each new mode must equal newMode for its key and stored icon, with the icon drawn from the
    // pool and the listed defaults.
    for (const QString& key : {first, second}) {
        const std::optional<Mode> stored = modeOnDisk(key);
        ASSERT_TRUE(stored) << key.toStdString();
        EXPECT_TRUE(Mode::iconPool().contains(stored->iconName));
        EXPECT_EQ(*stored, ModesView::newMode(key, stored->iconName));
        EXPECT_EQ(stored->name, QStringLiteral("New Mode"));
        EXPECT_EQ(stored->voiceModelID, QStringLiteral("parakeet-v3"));
        EXPECT_EQ(stored->language, QStringLiteral("en"));
        EXPECT_TRUE(stored->autocapitalizeInsert);
        EXPECT_TRUE(stored->languageModelID.isEmpty());
        EXPECT_FALSE(stored->removeFillerWords);
        EXPECT_EQ(stored->contextTemplate,
                  QStringLiteral("Use the copied text as context to complete this task.\n\nCopied text: "));
    }
}

TEST_F(ModesViewTest, EveryPoolSymbolIsDrawn) {
    // The pool has ten names and each must be drawable, as must the toolbar and menu symbols.
    ASSERT_EQ(Mode::iconPool().size(), 10);
    for (const QString& name : Mode::iconPool())
        EXPECT_TRUE(Symbols::exists(name)) << name.toStdString();
    for (const char* name : {"plus", "minus", "checkmark", "chevron.up.chevron.down", "square.grid.2x2"})
        EXPECT_TRUE(Symbols::exists(QString::fromLatin1(name))) << name;
}

TEST_F(ModesViewTest, DeletingTheActiveModeMovesTheActiveMarkAndNothingComesBack) {
    saveMode(QStringLiteral("mine"), QStringLiteral("parakeet-v3"), QStringLiteral("en"));
    AppState::shared().setActiveModeKey(QStringLiteral("mine"));
    ModesView& view = openPage();
    clickRow(QStringLiteral("mine"));
    ASSERT_TRUE(view.editor());
    // An edit still waiting for its delayed save when the mode goes.
    QTest::keyClick(view.editor()->nameField(), Qt::Key_End);
    QTest::keyClicks(view.editor()->nameField(), QStringLiteral("!"));
    ASSERT_TRUE(view.editor()->isSavePending());

    view.deleteButton()->click();
    ASSERT_TRUE(view.deleteConfirmation());
    EXPECT_EQ(view.deleteConfirmation()->text(), QStringLiteral("Delete \"Mode mine\"?"));
    EXPECT_EQ(view.deleteConfirmation()->informativeText(),
              QStringLiteral("The mode and its settings are removed. Your dictation history stays."));
    // Confirming removes the file, moves the active mark back to default and writes it to
    // preferences. It also clears the selection, leaving the empty state.
    answerConfirmation(true);

    EXPECT_FALSE(fs::exists(modeFile(QStringLiteral("mine"))));
    EXPECT_EQ(AppState::shared().activeModeKey(), QStringLiteral("default"));
    EXPECT_EQ(preferencesOnDisk()["activeModeKey"], "default");
    EXPECT_FALSE(view.selectedKey());
    EXPECT_TRUE(view.emptyState());
    EXPECT_EQ(view.listedKeys(), (QStringList{QStringLiteral("default"), QStringLiteral("cleanup")}));
    // Waits 200 ms past the save delay, so any pending save would already have fired and rewritten
    // the file.
    QTest::qWait(ModeEditorView::saveDelayMs + 200);
    EXPECT_FALSE(fs::exists(modeFile(QStringLiteral("mine")))) << "the closed editor brought it back";
    EXPECT_EQ(modeKeysOnDisk(), (std::vector<std::string>{"default", "cleanup"}));
    // A fresh Store read from disk must list the same modes as the page.
    EXPECT_EQ(keys(Store().orderedModes()), view.listedKeys()) << "a restart agrees";
}

TEST_F(ModesViewTest, DeletingAnotherModeLeavesTheActiveOne) {
    // Deleting a mode that is not active leaves the active key on default.
    ModesView& view = openPage();
    clickRow(QStringLiteral("cleanup"));
    view.deleteButton()->click();
    answerConfirmation(true);
    EXPECT_FALSE(fs::exists(modeFile(QStringLiteral("cleanup"))));
    EXPECT_EQ(AppState::shared().activeModeKey(), QStringLiteral("default"));
    EXPECT_EQ(view.listedKeys(), QStringList{QStringLiteral("default")});
}

TEST_F(ModesViewTest, TheBuiltInModeCannotBeDeleted) {
    ModesView& view = openPage();
    // The built-in default mode cannot be deleted from either button. The editor's button is
    // dimmed to 0.4 and its caption explains why. The row menu offers only Set Active, which is
    // disabled because default is active.
    clickRow(QStringLiteral("default"));
    EXPECT_FALSE(view.deleteButton()->isEnabled());
    ASSERT_TRUE(view.editor());
    EXPECT_FALSE(view.editor()->deleteButton()->isEnabled());
    EXPECT_EQ(ModeEditorView::opacityOf(view.editor()->deleteButton()), 0.4);
    EXPECT_EQ(view.editor()->deleteRow()->captionText()->text(),
              QStringLiteral("The built-in Voice to Text mode can't be deleted."));
    std::unique_ptr<QMenu> menu(view.contextMenu(QStringLiteral("default")));
    EXPECT_EQ(menuItems(menu.get()), QStringList{QStringLiteral("Set Active")});
    EXPECT_FALSE(menu->actions().first()->isEnabled()) << "it is the active mode";
}

TEST_F(ModesViewTest, ARowMenuDeletesAfterSelectingAndCancelKeepsTheSelection) {
    ModesView& view = openPage();
    clickRow(QStringLiteral("default"));
    // The menu for another row offers Set Active, a separator and Delete Mode. Delete selects that
    // row before asking.
    std::unique_ptr<QMenu> menu(view.contextMenu(QStringLiteral("cleanup")));
    EXPECT_EQ(menuItems(menu.get()), (QStringList{QStringLiteral("Set Active"), QStringLiteral("-"),
                                                  QStringLiteral("Delete Mode")}));
    EXPECT_TRUE(menu->actions().first()->isEnabled());
    triggerMenuItem(menu.get(), "Delete Mode");
    EXPECT_EQ(view.selectedKey(), QStringLiteral("cleanup"));
    ASSERT_TRUE(view.deleteConfirmation());
    EXPECT_EQ(view.deleteConfirmation()->text(), QStringLiteral("Delete \"Clean Up\"?"));
    // Cancelling closes the box and keeps the selection, the editor and the file.
    answerConfirmation(false);

    EXPECT_FALSE(view.deleteConfirmation());
    EXPECT_EQ(view.selectedKey(), QStringLiteral("cleanup"));
    ASSERT_TRUE(view.editor());
    EXPECT_EQ(view.editor()->mode().key, QStringLiteral("cleanup"));
    EXPECT_TRUE(fs::exists(modeFile(QStringLiteral("cleanup"))));

    std::unique_ptr<QMenu> again(view.contextMenu(QStringLiteral("cleanup")));
    // Set Active from the menu updates AppState, the preferences file and the subline.
    triggerMenuItem(again.get(), "Set Active");
    EXPECT_EQ(AppState::shared().activeModeKey(), QStringLiteral("cleanup"));
    EXPECT_EQ(preferencesOnDisk()["activeModeKey"], "cleanup");
    EXPECT_EQ(view.sublineOf(QStringLiteral("cleanup")), QStringLiteral("Active"));
}

TEST_F(ModesViewTest, ListWidthRule) {
    // Worked cases of listWidthFor: the width never goes below 150 or above 320 in these rows, and
    // a narrower page shrinks it further. For example, page 600 with stored 300 gives 240, page
    // 400 gives 150 even for stored 100, and a NaN stored width gives 150.
    const struct {
        double page;
        double stored;
        double width;
    } rows[] = {
        {1000, 190, 190}, {1000, 100, 150}, {1000, 150, 150}, {1000, 1000, 320},         {600, 300, 240},
        {400, 300, 150},  {400, 100, 150},  {300, 190, 150},  {1000, std::nan(""), 150},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ModesView::listWidthFor(row.page, row.stored), row.width) << row.page << " " << row.stored;
}

TEST_F(ModesViewTest, TheListFollowsADragAndStoresTheWidthOnceItEnds) {
    // A stored width of 100 is shown as 150. The handle is 9 wide, uses the split cursor and is
    // centred on the list's edge.
    Preferences::standard().set(QStringLiteral("modesListWidth"), 100);
    ModesView& view = openPage();
    EXPECT_EQ(view.listColumn()->width(), 150);
    QWidget* handle = view.dragHandle();
    EXPECT_EQ(handle->cursor().shape(), Qt::SplitHCursor);
    EXPECT_EQ(handle->width(), 9);
    EXPECT_NEAR(handle->geometry().center().x(), view.listColumn()->width(), 1);

    const QPoint start = handle->rect().center();
    // Dragging 60 to the right widens the list from 150 to 210 without writing anything. A far
    // drag stops at 320, and only the release writes 320 to preferences.
    QTest::mousePress(handle, Qt::LeftButton, {}, start);
    QTest::mouseMove(handle, start + QPoint(60, 0));
    EXPECT_EQ(view.listColumn()->width(), 210) << "the list follows the pointer";
    EXPECT_EQ(preferencesOnDisk()["modesListWidth"], 100) << "nothing is written while dragging";
    QTest::mouseMove(handle, start + QPoint(1000, 0));
    EXPECT_EQ(view.listColumn()->width(), 320);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, start + QPoint(1000, 0));
    EXPECT_EQ(preferencesOnDisk()["modesListWidth"], 320);

    // A narrow page shows the list narrower without touching the stored width.
    view.resize(450, 700);
    QCoreApplication::processEvents();
    EXPECT_EQ(view.listColumn()->width(), 150);
    EXPECT_EQ(preferencesOnDisk()["modesListWidth"], 320);
    view.resize(1000, 700);
    QCoreApplication::processEvents();
    EXPECT_EQ(view.listColumn()->width(), 320);
}

TEST_F(ModesViewTest, AModeMadeRenamedAndActivatedMatchesTheDiskAfterARestart) {
    ModesView& view = openPage();
    // Adds a mode, renames it through the editor and activates it. The wait lasts until the
    // delayed save has put the new name on disk.
    view.addButton()->click();
    const QString key = *view.selectedKey();
    ModeEditorView* editor = view.editor();
    ASSERT_TRUE(editor);
    editor->nameField()->selectAll();
    QTest::keyClicks(editor->nameField(), QStringLiteral("Emails"));
    EXPECT_TRUE(waitFor(
        [&] { return view.listedKeys().contains(key) && modeOnDisk(key)->name == QLatin1String("Emails"); },
        2000));
    editor->activateButton()->click();
    EXPECT_EQ(view.sublineOf(key), QStringLiteral("Active"));

    // The page is destroyed and the shared instances reset. A reloaded Store and a fresh page must
    // then agree on the name, the order and the active mark.
    page.reset();
    resetSharedInstances();
    Store reloaded;
    ASSERT_TRUE(reloaded.mode(key));
    EXPECT_EQ(reloaded.mode(key)->name, QStringLiteral("Emails"));
    ModesView& again = openPage();
    EXPECT_EQ(again.listedKeys(), keys(reloaded.orderedModes()));
    EXPECT_EQ(again.sublineOf(key), QStringLiteral("Active"));
}

} // namespace
