/*
 * Tests the sheet that adds a custom model to the shared ModelCatalog, either from a hub
 * repository and model name or from a folder on disk. Each test fills the sheet through its
 * accessors, presses add and then polls with waitFor, because a hub check answers later through
 * the FakeHub while a folder check answers at once. The catalogue is one shared object, so rows
 * added by one sheet are what later sheets in the same test are refused against. SetUp serves one
 * checkpoint at "o/r", and TearDown waits until no download is still running.
 */
#include "MainWindow/AddModelSheet.h"
#include "Harness/FakeHub.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Paths.h"
#include "State/ModelCatalog.h"
#include "UI/DSButton.h"
#include "UI/DSField.h"
#include "UI/DSText.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// Fixture with a running FakeHub; every test here expects the "o/r" checkpoint from SetUp.
class AddModelSheetTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        // Each hub-form case talks to this server, so a test stops here if it did not start.
        ASSERT_TRUE(hub.isRunning());
        // The hub lists this checkpoint under "v1/", which is why the "v9" refusal below names
        // "v1" as the only folder it has.
        hub.addWhisperCheckpoint("o/r", "v1/", 2000);
    }
    // A model the sheet added downloads from the stand-in hub; it ends before the test does, so no
    // transfer is left half-way when the program exits.
    void TearDown() override {
        // Polls every install state until none reports isDownloading, with a limit of 20000; a
        // download still running counts as a failure of the test that started it.
        EXPECT_TRUE(waitFor(
            [] {
                for (const InstallState& state : ModelCatalog::shared().installStates())
                    if (state.isDownloading())
                        return false;
                return true;
            },
            20000));
        TestEnvironment::TearDown();
    }
    // Writes the three files that the incomplete-folder refusal names as required; a folder with
    // all three is what the catalogue accepts.
    static void writeWhisperFolder(const std::filesystem::path& folder) {
        writeText(folder / "config.json", "{}");
        writeText(folder / "tokenizer.json", "{}");
        writeText(folder / "model.safetensors", "weights");
    }
    // True when the catalogue's custom list holds this id. In these tests repo "o/r" with model
    // "v1" gives "custom-o_r-v1", and folder "whole" gives "custom-whole".
    static bool hasCustomRow(const char* id) {
        const std::vector<CatalogModel>& rows = ModelCatalog::shared().customModels();
        return std::any_of(rows.begin(), rows.end(),
                           [id](const CatalogModel& row) { return row.id == QLatin1String(id); });
    }
    // Only sets the text; the caller still has to press add.
    static void fillHub(AddModelSheet& sheet, const QString& repo, const QString& variant) {
        sheet.repoField()->setText(repo);
        sheet.variantField()->setText(variant);
    }
    // Picks a folder through the open chooser, as a user would confirm it.
    static void chooseThroughDialog(AddModelSheet& sheet, const std::filesystem::path& folder) {
        sheet.chooseFolderButton()->click();
        // The chooser exists only after the button is clicked, so a null dialog means the click
        // did not open one.
        QFileDialog* dialog = sheet.folderDialog();
        ASSERT_TRUE(dialog);
        // Opens the dialog on the parent folder so that selecting the full path picks the folder
        // itself.
        dialog->setDirectory(QString::fromStdString(folder.parent_path().string()));
        dialog->selectFile(QString::fromStdString(folder.string()));
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides accept(); the dialog's own runs
        // Lets the sheet handle the accepted dialog before the caller reads folder().
        QApplication::processEvents();
    }
    // Checks visibility relative to the sheet's own window, so the answer does not depend on where
    // that window is on screen.
    static bool errorShows(DSText* label) { return label->isVisibleTo(label->window()); }

    // Shared by every test; SetUp and configure() change what it serves.
    FakeHub hub;
};

// Each refusal comes back from the catalogue and shows under the form that caused it, with what
// was typed still there to correct.
TEST_F(AddModelSheetTest, RefusalsShowUnderTheirFormAndKeepTheInput) {
    ModelCatalog::shared(); // made before the rows below exist on disk
    // Holds only config.json, so it is missing two of the three required files.
    const std::filesystem::path incomplete = home() / "models" / "half";
    writeText(incomplete / "config.json", "{}");
    // Two different folders with the same last name "mine": adding the first directly makes the
    // second one a name clash.
    const std::filesystem::path first = home() / "a" / "mine";
    const std::filesystem::path second = home() / "b" / "mine";
    writeWhisperFolder(first);
    writeWhisperFolder(second);
    // addCustomLocal answers with a refusal, so false here means the first folder was accepted.
    ASSERT_FALSE(ModelCatalog::shared().addCustomLocal(first, {}, ModelKind::voice));
    {
        // Adds "o/r" "v1" through a sheet of its own, so that the "already added" row below has
        // something to clash with; the sheet is destroyed when the block ends.
        AddModelSheet existing;
        existing.show();
        fillHub(existing, QStringLiteral("o/r"), QStringLiteral("v1"));
        existing.addButton()->click();
        ASSERT_TRUE(waitFor([] { return hasCustomRow("custom-o_r-v1"); }));
    }
    const struct {
        const char* name;
        AddModelSheet::Source source;
        QString repo;
        QString variant;
        std::filesystem::path folder;
        QString message;
    } rows[] = {
        {"not owner/name",
         AddModelSheet::Source::huggingFace,
         QStringLiteral("whisper"),
         QStringLiteral("v1"),
         {},
         QStringLiteral("Repository must look like owner/name — e.g. openai/whisper.")},
        {"Parakeet",
         AddModelSheet::Source::huggingFace,
         QStringLiteral("nvidia/parakeet-tdt-0.6b-v3"),
         QStringLiteral("v1"),
         {},
         QStringLiteral("Parakeet models are built in — pick them from the catalog above.")},
        {"a path for a name",
         AddModelSheet::Source::huggingFace,
         QStringLiteral("o/r"),
         QStringLiteral("../x"),
         {},
         QStringLiteral("Model name can't contain slashes or dots at the start.")},
        {"already added",
         AddModelSheet::Source::huggingFace,
         QStringLiteral("o/r"),
         QStringLiteral("v1"),
         {},
         QStringLiteral("That model is already in your catalog.")},
        {"not in the repository",
         AddModelSheet::Source::huggingFace,
         QStringLiteral("o/r"),
         QStringLiteral("v9"),
         {},
         QStringLiteral("No model folder named “v9” in o/r — it has: v1. The repo must be laid out like "
                        "openai/whisper.")},
        {"incomplete folder",
         AddModelSheet::Source::localFolder,
         {},
         {},
         incomplete,
         QStringLiteral(
             "That folder is missing required model files — it needs config.json, tokenizer.json and "
             "model.safetensors.")},
        {"a folder of the same name",
         AddModelSheet::Source::localFolder,
         {},
         {},
         second,
         QStringLiteral("A model with this folder name is already added.")},
    };
    // A fresh sheet for each row, so no message or input carries over from the row before.
    for (const auto& row : rows) {
        AddModelSheet sheet;
        sheet.show();
        const bool hubForm = row.source == AddModelSheet::Source::huggingFace;
        if (hubForm) {
            fillHub(sheet, row.repo, row.variant);
            sheet.hfDisplayNameField()->setText(QStringLiteral("Mine"));
        } else {
            // The folder form has to be selected before its chooser button can be used.
            sheet.segment(row.source)->click();
            chooseThroughDialog(sheet, row.folder);
            sheet.localDisplayNameField()->setText(QStringLiteral("Mine"));
        }
        sheet.addButton()->click();
        DSText* shown = hubForm ? sheet.hfErrorLabel() : sheet.localErrorLabel();
        DSText* other = hubForm ? sheet.localErrorLabel() : sheet.hfErrorLabel();
        // Hub refusals arrive only after the check, so the test polls instead of reading the label
        // straight away.
        ASSERT_TRUE(waitFor([&] { return errorShows(shown); })) << row.name;
        EXPECT_EQ(shown->text(), row.message) << row.name;
        EXPECT_EQ(shown->color(), (DS::Tint{DS::danger, 1})) << row.name;
        // Only the form that was submitted shows a message.
        EXPECT_FALSE(other->isVisibleTo(&sheet)) << row.name;
        EXPECT_TRUE(sheet.isVisible()) << row.name << ": the sheet stays open";
        // Validation has ended and the button reads "Add Model" again, so the user can retry.
        EXPECT_FALSE(sheet.isValidating()) << row.name;
        EXPECT_EQ(sheet.addButton()->text(), QStringLiteral("Add Model")) << row.name;
        if (hubForm) {
            EXPECT_EQ(sheet.repoField()->text(), row.repo) << row.name;
            EXPECT_EQ(sheet.variantField()->text(), row.variant) << row.name;
            EXPECT_EQ(sheet.hfDisplayNameField()->text(), QStringLiteral("Mine")) << row.name;
        } else {
            EXPECT_EQ(sheet.folder(), row.folder) << row.name;
            EXPECT_EQ(sheet.localDisplayNameField()->text(), QStringLiteral("Mine")) << row.name;
        }
    }
}

// Switching forms hides one form's message without clearing it, and switching back shows it again.
TEST_F(AddModelSheetTest, EachFormKeepsItsOwnMessageAcrossSourceSwitches) {
    AddModelSheet sheet;
    sheet.show();
    EXPECT_EQ(sheet.repoField()->text(), QStringLiteral("openai/whisper")) << "pre-filled";
    EXPECT_EQ(sheet.source(), AddModelSheet::Source::huggingFace);
    // "whisper" has no owner part, so it fails the owner/name rule.
    fillHub(sheet, QStringLiteral("whisper"), QStringLiteral("v1"));
    sheet.addButton()->click();
    ASSERT_TRUE(waitFor([&] { return errorShows(sheet.hfErrorLabel()); }));
    sheet.segment(AddModelSheet::Source::localFolder)->click();
    EXPECT_EQ(sheet.source(), AddModelSheet::Source::localFolder);
    EXPECT_FALSE(sheet.hfErrorLabel()->isVisibleTo(&sheet));
    EXPECT_FALSE(sheet.localErrorLabel()->isVisibleTo(&sheet));
    EXPECT_TRUE(sheet.chooseFolderButton()->isVisibleTo(&sheet));
    sheet.segment(AddModelSheet::Source::huggingFace)->click();
    EXPECT_TRUE(errorShows(sheet.hfErrorLabel())) << "shown again";
    EXPECT_EQ(sheet.repoField()->text(), QStringLiteral("whisper"));
    // Typing clears nothing; only a new attempt does.
    sheet.repoField()->setText(QStringLiteral("o/r"));
    EXPECT_TRUE(errorShows(sheet.hfErrorLabel()));
}

// Add is enabled only when the repository is not blank and the model name is not empty. A name
// with trailing spaces still counts, and a disabled button is drawn at opacity 0.4.
TEST_F(AddModelSheetTest, WhenAddingIsPossible) {
    const struct {
        const char* name;
        QString repo;
        QString variant;
        bool enabled;
    } rows[] = {
        {"repository of spaces", QStringLiteral("   "), QStringLiteral("v1"), false},
        {"repository of a tab", QStringLiteral("\t"), QStringLiteral("v1"), false},
        {"empty model name", QStringLiteral("o/r"), QString(), false},
        {"model name with trailing spaces", QStringLiteral("o/r"), QStringLiteral("v1  "), true},
        {"both", QStringLiteral("o/r"), QStringLiteral("v1"), true},
    };
    for (const auto& row : rows) {
        AddModelSheet sheet;
        sheet.show();
        fillHub(sheet, row.repo, row.variant);
        EXPECT_EQ(sheet.canAdd(), row.enabled) << row.name;
        EXPECT_EQ(sheet.addButton()->isEnabled(), row.enabled) << row.name;
        EXPECT_EQ(sheet.addButtonOpacity(), row.enabled ? 1.0 : 0.4) << row.name;
    }
    // The model name as typed reaches the catalogue, which trims it.
    AddModelSheet sheet;
    sheet.show();
    // "v1  " gives the same id as "v1", which shows the catalogue trims the name.
    fillHub(sheet, QStringLiteral("o/r"), QStringLiteral("v1  "));
    sheet.addButton()->click();
    ASSERT_TRUE(waitFor([] { return hasCustomRow("custom-o_r-v1"); }));

    AddModelSheet local;
    local.show();
    local.segment(AddModelSheet::Source::localFolder)->click();
    // The folder form cannot add until a folder has been chosen, and until then the path row stays
    // hidden.
    EXPECT_FALSE(local.canAdd()) << "no folder yet";
    EXPECT_EQ(local.addButtonOpacity(), 0.4);
    EXPECT_EQ(local.localDisplayNameField()->placeholderText(), QStringLiteral("My Model"));
    EXPECT_FALSE(local.folderPath()->isVisibleTo(&local));
}

// The add button says "Checking…" and takes no second click while the hub is asked; a pass closes
// the sheet and the model downloads.
TEST_F(AddModelSheetTest, CheckingThenAddedAndDownloading) {
    // Delays the hub's listing answer, so the sheet can be seen in its checking state.
    hub.configure({{"listingDelay", 1}});
    auto* sheet = new AddModelSheet;
    // The sheet deletes itself on close; the QPointer turns null at that point, and the waitFor
    // below checks it before touching the sheet.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AddModelSheet> alive(sheet);
    sheet->show();
    fillHub(*sheet, QStringLiteral("o/r"), QStringLiteral("v1"));
    sheet->addButton()->click();
    EXPECT_TRUE(sheet->isValidating());
    EXPECT_EQ(sheet->addButton()->text(), QStringLiteral("Checking…"));
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    EXPECT_EQ(sheet->addButtonOpacity(), 0.4);
    // A real mouse click on the disabled button must start no second check.
    QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
    QTest::qWait(200);
    EXPECT_TRUE(sheet->isValidating());
    // Still within the first listing's delay: a second check would have been asked by now.
    int listings = 0;
    // Listing requests are the ones whose path contains "/tree/main"; exactly one means the second
    // click sent nothing.
    for (const Json& request : hub.requests())
        listings += request["path"].get<std::string>().find("/tree/main") != std::string::npos;
    EXPECT_EQ(listings, 1) << "the second click asked nothing";
    ASSERT_TRUE(waitFor([&] { return !alive || !sheet->isVisible(); }, 10'000)) << "a pass closes the sheet";
    ASSERT_TRUE(hasCustomRow("custom-o_r-v1"));
    // The check passed and the download ran through to an installed state.
    EXPECT_TRUE(waitFor([] {
        return ModelCatalog::shared().installState(QStringLiteral("custom-o_r-v1")).kind ==
               InstallState::Case::installed;
    }));
}

// Closing the sheet while the hub is asked does not stop the check: the model is still added and
// downloaded, and the late answer touches no sheet.
TEST_F(AddModelSheetTest, ClosedMidCheckStillAddsTheModel) {
    hub.configure({{"listingDelay", 1}});
    auto* sheet = new AddModelSheet;
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AddModelSheet> alive(sheet);
    sheet->show();
    fillHub(*sheet, QStringLiteral("o/r"), QStringLiteral("v1"));
    sheet->addButton()->click();
    ASSERT_TRUE(sheet->isValidating());
    // Cancel during validation closes the sheet; flushing DeferredDelete makes the self-deletion
    // happen now.
    sheet->cancelButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(alive) << "the sheet is gone";
    ASSERT_TRUE(waitFor([] { return hasCustomRow("custom-o_r-v1"); }, 10'000));
    EXPECT_TRUE(waitFor([] {
        return ModelCatalog::shared().installState(QStringLiteral("custom-o_r-v1")).kind ==
               InstallState::Case::installed;
    }));
}

// A long path is shortened in the middle for display, and the tooltip keeps the full path.
// Cancelling the chooser keeps the folder and the message, while a new choice clears the message.
TEST_F(AddModelSheetTest, ChoosingAFolderAndCancellingTheChooser) {
    // Longer than the row beside the button.
    const std::filesystem::path incomplete =
        home() / "speech-models-downloaded-by-hand" / "whisper-checkpoints-in-safetensors-form" / "half";
    writeText(incomplete / "config.json", "{}");
    AddModelSheet sheet;
    sheet.show();
    sheet.segment(AddModelSheet::Source::localFolder)->click();
    chooseThroughDialog(sheet, incomplete);
    ASSERT_EQ(sheet.folder(), incomplete);
    EXPECT_TRUE(sheet.canAdd());
    // The name placeholder follows the chosen folder's last part.
    EXPECT_EQ(sheet.localDisplayNameField()->placeholderText(), QStringLiteral("half"));
    EXPECT_TRUE(sheet.folderPath()->isVisibleTo(&sheet));
    const QString fullPath = QString::fromStdString(incomplete.string());
    const QString shown = sheet.shownFolderPath();
    // Too long for the row: shortened in the middle, both ends kept.
    ASSERT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    // Section 0 is the text before the ellipsis and section 1 the text after it, so together these
    // checks show both ends are true parts of the full path.
    EXPECT_TRUE(fullPath.startsWith(shown.section(QChar(0x2026), 0, 0))) << shown.toStdString();
    EXPECT_TRUE(fullPath.endsWith(shown.section(QChar(0x2026), 1))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("/half"))) << "the folder's own name stays readable";
    EXPECT_EQ(sheet.folderPath()->toolTip(), fullPath);
    sheet.addButton()->click();
    // The folder refusal shows with no wait, so the folder check is synchronous here.
    ASSERT_TRUE(errorShows(sheet.localErrorLabel()));

    // Cancelling the chooser changes nothing.
    sheet.chooseFolderButton()->click();
    QFileDialog* dialog = sheet.folderDialog();
    ASSERT_TRUE(dialog);
    // The chooser is set to pick folders only.
    EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    dialog->reject();
    QApplication::processEvents();
    EXPECT_EQ(sheet.folder(), incomplete);
    EXPECT_TRUE(errorShows(sheet.localErrorLabel()));

    // A new choice clears the message; a complete folder is added and the sheet closes.
    const std::filesystem::path complete = home() / "models" / "whole";
    writeWhisperFolder(complete);
    chooseThroughDialog(sheet, complete);
    EXPECT_FALSE(sheet.localErrorLabel()->isVisibleTo(&sheet));
    sheet.localDisplayNameField()->setText(QStringLiteral("My Whole"));
    sheet.addButton()->click();
    // A folder that passes closes the sheet at once with an Accepted result, unlike the hub form.
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    ASSERT_TRUE(hasCustomRow("custom-whole"));
    // The custom model is listed among the voice models, under the display name that was typed.
    for (const CatalogModel& row : ModelCatalog::shared().voiceModels())
        if (row.id == QLatin1String("custom-whole")) {
            EXPECT_EQ(row.displayName, QStringLiteral("My Whole"));
        }
    EXPECT_TRUE(std::filesystem::exists(complete)) << "used where it is";
}

} // namespace
