/*
 * Tests the dictionary page, which edits the vocabulary words and the replacement pairs held in
 * Store::shared().settings. Each test works the page's fields and buttons and then compares three
 * things: the store's settings, the settings file read back through onDisk(), and the rows and
 * chips the page shows. Replaced rows and chips are deleted later, so settle() flushes deferred
 * deletes before anything is counted. The page takes its lists from the store each time it is
 * shown, so a test that edits the store directly has to build or show a page afterwards.
 */
#include "MainWindow/DictionaryView.h"
#include "Harness/TestEnvironment.h"
#include "MainWindow/FlowLayoutChips.h"
#include "Persistence/Paths.h"
#include "Persistence/Store.h"
#include "Support/Preferences.h"
#include "UI/DSButton.h"
#include "UI/DSChip.h"
#include "UI/DSField.h"
#include "UI/DSText.h"
#include "UI/IconButton.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

class DictionaryViewTest : public TestEnvironment {
protected:
    // The file the store writes and onDisk() reads.
    static std::filesystem::path settingsFile() { return Paths::settingsFolder() / "settings.json"; }
    // What "settings.json" holds now.
    static AppSettingsFile onDisk() {
        // nlohmann's parse throws if the file is missing or not valid JSON, so a save that never
        // happened fails the test here.
        return AppSettingsFile::fromJson(nlohmann::json::parse(readText(settingsFile())));
    }
    static void type(DSField* field, const QString& text) {
        field->setFocus();
        field->setText(text);
    }
    // A real key press, so the field's Return handling runs.
    static void pressReturn(DSField* field) { QTest::keyClick(field, Qt::Key_Return); }
    static QStringList shownWords(const DictionaryView& page) {
        // chips() is null while the vocabulary is empty, and that reads as no words shown.
        return page.chips() ? page.chips()->words() : QStringList{};
    }
    // Lets new rows and chips show and replaced ones go.
    static void settle() {
        QApplication::processEvents();
        // processEvents alone does not run deleteLater here, so deferred deletes are sent
        // explicitly; the second pass lets layouts settle after the deletions.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
    static QString rowText(QWidget* row, const char* name) {
        // Finds the child label by object name; if the row has no such label, this dereferences
        // null.
        return row->findChild<DSText*>(QString::fromLatin1(name))->text();
    }
};

// Adding and deleting each kind of entry updates the store, the settings file and the page
// together.
TEST_F(DictionaryViewTest, EveryChangeIsSavedAndShown) {
    DictionaryView page;
    page.show();
    type(page.originalField(), QStringLiteral("corvo len"));
    type(page.withField(), QStringLiteral("Corvalen"));
    page.addReplacementButton()->click();
    ASSERT_EQ(Store::shared().settings.replacements.size(), 1);
    EXPECT_EQ(onDisk().replacements, Store::shared().settings.replacements);
    EXPECT_EQ(page.settings(), Store::shared().settings);
    ASSERT_EQ(page.replacementRows().size(), 1);
    EXPECT_EQ(rowText(page.replacementRows()[0], "original"), QStringLiteral("corvo len"));
    EXPECT_EQ(rowText(page.replacementRows()[0], "with"), QStringLiteral("Corvalen"));
    const QString id = Store::shared().settings.replacements[0].id;
    // New replacements get a 36-character id stored in upper case.
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(id, id.toUpper());

    type(page.vocabField(), QStringLiteral("Kubernetes"));
    pressReturn(page.vocabField());
    EXPECT_EQ(Store::shared().settings.vocabulary, QStringList{QStringLiteral("Kubernetes")});
    EXPECT_EQ(onDisk().vocabulary, QStringList{QStringLiteral("Kubernetes")});
    EXPECT_EQ(shownWords(page), QStringList{QStringLiteral("Kubernetes")});
    // A word that was accepted clears the field.
    EXPECT_TRUE(page.vocabField()->text().isEmpty());

    settle();
    page.replacementRows()[0]->findChild<QAbstractButton*>(QStringLiteral("delete"))->click();
    settle();
    EXPECT_TRUE(Store::shared().settings.replacements.isEmpty());
    EXPECT_TRUE(onDisk().replacements.isEmpty());
    EXPECT_TRUE(page.replacementRows().isEmpty());

    page.chips()->chip(0)->removeButton()->click();
    settle();
    EXPECT_TRUE(Store::shared().settings.vocabulary.isEmpty());
    EXPECT_TRUE(onDisk().vocabulary.isEmpty());
    // Removing the last word drops the chip area and shows the empty-vocabulary note.
    EXPECT_EQ(page.chips(), nullptr);
    EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("vocabularyEmpty"))->isVisible());
}

// Whitespace around a word, including no-break and ideographic spaces, is removed before storing.
// A word that is only whitespace disables add, so Return stores nothing and the text stays in the
// field.
TEST_F(DictionaryViewTest, WordsAreStoredWithoutSurroundingSpace) {
    const struct {
        const char* name;
        QString typed;
        bool enabled;
        QStringList stored;
    } rows[] = {
        {"leading spaces and a trailing tab",
         QStringLiteral("  Postgres\t"),
         true,
         {QStringLiteral("Postgres")}},
        {"inner spaces stay", QStringLiteral(" New York "), true, {QStringLiteral("New York")}},
        {"no-break and ideographic spaces go",
         QStringLiteral("\u00A0Zürich\u3000"),
         true,
         {QStringLiteral("Zürich")}},
        {"only spaces and tabs", QStringLiteral(" \t  "), false, {}},
        {"empty", QString(), false, {}},
    };
    for (const auto& row : rows) {
        // Cleared for each row, since the store outlives each page.
        Store::shared().settings.vocabulary.clear();
        DictionaryView page;
        page.show();
        type(page.vocabField(), row.typed);
        EXPECT_EQ(page.addVocabButton()->isEnabled(), row.enabled) << row.name;
        pressReturn(page.vocabField());
        EXPECT_EQ(Store::shared().settings.vocabulary, row.stored) << row.name;
        EXPECT_EQ(page.vocabField()->text(), row.enabled ? QString() : row.typed) << row.name;
    }
}

// A replacement needs both fields non-blank, and both are stored trimmed.
TEST_F(DictionaryViewTest, AReplacementNeedsBothFields) {
    const struct {
        const char* name;
        QString heard;
        QString typed;
        bool added;
    } rows[] = {
        {"heard is blank", QStringLiteral(" \t"), QStringLiteral("Corvalen"), false},
        {"typed is empty", QStringLiteral("corvo"), QString(), false},
        {"both, with spaces around", QStringLiteral("  corvo len "), QStringLiteral("\tCorvalen "), true},
    };
    for (const auto& row : rows) {
        Store::shared().settings.replacements.clear();
        DictionaryView page;
        page.show();
        type(page.originalField(), row.heard);
        type(page.withField(), row.typed);
        EXPECT_EQ(page.addReplacementButton()->isEnabled(), row.added) << row.name;
        EXPECT_EQ(page.canAddReplacement(), row.added) << row.name;
        // The first Return adds the pair and clears both fields, so the second Return finds them
        // empty and adds nothing.
        pressReturn(page.originalField());
        pressReturn(page.withField());
        if (!row.added) {
            EXPECT_TRUE(Store::shared().settings.replacements.isEmpty()) << row.name;
            EXPECT_EQ(page.originalField()->text(), row.heard) << row.name;
            EXPECT_EQ(page.withField()->text(), row.typed) << row.name;
            continue;
        }
        ASSERT_EQ(Store::shared().settings.replacements.size(), 1) << row.name << ": one Return adds once";
        EXPECT_EQ(Store::shared().settings.replacements[0].original, QStringLiteral("corvo len"));
        EXPECT_EQ(Store::shared().settings.replacements[0].with, QStringLiteral("Corvalen"));
        EXPECT_TRUE(page.originalField()->text().isEmpty()) << row.name;
        EXPECT_TRUE(page.withField()->text().isEmpty()) << row.name;
    }
}

TEST_F(DictionaryViewTest, DuplicatesAndRemovals) {
    DictionaryView page;
    page.show();
    // The vocabulary refuses an exact duplicate and keeps the typed text; another case is new.
    for (const char* word : {"GitHub", "GitHub", "github"}) {
        type(page.vocabField(), QString::fromLatin1(word));
        page.addVocabButton()->click();
    }
    EXPECT_EQ(Store::shared().settings.vocabulary,
              (QStringList{QStringLiteral("GitHub"), QStringLiteral("github")}));
    type(page.vocabField(), QStringLiteral("GitHub"));
    page.addVocabButton()->click();
    EXPECT_EQ(page.vocabField()->text(), QStringLiteral("GitHub")) << "a refused word stays in the field";

    // Replacements are told apart by id only: the same pair twice is two rows, and deleting one
    // keeps the other.
    for (int i = 0; i < 2; ++i) {
        type(page.originalField(), QStringLiteral("eye"));
        type(page.withField(), QStringLiteral("I"));
        page.addReplacementButton()->click();
    }
    const QList<Replacement> two = Store::shared().settings.replacements;
    ASSERT_EQ(two.size(), 2);
    EXPECT_NE(two[0].id, two[1].id);
    ASSERT_EQ(page.replacementRows().size(), 2);
    // Deleting the first row removes it by id, so the other row with the same text stays.
    page.replacementRows()[0]->findChild<QAbstractButton*>(QStringLiteral("delete"))->click();
    settle();
    EXPECT_EQ(Store::shared().settings.replacements, QList<Replacement>{two[1]});
    EXPECT_EQ(onDisk().replacements, QList<Replacement>{two[1]});

    // A word the settings file holds twice goes with one click, both copies.
    Store::shared().settings.vocabulary = {QStringLiteral("Kafka"), QStringLiteral("Avro"),
                                           QStringLiteral("Kafka")};
    DictionaryView again;
    again.show();
    settle();
    // Chip 0 is "Kafka", and its removal takes out every copy of that word.
    again.chips()->chip(0)->removeButton()->click();
    settle();
    EXPECT_EQ(Store::shared().settings.vocabulary, QStringList{QStringLiteral("Avro")});
    EXPECT_EQ(onDisk().vocabulary, QStringList{QStringLiteral("Avro")});
}

TEST_F(DictionaryViewTest, EmptyListsAndTheHiddenDeleteButton) {
    DictionaryView page;
    // Large enough that every part is expected to be visible at once.
    page.resize(700, 800);
    page.show();
    settle();
    EXPECT_TRUE(page.replacementRows().isEmpty());
    EXPECT_TRUE(page.originalField()->isVisible()) << "with no replacements only the input row shows";
    EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("vocabularyEmpty"))->isVisible());
    EXPECT_TRUE(page.vocabField()->isVisible());
    EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("vocabularyNote"))->isVisible());

    type(page.originalField(), QStringLiteral("a"));
    type(page.withField(), QStringLiteral("b"));
    page.addReplacementButton()->click();
    QWidget* row = page.replacementRows().value(0);
    ASSERT_TRUE(row);
    auto* remove = row->findChild<IconButton*>(QStringLiteral("delete"));
    // The delete button is hidden through opacity, and enter and leave events on its row switch it
    // between 0 and 1.
    EXPECT_EQ(remove->opacity(), 0) << "invisible until the pointer is over the row";
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(row, &enter);
    EXPECT_EQ(remove->opacity(), 1);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(row, &leave);
    EXPECT_EQ(remove->opacity(), 0);
}

// The store's record is what the next take reads: when "settings.json" cannot be written, the
// change still lives there and on the page, and nothing is said. A file where the "settings"
// folder should be makes the write fail for any user, root included.
TEST_F(DictionaryViewTest, AFailedSaveKeepsTheChangeForThisRun) {
    // Builds the store first, so it has loaded its settings before the folder is replaced.
    Store::shared();
    std::filesystem::remove_all(Paths::settingsFolder());
    // A plain file at the folder's path makes every write below fail.
    writeText(Paths::settingsFolder(), "not a folder");
    DictionaryView page;
    page.show();
    type(page.vocabField(), QStringLiteral("Corvalen"));
    page.addVocabButton()->click();
    type(page.originalField(), QStringLiteral("core value"));
    type(page.withField(), QStringLiteral("Corvalen"));
    page.addReplacementButton()->click();
    EXPECT_EQ(Store::shared().settings.vocabulary, QStringList{QStringLiteral("Corvalen")});
    ASSERT_EQ(Store::shared().settings.replacements.size(), 1);
    EXPECT_EQ(shownWords(page), QStringList{QStringLiteral("Corvalen")});
    EXPECT_EQ(page.replacementRows().size(), 1);
    EXPECT_TRUE(page.vocabField()->text().isEmpty());
    // The file is left untouched, so nothing was written over it.
    EXPECT_EQ(readText(Paths::settingsFolder()), "not a folder");

    settle();
    page.chips()->chip(0)->removeButton()->click();
    settle();
    EXPECT_TRUE(Store::shared().settings.vocabulary.isEmpty());
    EXPECT_EQ(page.chips(), nullptr);
}

TEST_F(DictionaryViewTest, ThePageReadsTheStoreEachTimeItShows) {
    DictionaryView page;
    page.show();
    // While hidden, the page does not rebuild, so the store edit below shows only once the page is
    // shown again.
    page.hide();
    Store::shared().settings.vocabulary = {QStringLiteral("Grafana")};
    EXPECT_EQ(page.chips(), nullptr);
    page.show();
    EXPECT_EQ(shownWords(page), QStringList{QStringLiteral("Grafana")});
}

TEST_F(DictionaryViewTest, ChipsFillColumnsAndAreMadeAsTheyComeIntoView) {
    const struct {
        int width;
        int columns;
    } rows[] = {{119, 1}, {247, 1}, {248, 2}, {504, 4}, {688, 5}};
    for (const auto& row : rows)
        EXPECT_EQ(FlowLayoutChips::columnsFor(row.width), row.columns) << row.width;

    QStringList words;
    // 3000 words, so that making every chip up front would show in the counts below.
    for (int i = 0; i < 3000; ++i)
        words.append(QStringLiteral("term%1").arg(i));
    Store::shared().settings.vocabulary = words;
    DictionaryView page;
    page.resize(800, 600);
    page.show();
    settle();
    FlowLayoutChips* chips = page.chips();
    ASSERT_TRUE(chips);
    EXPECT_GT(chips->madeChipCount(), 0);
    // Only chips near the visible rows exist before scrolling.
    EXPECT_LT(chips->madeChipCount(), 300) << "only the rows near the screen";
    EXPECT_FALSE(chips->chip(2999));
    page.verticalScrollBar()->setValue(page.verticalScrollBar()->maximum());
    settle();
    ASSERT_TRUE(chips->chip(2999)) << "made once scrolled into view";
    EXPECT_TRUE(chips->chip(2999)->isVisible());
    EXPECT_LT(chips->madeChipCount(), 600);
    const int columns = chips->columns();
    // Chips sit in rows of `columns` with 8 between rows, so word 2999 is in row 2999 / columns;
    // with 5 columns that is row 599.
    EXPECT_EQ(chips->chip(2999)->y(), (2999 / columns) * (chips->chip(0)->height() + 8));
}

} // namespace
