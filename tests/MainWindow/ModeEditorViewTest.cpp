/*
 * Tests the mode editor pane, which edits one stored mode and writes it back through Store. The
 * fixture saves a mode, opens a ModeEditorView on it with callbacks that count delayed saves and
 * delete requests, and reads the written JSON file straight from the data root to see what reached
 * disk. Edits are written half a second after the last change, or at once when the view hides, is
 * destroyed or the app quits; only the delayed path calls the save callback. Other tests check
 * that captions, dimming and pills follow the speech model, the language and the local language
 * model's availability, and that a write changes only the edited fields.
 */
#include "MainWindow/ModeEditorView.h"
#include "Engine/Formatter.h"
#include "Harness/TestEnvironment.h"
#include "MainWindow/MainWindowView.h"
#include "MainWindow/ModesView.h"
#include "Persistence/Store.h"
#include "Platform/FakeSystemLanguageModel.h"
#include "State/AppState.h"
#include "Support/JsonRecord.h"
#include "UI/DSButton.h"
#include "UI/DSField.h"
#include "UI/DSRow.h"
#include "UI/DSText.h"
#include "UI/LanguagePicker.h"
#include "UI/StatusPill.h"
#include "UI/TechToggle.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QListView>
#include <QPlainTextEdit>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace fs = std::filesystem;
using JsonRecord::Json;

namespace {

class ModeEditorViewTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        // Pins the locale for the caption texts checked below.
        setenv("LC_ALL", "en_US.UTF-8", 1);
        resetSharedInstances();
        // A fake model reporting available is handed to Formatter, so each test sets availability
        // itself instead of depending on the machine.
        model = std::make_shared<FakeSystemLanguageModel>();
        model->currentAvailability = SystemLanguageModel::Availability::available;
        Formatter::setSystemModel(model);
    }
    void TearDown() override {
        // The editor goes first because destroying it writes the mode, which must happen while the
        // test environment still exists.
        editor.reset();
        TestEnvironment::TearDown();
        unsetenv("LC_ALL");
    }

    // Stores the mode and opens an editor on a copy, as the Modes page does.
    ModeEditorView& open(const Mode& mode) {
        // Saving first gives the mode a file on disk, so a test can compare that file before and
        // after an edit.
        EXPECT_TRUE(Store::shared().save(mode));
        editor = std::make_unique<ModeEditorView>(
            mode, [this] { ++saves; }, [this] { ++deletes; });
        editor->resize(760, 900);
        editor->show();
        // Processing events lets the shown view lay out before tests read visibility and geometry.
        QCoreApplication::processEvents();
        return *editor;
    }
    static Mode customMode(const QString& voiceModelID = QStringLiteral("parakeet-v3"),
                           const QString& language = QStringLiteral("en")) {
        // Starting from the default voice mode keeps every other field at its default; only key,
        // name, voice model and language are set.
        Mode mode = Mode::defaultVoice();
        mode.key = QStringLiteral("mode-7");
        mode.name = QStringLiteral("Notes");
        mode.voiceModelID = voiceModelID;
        mode.language = language;
        return mode;
    }
    fs::path modeFile(const QString& key = QStringLiteral("mode-7")) const {
        // A mode's file is <data root>/modes/<key>.json, so mode-7 lives in modes/mode-7.json.
        return defaultDataRoot() / "modes" / (key.toStdString() + ".json");
    }
    Json modeJson(const QString& key = QStringLiteral("mode-7")) const {
        return Json::parse(readText(modeFile(key)));
    }
    Mode modeOnDisk(const QString& key = QStringLiteral("mode-7")) const {
        return Mode::fromJson(modeJson(key));
    }

    std::shared_ptr<FakeSystemLanguageModel> model;
    // Held by the fixture so TearDown can destroy it and a test can trigger the destructor's write
    // with reset.
    std::unique_ptr<ModeEditorView> editor;
    // Raised by the save callback, which only the delayed write calls.
    int saves = 0;
    int deletes = 0;
};

TEST_F(ModeEditorViewTest, TypingIsWrittenOnceHalfASecondAfterTheLastKey) {
    ModeEditorView& view = open(customMode());
    const std::string before = readText(modeFile());
    QElapsedTimer sinceLastKey;
    QTest::keyClick(view.nameField(), Qt::Key_End);
    QTest::keyClicks(view.nameField(), QStringLiteral("abcde"));
    // The clock starts after the last key, so the later check measures the delay from that key.
    sinceLastKey.start();
    EXPECT_EQ(view.headerName()->text(), QStringLiteral("Notesabcde")) << "the header follows at once";
    EXPECT_TRUE(view.isSavePending());
    // 300 ms is still inside the delay, so the file must hold its old text.
    QTest::qWait(300);
    EXPECT_EQ(readText(modeFile()), before);
    EXPECT_EQ(saves, 0);

    ASSERT_TRUE(waitFor([&] { return saves == 1; }, 2000));
    // The 20 ms slack allows for timer granularity; the write must not come earlier than that.
    EXPECT_GE(sinceLastKey.elapsed(), ModeEditorView::saveDelayMs - 20);
    EXPECT_EQ(modeOnDisk().name, QStringLiteral("Notesabcde"));
    EXPECT_EQ(Store::shared().mode(QStringLiteral("mode-7"))->name, QStringLiteral("Notesabcde"));
    // Waiting a further delay plus 200 ms shows that the burst of five keys led to only one write.
    QTest::qWait(ModeEditorView::saveDelayMs + 200);
    EXPECT_EQ(saves, 1) << "one burst, one write";
}

TEST_F(ModeEditorViewTest, HidingDestroyingAndQuittingWriteAtOnce) {
    ModeEditorView& view = open(customMode());
    QTest::keyClick(view.descriptionField(), Qt::Key_End);
    QTest::keyClicks(view.descriptionField(), QStringLiteral("For notes"));
    // Hiding writes before it returns and leaves no write pending.
    view.hide();
    EXPECT_EQ(modeOnDisk().description, QStringLiteral("For notes"));
    EXPECT_FALSE(view.isSavePending());

    view.show();
    QTest::keyClick(view.nameField(), Qt::Key_End);
    QTest::keyClicks(view.nameField(), QStringLiteral("!"));
    // Emitting the application's aboutToQuit signal directly runs the quit path without quitting.
    QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
    EXPECT_EQ(modeOnDisk().name, QStringLiteral("Notes!"));

    QTest::keyClick(view.nameField(), Qt::Key_End);
    QTest::keyClicks(view.nameField(), QStringLiteral("?"));
    // Destroying the editor must write the last edit.
    editor.reset();
    EXPECT_EQ(modeOnDisk().name, QStringLiteral("Notes!?"));
    EXPECT_EQ(saves, 0) << "only the delayed save reports to the page";
}

// The sidebar's card names the active mode: renaming that mode shows at the next write, renaming
// another leaves the card alone.
TEST_F(ModeEditorViewTest, TheSidebarCardFollowsARenameOfTheActiveMode) {
    Mode other = customMode();
    other.key = QStringLiteral("mode-8");
    other.name = QStringLiteral("Mail");
    ASSERT_TRUE(Store::shared().save(other));
    AppState::shared().setActiveModeKey(QStringLiteral("mode-7"));
    ModeEditorView& view = open(customMode());
    // The card reads the active mode's name, so before any edit it shows mode-7's stored name.
    MainWindowView window;
    EXPECT_EQ(window.activeModeName(), QStringLiteral("Notes"));
    QTest::keyClick(view.nameField(), Qt::Key_End);
    QTest::keyClicks(view.nameField(), QStringLiteral(" 2"));
    view.hide();
    EXPECT_EQ(window.activeModeName(), QStringLiteral("Notes 2"));

    // An editor on the inactive mode-8; its write on destruction must change only that mode.
    editor = std::make_unique<ModeEditorView>(
        other, [] {}, [] {});
    QTest::keyClick(editor->nameField(), Qt::Key_End);
    QTest::keyClicks(editor->nameField(), QStringLiteral("box"));
    editor.reset();
    EXPECT_EQ(Store::shared().mode(QStringLiteral("mode-8"))->name, QStringLiteral("Mailbox"));
    EXPECT_EQ(window.activeModeName(), QStringLiteral("Notes 2"));
}

TEST_F(ModeEditorViewTest, SwitchingModesWithinHalfASecondKeepsTheEdit) {
    ModesView page;
    page.resize(1000, 700);
    page.show();
    QCoreApplication::processEvents();
    // Finds the list row for a mode key and clicks its centre, as a user picking a mode would.
    auto clickRow = [&](const char* key) {
        const int row = int(page.listedKeys().indexOf(QString::fromLatin1(key)));
        QTest::mouseClick(page.list()->viewport(), Qt::LeftButton, {},
                          page.list()->visualRect(page.list()->model()->index(row, 0)).center());
    };
    // The built-in modes "cleanup" and "default" are listed on the page.
    clickRow("cleanup");
    ASSERT_TRUE(page.editor());
    QTest::keyClick(page.editor()->nameField(), Qt::Key_End);
    QTest::keyClicks(page.editor()->nameField(), QStringLiteral(" 2"));
    // Switching inside the delay must write the pending rename before the editor is replaced, so
    // the disk already holds it here.
    clickRow("default");
    EXPECT_EQ(modeOnDisk(QStringLiteral("cleanup")).name, QStringLiteral("Clean Up 2"));
    ASSERT_TRUE(page.editor());
    EXPECT_EQ(page.editor()->mode().key, QStringLiteral("default"));
}

TEST_F(ModeEditorViewTest, RowsFollowTheEngineOfTheSpeechModel) {
    const QString whisperCaption =
        QStringLiteral("Auto-detect works well; naming the language is more accurate.");
    const QString parakeetSupported =
        QStringLiteral("Parakeet V3 keeps to this language's alphabet. Auto-detect lets "
                       "it guess, and short English takes have come back in Cyrillic.");
    const QString parakeetTranslate = QStringLiteral("Parakeet writes what you say in the language you say "
                                                     "it \u2014 switch to a Whisper model to translate.");
    // Each row gives a voice model ID and a language, then what the editor must show: the
    // unsupported pill, the language caption and dimming, the translate row's dimming and caption
    // (unchecked when empty), how many languages the picker offers and the model name it shows.
    const struct {
        const char* voice;
        const char* language;
        bool unsupported;
        QString languageCaption;
        bool languageDimmed;
        bool translateDimmed;
        QString translateCaption;
        qsizetype offered;
        std::optional<QString> modelName;
    } rows[] = {
        {"small", "en", false, whisperCaption, false, false,
         QStringLiteral("Speak any language \u2014 the text comes out in English."), 101, std::nullopt},
        {"a-removed-model", "he", false, whisperCaption, false, false,
         QStringLiteral("Speak any language \u2014 the text comes out in English."), 101, std::nullopt},
        {"parakeet-v2", "fr", false, QStringLiteral("Parakeet V2 is English-only."), true, true,
         parakeetTranslate, 101, std::nullopt},
        {"parakeet-v3", "", false, parakeetSupported, false, true, parakeetTranslate, 28,
         QStringLiteral("Parakeet V3")},
        {"parakeet-v3", "DE", false, parakeetSupported, false, true, parakeetTranslate, 28,
         QStringLiteral("Parakeet V3")},
        {"parakeet-v3", "ja", true,
         QStringLiteral("Parakeet V3 does not have Japanese \u2014 it will guess."), false, true,
         parakeetTranslate, 28, QStringLiteral("Parakeet V3")},
        {"cohere-transcribe", "fr", false,
         QStringLiteral(
             "Cohere Transcribe transcribes the language named here \u2014 it has no auto-detect."),
         false, true,
         QStringLiteral(
             "Cohere Transcribe writes what you say in the language you say it \u2014 switch to a Whisper "
             "model to translate."),
         14, QStringLiteral("Cohere Transcribe")},
        {"cohere-transcribe", "", true,
         QStringLiteral(
             "Cohere Transcribe has no auto-detect: takes come out in English until you name one of its 14 "
             "languages."),
         false, true, QString(), 14, QStringLiteral("Cohere Transcribe")},
        {"cohere-transcribe", "he", true,
         QStringLiteral(
             "Cohere Transcribe can\u2019t transcribe Hebrew: takes come out in English. Pick one of its 14 "
             "languages, or use a Whisper model for Hebrew."),
         false, true, QString(), 14, QStringLiteral("Cohere Transcribe")},
    };
    // An unknown model ID gets the same rows as the general multilingual model. The English-only
    // model dims both rows even with French stored. An uppercase "DE" counts as supported, like an
    // empty language, and a model without auto-detect flags an empty language as unsupported.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.voice) + " " + row.language);
        ModeEditorView& view =
            open(customMode(QString::fromUtf8(row.voice), QString::fromUtf8(row.language)));
        EXPECT_EQ(view.unsupportedPill()->isVisible(), row.unsupported);
        EXPECT_EQ(view.languageRow()->captionText()->text(), row.languageCaption);
        EXPECT_EQ(view.languageRow()->isEnabled(), !row.languageDimmed);
        // A dimmed row is both disabled and at 0.4 opacity; opacityOf reads the opacity.
        EXPECT_EQ(ModeEditorView::opacityOf(view.languageRow()), row.languageDimmed ? 0.4 : 1.0);
        EXPECT_EQ(view.translateRow()->isEnabled(), !row.translateDimmed);
        EXPECT_EQ(ModeEditorView::opacityOf(view.translateRow()), row.translateDimmed ? 0.4 : 1.0);
        if (!row.translateCaption.isEmpty()) {
            EXPECT_EQ(view.translateRow()->captionText()->text(), row.translateCaption);
        }
        EXPECT_EQ(SpeechLanguages::offered(view.languagePicker()->supported()).size(), row.offered);
        EXPECT_EQ(view.languagePicker()->modelName(), row.modelName);
        // findData returns -1 for an ID missing from the catalogue, so a removed model leaves the
        // picker with no current entry.
        const int catalogueRow = view.modelPicker()->findData(QString::fromUtf8(row.voice));
        EXPECT_EQ(view.modelPicker()->currentIndex(), catalogueRow);
        // Destroying the editor writes at once, so an unchanged file shows that opening the editor
        // altered nothing.
        const std::string before = readText(modeFile());
        editor.reset();
        EXPECT_EQ(readText(modeFile()), before) << "a dimmed row never rewrites the stored language";
    }
}

// In a pane narrower than the rows' one-line texts, the texts wrap: no row reaches past the pane
// and none is shorter than its wrapped text.
TEST_F(ModeEditorViewTest, LongCaptionsWrapInANarrowPane) {
    Mode cohere = customMode(QStringLiteral("cohere-transcribe"), QStringLiteral("he"));
    cohere.description =
        QStringLiteral("A description long enough to need a second line in a narrow editor pane");
    cohere.languageModelID = QStringLiteral("apple-intelligence");
    ModeEditorView& view = open(cohere);
    // 520 pixels is narrower than the one-line captions, and qWait lets the layout settle at that
    // width.
    view.resize(520, 900);
    QTest::qWait(50);
    // The pane's right edge in global coordinates, to compare with each row's right edge.
    const int paneRight = view.viewport()->mapToGlobal(QPoint(view.viewport()->width(), 0)).x();
    for (DSRow* row : view.findChildren<DSRow*>()) {
        SCOPED_TRACE(row->titleText()->text().toStdString());
        EXPECT_LE(row->mapToGlobal(QPoint(row->width(), 0)).x(), paneRight);
        // heightForWidth is the height the wrapped text needs at the row's actual width.
        EXPECT_GE(row->height(), row->heightForWidth(row->width()));
    }
}

TEST_F(ModeEditorViewTest, ChoosingAModelAndALanguage) {
    ModeEditorView& view = open(customMode(QStringLiteral("small"), QStringLiteral("he")));
    const int cohere = view.modelPicker()->findData(QStringLiteral("cohere-transcribe"));
    ASSERT_GE(cohere, 0);
    view.modelPicker()->setCurrentIndex(cohere);
    // setCurrentIndex alone does not emit activated, the user-choice signal, so the test emits it
    // to run the editor's handler.
    Q_EMIT view.modelPicker()->activated(cohere);
    EXPECT_TRUE(view.unsupportedPill()->isVisible());
    EXPECT_EQ(view.mode().language, QStringLiteral("he")) << "the language stays as it was";

    // Clicking the picker opens its list; clicking a row there picks that language.
    QTest::mouseClick(view.languagePicker(), Qt::LeftButton);
    ASSERT_TRUE(view.languagePicker()->isShowing());
    QTest::mouseClick(view.languagePicker()->row(QStringLiteral("fr")), Qt::LeftButton);
    EXPECT_FALSE(view.unsupportedPill()->isVisible());
    // A picked language goes through the delayed write, so the save callback fires once.
    ASSERT_TRUE(waitFor([&] { return saves == 1; }, 2000));
    const Mode stored = modeOnDisk();
    EXPECT_EQ(stored.voiceModelID, QStringLiteral("cohere-transcribe"));
    EXPECT_EQ(stored.language, QStringLiteral("fr"));
}

TEST_F(ModeEditorViewTest, FormattingRowFollowsTheLocalModel) {
    const struct {
        SystemLanguageModel::Availability availability;
        QString caption;
        bool usable;
    } rows[] = {
        {SystemLanguageModel::Availability::available,
         QStringLiteral(
             "The local language model rewrites the take under the prompt below. Nothing leaves this "
             "computer."),
         true},
        {SystemLanguageModel::Availability::switchedOff,
         QStringLiteral("Turn on the local language model in the system settings"), false},
        {SystemLanguageModel::Availability::modelNotReady,
         QStringLiteral("The local language model is still downloading its model"), false},
        {SystemLanguageModel::Availability::deviceNotEligible,
         QStringLiteral("This computer can\u2019t run the local language model"), false},
        {SystemLanguageModel::Availability::otherReason,
         QStringLiteral("This computer can\u2019t run the local language model"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.caption.toStdString());
        // Availability is set before opening, so each editor starts in that state.
        model->currentAvailability = row.availability;
        Mode formatted = customMode();
        formatted.languageModelID = QStringLiteral("apple-intelligence");
        formatted.prompt = QStringLiteral("Be brief.");
        ModeEditorView& view = open(formatted);
        EXPECT_EQ(view.formattingRow()->titleText()->text(),
                  QStringLiteral("Format with the local language model"));
        EXPECT_EQ(view.formattingRow()->captionText()->text(), row.caption);
        EXPECT_EQ(view.unavailablePill()->isVisible(), !row.usable);
        EXPECT_EQ(ModeEditorView::opacityOf(view.formattingRow()), row.usable ? 1.0 : 0.4);
        EXPECT_TRUE(view.formattingSwitch()->isChecked());
        // Clicking turns formatting off only when the model is usable; an unusable row keeps the
        // stored ID.
        QTest::mouseClick(view.formattingSwitch(), Qt::LeftButton);
        EXPECT_EQ(view.mode().languageModelID.isEmpty(), row.usable) << "only a usable switch changes";
        // The prompt of a mode that formats stays editable either way.
        if (!row.usable) {
            EXPECT_TRUE(view.promptArea()->isVisible());
            EXPECT_TRUE(view.promptEditor()->isEnabled());
        }
        editor.reset();
        // The file agrees: the ID was cleared only where the switch worked.
        EXPECT_EQ(modeOnDisk().languageModelID.isEmpty(), row.usable);
    }

    // The row follows the model server while it is on screen.
    model->currentAvailability = SystemLanguageModel::Availability::deviceNotEligible;
    ModeEditorView& view = open(customMode());
    EXPECT_FALSE(view.formattingSwitch()->isEnabled());
    model->currentAvailability = SystemLanguageModel::Availability::available;
    // The editor picks up the new availability on its own while shown, within three seconds,
    // without being reopened.
    EXPECT_TRUE(waitFor([&] { return view.formattingSwitch()->isEnabled(); }, 3000));
}

TEST_F(ModeEditorViewTest, FormattingSwitchAndPrompt) {
    Mode plain = customMode();
    ModeEditorView& view = open(plain);
    EXPECT_FALSE(view.formattingSwitch()->isChecked());
    EXPECT_FALSE(view.promptArea()->isVisible());

    QTest::mouseClick(view.formattingSwitch(), Qt::LeftButton);
    // Turning formatting on stores the local language model's ID and shows the prompt.
    EXPECT_EQ(view.mode().languageModelID, QStringLiteral("apple-intelligence"));
    EXPECT_TRUE(view.promptArea()->isVisible());
    EXPECT_TRUE(view.resetPromptButton()->isEnabled()) << "an empty prompt can be reset";
    // Reset copies the clean-up mode's prompt; while the prompt equals it, reset is disabled and
    // dimmed.
    view.resetPromptButton()->click();
    EXPECT_EQ(view.mode().prompt, Mode::cleanUp().prompt);
    EXPECT_EQ(view.promptEditor()->toPlainText(), Mode::cleanUp().prompt);
    EXPECT_FALSE(view.resetPromptButton()->isEnabled());
    EXPECT_EQ(ModeEditorView::opacityOf(view.resetPromptButton()), 0.4);

    // Typing over the selection updates the view's copy of the mode at once, and the prompt now
    // differs from the clean-up text.
    view.promptEditor()->selectAll();
    QTest::keyClicks(view.promptEditor(), QStringLiteral("Short."));
    EXPECT_EQ(view.mode().prompt, QStringLiteral("Short."));
    EXPECT_TRUE(view.resetPromptButton()->isEnabled());

    QTest::mouseClick(view.formattingSwitch(), Qt::LeftButton);
    EXPECT_FALSE(view.promptArea()->isVisible());
    editor.reset();
    const Mode stored = modeOnDisk();
    EXPECT_EQ(stored.languageModelID, QString());
    EXPECT_EQ(stored.prompt, QStringLiteral("Short.")) << "switching off keeps the prompt";
}

TEST_F(ModeEditorViewTest, OptionalSwitchesStoreAnExplicitValueOnceTouched) {
    ModeEditorView& view = open(customMode());
    ASSERT_FALSE(modeJson().contains("removeFillerWords"));
    EXPECT_FALSE(view.fillerSwitch()->isChecked());
    // Two clicks return the switch to off, but touching it at all makes the editor store an
    // explicit false.
    QTest::mouseClick(view.fillerSwitch(), Qt::LeftButton);
    QTest::mouseClick(view.fillerSwitch(), Qt::LeftButton);
    editor.reset();
    const Json stored = modeJson();
    EXPECT_EQ(stored["removeFillerWords"], false);
    EXPECT_FALSE(stored.contains("filterProfanity")) << "an untouched switch stays absent";
}

TEST_F(ModeEditorViewTest, OnlyTheEditedFieldsChange) {
    // The fields set below have no control in the editor and hold non-default values, and all of
    // them must come back unchanged.
    Mode rich = customMode();
    rich.activationApps = {QStringLiteral("org.example.Mail")};
    rich.activationSites = {QStringLiteral("example.org")};
    rich.contextFromClipboard = true;
    rich.contextTemplate = QStringLiteral("Context: ");
    rich.diarize = true;
    rich.iconName = QStringLiteral("bolt");
    rich.promptExamples = {QStringLiteral("one")};
    rich.script = QStringLiteral("echo");
    rich.scriptEnabled = true;
    rich.type = QStringLiteral("message");
    rich.version = 3;
    rich.filterProfanity = true;
    ModeEditorView& view = open(rich);
    view.nameField()->selectAll();
    QTest::keyClicks(view.nameField(), QStringLiteral("Mail"));
    // One click turns autocapitalize from its default of on to off.
    QTest::mouseClick(view.autocapitalizeSwitch(), Qt::LeftButton);
    editor.reset();

    Mode expected = rich;
    expected.name = QStringLiteral("Mail");
    expected.autocapitalizeInsert = false;
    // The stored mode must equal the original with only the two edits.
    EXPECT_EQ(modeOnDisk(), expected);
}

TEST_F(ModeEditorViewTest, SetActiveAndDelete) {
    ModeEditorView& view = open(customMode());
    EXPECT_EQ(view.activateRow()->titleText()->text(), QStringLiteral("Ready to use it?"));
    EXPECT_EQ(view.activateRow()->captionText()->text(),
              QStringLiteral("Make this the mode Corvalen listens with."));
    EXPECT_EQ(view.activateButton()->text(), QStringLiteral("Set active"));
    const std::string before = readText(modeFile());

    // Activating sets the key in AppState and its config file and calls the save callback once so
    // the page rebuilds its list, but leaves the mode file alone.
    view.activateButton()->click();
    EXPECT_EQ(AppState::shared().activeModeKey(), QStringLiteral("mode-7"));
    EXPECT_EQ(Json::parse(readText(configHome() / "com.ostrevan.corvalen.json"))["activeModeKey"], "mode-7");
    EXPECT_EQ(saves, 1) << "the page's list is rebuilt";
    EXPECT_EQ(view.activateRow()->titleText()->text(), QStringLiteral("This is your active mode"));
    EXPECT_EQ(view.activateRow()->captionText()->text(),
              QStringLiteral("Corvalen listens with it on every dictation."));
    EXPECT_EQ(view.activateButton()->text(), QStringLiteral("Active"));
    // The button of an active mode is disabled.
    EXPECT_FALSE(view.activateButton()->isEnabled());
    EXPECT_EQ(readText(modeFile()), before) << "activating does not save the mode";

    EXPECT_EQ(view.deleteRow()->titleText()->text(), QStringLiteral("Delete this mode"));
    EXPECT_TRUE(view.deleteButton()->isEnabled());
    // Delete only calls the delete callback; the file stays until the page removes it.
    view.deleteButton()->click();
    EXPECT_EQ(deletes, 1);
    EXPECT_TRUE(fs::exists(modeFile())) << "the editor only asks; the page deletes";
}

} // namespace
