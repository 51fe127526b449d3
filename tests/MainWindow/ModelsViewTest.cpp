/*
 * Tests the models page against the shared ModelCatalog, a local FakeHub server, model folders
 * written under the test home, and a fake system language model handed to Formatter. The fixture
 * helpers write custom-models.json rows and Whisper folders, then look up the page's named child
 * widgets by objectName. settle() drains the event loop and deferred deletes so that rebuilt or
 * closed widgets are in place before each check. The tests cover the percentage and help text, how
 * a row looks in every install state, and the delete confirmation. They also cover the language
 * section, a real download with cancel and retry, the numbers popover and the add sheet.
 */
#include "MainWindow/ModelsView.h"
#include "Engine/Formatter.h"
#include "Engine/WhisperModelFiles.h"
#include "Harness/FakeHub.h"
#include "Harness/TestEnvironment.h"
#include "MainWindow/AddModelSheet.h"
#include "MainWindow/ModelNumbers.h"
#include "Persistence/Paths.h"
#include "Platform/FakeSystemLanguageModel.h"
#include "State/ModelCatalog.h"
#include "UI/DSButton.h"
#include "UI/DSText.h"
#include "UI/IconButton.h"
#include "UI/SignalProgress.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// The fixture's TearDown clears the Formatter's system model, because one test installs a fake
// through a static setter that would otherwise outlive it.
class ModelsViewTest : public TestEnvironment {
protected:
    void TearDown() override {
        Formatter::setSystemModel(nullptr);
        TestEnvironment::TearDown();
    }
    // The rows go into custom-models.json in the models folder, which the catalogue reads as
    // custom entries when it loads.
    static void writeCustomRows(const Json& rows) {
        writeText(Paths::modelsFolder() / "custom-models.json", rows.dump(2));
    }
    // Builds one catalogue row. The detail is "repo · variant", and that becomes the description
    // once the model is installed, e.g. "o/r · v2". A sizeMB of 0 leaves the row with no size
    // label. Non-zero speed and accuracy show meters (custom-o_one-v), while zeros show the
    // unrated marker.
    static Json hubRow(const std::string& id, const std::string& repo, const std::string& variant, int sizeMB,
                       int speed = 0, int accuracy = 0, const std::string& kind = "voice") {
        return {{"id", id},
                {"kind", kind},
                {"displayName", id},
                {"detail", repo + " · " + variant},
                {"sizeMB", sizeMB},
                {"speed", speed},
                {"accuracy", accuracy},
                {"repo", repo},
                {"variant", variant},
                {"isCustom", true}};
    }
    // Writes the three files that make up a Whisper folder. weightBytes sets the weight file's
    // size, so 1'000'000 bytes is listed as "1 MB".
    static void writeWhisperFolder(const std::filesystem::path& folder, std::size_t weightBytes = 7) {
        writeText(folder / "config.json", "{}");
        writeText(folder / "tokenizer.json", "{}");
        writeText(folder / "model.safetensors", std::string(weightBytes, 'w'));
    }
    static std::filesystem::path smallFolder() {
        // The built-in "small" model's folder, as WhisperModelFiles resolves it from the repo and
        // variant.
        return WhisperModelFiles::folder(Paths::modelsFolder(), QStringLiteral("openai/whisper"),
                                         QStringLiteral("openai_whisper-small"));
    }
    static void settle() {
        QApplication::processEvents();
        // Deferred deletes are sent explicitly between the two passes, so a widget closed with
        // deleteLater is really gone before a lookup. A closed popover then reads back as null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
    template <typename T = QWidget>
    static T* part(QWidget* row, const char* name) {
        // A null row yields null instead of crashing, so a missing row turns into a failed
        // expectation.
        return row ? row->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    // A part that is there and would be seen with the page.
    static bool shows(QWidget* row, const char* name) {
        QWidget* found = part(row, name);
        // isVisibleTo the window counts a widget hidden through any parent as not shown, even
        // though findChild still finds it.
        return found && found->isVisibleTo(row->window());
    }
    static CatalogModel model(const char* id) {
        // Searches the voice models and then the built-in speech models. An unknown id records a
        // failure and returns a default model, so the test can go on.
        std::vector<CatalogModel> rows = ModelCatalog::shared().voiceModels();
        for (const CatalogModel& speech : ModelCatalog::shared().builtinSpeechModels())
            rows.push_back(speech);
        for (const CatalogModel& each : rows)
            if (each.id == QLatin1String(id))
                return each;
        ADD_FAILURE() << "no model " << id;
        return {};
    }
    static QString description(QWidget* row) { return part<DSText>(row, "description")->text(); }
    static InstallState::Case state(const char* id) {
        return ModelCatalog::shared().installState(QString::fromLatin1(id)).kind;
    }
};

// The percentage beside a download's bar comes from whatever fraction the catalogue reports.
TEST(ModelsPercent, WholePercentWithinZeroAndHundred) {
    // percentText truncates toward zero and clamps to 0–100. For example, 0.999 gives 99%, not
    // 100%. Values above one, even 1e300, give 100%. Negatives, NaN and both infinities give 0%.
    const struct {
        const char* name;
        double fraction;
        const char* text;
    } rows[] = {
        {"start", 0, "0%"},
        {"truncated, never rounded up", 0.999, "99%"},
        {"half", 0.5, "50%"},
        {"done", 1, "100%"},
        {"above one stays at the whole", 1.5, "100%"},
        {"huge", 1e300, "100%"},
        {"below zero", -0.2, "0%"},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), "0%"},
        {"infinite", std::numeric_limits<double>::infinity(), "0%"},
        {"minus infinite", -std::numeric_limits<double>::infinity(), "0%"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ModelsView::percentText(row.fraction), QString::fromLatin1(row.text)) << row.name;
}

TEST(ModelsHelp, RowHelpAndCaptions) {
    CatalogModel model;
    // With no blurb the help is the WER line alone. With a blurb it is the blurb, a blank line,
    // then the WER line.
    EXPECT_EQ(ModelNumbers::rowHelp(model), ModelNumbers::werLine()) << "no blurb: the line alone";
    model.blurb = QStringLiteral("A fast model.");
    EXPECT_EQ(ModelNumbers::rowHelp(model), QStringLiteral("A fast model.\n\n") + ModelNumbers::werLine());
    EXPECT_EQ(ModelNumbers::werLine(),
              QStringLiteral("Avg WER: of every 100 words in a test recording, how many "
                             "the model types wrong. Lower is better."));
    EXPECT_EQ(ModelsView::systemModelCaption(Formatter::Availability::needsMacOS26),
              QStringLiteral("Needs Linux 26"));
}

// Every state a row can be in, as the user sees it: pills, size, actions, description, meters.
TEST_F(ModelsViewTest, RowLookFollowsTheInstallState) {
    FakeHub hub; // holds nothing: every download from it fails
    ASSERT_TRUE(hub.isRunning());
    // Three custom rows: one with zero size, one with a size and ratings, and one that is
    // downloaded below so that it fails.
    writeCustomRows(
        Json::array({hubRow("custom-o_z-v", "o/z", "v", 0), hubRow("custom-o_one-v", "o/one", "v", 1, 3, 4),
                     hubRow("custom-o_f-v", "o/f", "v", 2)}));
    writeWhisperFolder(smallFolder());
    const std::filesystem::path mine = home() / "models" / "mine";
    // An adopted folder of 1'000'000 bytes, which the table expects as "1 MB" with a delete
    // action.
    writeWhisperFolder(mine, 1'000'000);
    ModelCatalog& catalog = ModelCatalog::shared();
    // A false result here means the folder was adopted; the custom-mine row in the table depends
    // on it.
    ASSERT_FALSE(catalog.addCustomLocal(mine, QStringLiteral("Mine"), ModelKind::voice));

    ModelsView page;
    page.resize(900, 700);
    page.show();
    // The hub holds no files, so both the built-in and the custom download end in the failed
    // state.
    for (const char* failing : {"large-v3-turbo", "custom-o_f-v"})
        catalog.download(model(failing));
    // Waits up to 20'000 ms for both rows to report failure before the page is inspected.
    ASSERT_TRUE(waitFor(
        [] {
            return state("large-v3-turbo") == InstallState::Case::failed &&
                   state("custom-o_f-v") == InstallState::Case::failed;
        },
        20'000));
    settle();

    // The expected look for each row: custom pill, installed pill, size text, which action buttons
    // show, which rating widget shows, and whether the description carries an error. A failed
    // custom row offers both retry and delete. A failed built-in row offers only retry.
    const struct {
        const char* id;
        bool custom;
        bool installed;
        const char* size; // nullptr: no label
        QStringList actions;
        const char* rating; // "meters", "unrated" or nullptr
        bool failed;
    } rows[] = {
        {"custom-o_z-v", true, false, nullptr, {QStringLiteral("download")}, "unrated", false},
        {"custom-o_one-v", true, false, "1 MB", {QStringLiteral("download")}, "meters", false},
        {"custom-mine", true, true, "1 MB", {QStringLiteral("delete")}, "unrated", false},
        {"small", false, true, "970 MB", {QStringLiteral("delete")}, "meters", false},
        {"kokoro", false, false, "328 MB", {QStringLiteral("download")}, nullptr, false},
        {"large-v3-turbo", false, false, "1600 MB", {QStringLiteral("retry")}, "meters", true},
        {"custom-o_f-v",
         true,
         false,
         "2 MB",
         {QStringLiteral("retry"), QStringLiteral("delete")},
         "unrated",
         true},
    };
    const QStringList everyAction = {QStringLiteral("download"), QStringLiteral("cancel"),
                                     QStringLiteral("retry"), QStringLiteral("delete")};
    // Every action name is checked on every row, so a button that shows when it should not also
    // fails.
    for (const auto& row : rows) {
        QWidget* shown = page.row(QString::fromLatin1(row.id));
        ASSERT_TRUE(shown) << row.id;
        const InstallState now = catalog.installState(QString::fromLatin1(row.id));
        EXPECT_EQ(shows(shown, "customPill"), row.custom) << row.id;
        EXPECT_EQ(shows(shown, "installedPill"), row.installed) << row.id;
        auto* size = part<DSText>(shown, "size");
        // A missing size label and a null expected size both compare as an empty QString.
        EXPECT_EQ(size ? size->text() : QString(), row.size ? QString::fromLatin1(row.size) : QString())
            << row.id;
        for (const QString& action : everyAction)
            EXPECT_EQ(shows(shown, action.toLatin1().constData()), row.actions.contains(action))
                << row.id << " " << action.toStdString();
        EXPECT_EQ(shows(shown, "meters"), row.rating && QLatin1String(row.rating) == QLatin1String("meters"))
            << row.id;
        EXPECT_EQ(shows(shown, "unrated"),
                  row.rating && QLatin1String(row.rating) == QLatin1String("unrated"))
            << row.id;
        auto* text = part<DSText>(shown, "description");
        // A failed row shows the catalogue's own message in the danger tint and has no tooltip.
        // Any other row uses ink3, with the row help as its tooltip.
        if (row.failed) {
            EXPECT_EQ(text->text(), now.message) << row.id;
            EXPECT_FALSE(now.message.isEmpty()) << row.id;
            EXPECT_EQ(text->color(), (DS::Tint{DS::danger, 1})) << row.id;
            EXPECT_TRUE(text->toolTip().isEmpty()) << row.id;
        } else {
            EXPECT_EQ(text->color(), (DS::Tint{DS::ink3, 1})) << row.id;
            EXPECT_EQ(text->toolTip(), ModelNumbers::rowHelp(model(row.id))) << row.id;
        }
    }
    // The tooltips differ by row: built-in meters explain the numbers, custom rows explain why
    // they are unrated, and delete reads "Delete" for built-in models and "Remove" for adopted
    // ones.
    EXPECT_EQ(part(page.row(QStringLiteral("small")), "meters")->toolTip(),
              ModelNumbers::speedAndAccuracyText());
    EXPECT_EQ(part(page.row(QStringLiteral("custom-o_z-v")), "unrated")->toolTip(),
              QStringLiteral(
                  "Imported models aren’t on the leaderboard, so there is nothing to rate them against."));
    EXPECT_EQ(part(page.row(QStringLiteral("small")), "delete")->toolTip(),
              QStringLiteral("Delete model from disk"));
    EXPECT_EQ(part(page.row(QStringLiteral("custom-mine")), "delete")->toolTip(),
              QStringLiteral("Remove this model"));
    EXPECT_EQ(description(page.row(QStringLiteral("small"))),
              QStringLiteral("Light Whisper · 99 languages · ~8% avg WER"));
    // The speech section lists kokoro alone.
    EXPECT_EQ(page.speechRowIds(), QStringList{QStringLiteral("kokoro")});

    // Showing the page again reads the disk: failures give way to what is there.
    page.hide();
    // Hiding and showing the page re-reads the disk. The failed built-in row goes back to a plain
    // download button and the ink3 tint.
    page.show();
    settle();
    EXPECT_TRUE(shows(page.row(QStringLiteral("large-v3-turbo")), "download"));
    EXPECT_EQ(part<DSText>(page.row(QStringLiteral("large-v3-turbo")), "description")->color(),
              (DS::Tint{DS::ink3, 1}));
}

// Each row is answered Cancel first and then confirmed. The Cancel pass must leave the model
// installed so that the confirm pass has something to remove.
TEST_F(ModelsViewTest, DeleteAsksFirstAndRemovesByKind) {
    writeWhisperFolder(smallFolder());
    const std::filesystem::path mine = home() / "models" / "mine";
    writeWhisperFolder(mine);
    ASSERT_FALSE(ModelCatalog::shared().addCustomLocal(mine, {}, ModelKind::voice));
    ModelsView page;
    page.show();
    settle();
    const struct {
        const char* id;
        const char* title;
        const char* confirm;
    } rows[] = {{"small", "Delete model from disk?", "Delete"},
                {"custom-mine", "Remove this model?", "Remove"}};
    for (const auto& row : rows) {
        for (const char* answer : {"Cancel", row.confirm}) {
            QWidget* shown = page.row(QString::fromLatin1(row.id));
            ASSERT_TRUE(shown) << row.id;
            part<QAbstractButton>(shown, "delete")->click();
            // The confirmation is a child QMessageBox of the row, named confirmDelete.
            auto* dialog = shown->findChild<QMessageBox*>(QStringLiteral("confirmDelete"));
            ASSERT_TRUE(dialog) << row.id;
            EXPECT_EQ(dialog->text(), QString::fromLatin1(row.title));
            EXPECT_TRUE(dialog->isVisible());
            QAbstractButton* chosen = nullptr;
            for (QAbstractButton* button : dialog->buttons())
                if (button->text() == QLatin1String(answer))
                    chosen = button;
            ASSERT_TRUE(chosen) << row.id << " " << answer;
            // Cancel must carry the reject role and the confirm button the destructive role.
            if (QLatin1String(answer) == QLatin1String("Cancel")) {
                EXPECT_EQ(dialog->buttonRole(chosen), QMessageBox::RejectRole);
            } else {
                EXPECT_EQ(dialog->buttonRole(chosen), QMessageBox::DestructiveRole);
            }
            chosen->click();
            settle();
            // Checked after every answer, including Remove on custom-mine: removing an adopted
            // model leaves its folder on disk.
            EXPECT_TRUE(std::filesystem::exists(mine)) << "an adopted folder is never deleted";
            if (QLatin1String(answer) == QLatin1String("Cancel")) {
                EXPECT_EQ(state(row.id), InstallState::Case::installed) << row.id;
            }
        }
    }
    // A confirmed built-in delete removes the files but keeps the row, which offers download
    // again. A removed custom model loses its row altogether.
    EXPECT_FALSE(std::filesystem::exists(smallFolder()));
    ASSERT_TRUE(page.row(QStringLiteral("small")));
    EXPECT_TRUE(shows(page.row(QStringLiteral("small")), "download"))
        << "a deleted built-in model can be downloaded";
    EXPECT_FALSE(page.voiceRowIds().contains(QStringLiteral("custom-mine")))
        << "a removed model leaves the list";
    EXPECT_FALSE(page.row(QStringLiteral("custom-mine")));
}

TEST_F(ModelsViewTest, TheLanguageSectionFollowsTheLocalModel) {
    using Reason = SystemLanguageModel::Availability;
    // Each availability reason maps to a ready or unavailable marker and a caption.
    // deviceNotEligible and otherReason share the same caption.
    const struct {
        Reason reason;
        bool ready;
        const char* caption;
    } rows[] = {
        {Reason::available, true,
         "On-device formatting for any mode · no download · nothing leaves this computer. Switch it on per "
         "mode "
         "under Modes → Formatting."},
        {Reason::switchedOff, false, "Turn on the local language model in the system settings"},
        {Reason::modelNotReady, false, "The local language model is still downloading its model"},
        {Reason::deviceNotEligible, false, "No local language model is running on this computer"},
        {Reason::otherReason, false, "No local language model is running on this computer"},
    };
    // One fake is shared by every page, so setting currentAvailability decides what the next page
    // reads.
    auto model = std::make_shared<FakeSystemLanguageModel>();
    Formatter::setSystemModel(model);
    // A fresh page is built for each reason, because availability is read when the page shows.
    for (const auto& row : rows) {
        model->currentAvailability = row.reason;
        ModelsView page;
        page.show();
        settle();
        QWidget* system = page.systemModelRow();
        ASSERT_TRUE(system) << row.caption;
        EXPECT_EQ(shows(system, "ready"), row.ready) << row.caption;
        EXPECT_EQ(shows(system, "unavailable"), !row.ready) << row.caption;
        EXPECT_EQ(part<DSText>(system, "caption")->text(), QString::fromUtf8(row.caption));
    }
    // Read again each time the page shows.
    ModelsView page;
    // The same page picks up a change of availability across a hide and show, without being
    // rebuilt.
    model->currentAvailability = Reason::available;
    page.show();
    settle();
    page.hide();
    model->currentAvailability = Reason::modelNotReady;
    page.show();
    settle();
    EXPECT_TRUE(shows(page.systemModelRow(), "unavailable"));

    // A catalogue that lists a language model shows it instead.
    writeCustomRows(Json::array({hubRow("custom-o_l-v", "o/l", "v", 5, 0, 0, "language")}));
    // The shared instances are reset so that the catalogue reads the new language row. The fake is
    // installed again before the page is built. With a listed language model the system row is
    // absent.
    TestEnvironment::resetSharedInstances();
    Formatter::setSystemModel(model);
    ModelsView listed;
    listed.show();
    settle();
    EXPECT_EQ(listed.systemModelRow(), nullptr);
    EXPECT_EQ(listed.languageRowIds(), QStringList{QStringLiteral("custom-o_l-v")});
}

// One row through a real download from the hub stand-in: the percentage rises to "Installed";
// a cancel stops it; a server error shows the sentence in the danger colour and Retry mends it.
TEST_F(ModelsViewTest, DownloadCancelAndRetryAgainstTheHub) {
    FakeHub hub;
    ASSERT_TRUE(hub.isRunning());
    // Two checkpoints of 3'000'000 and 100'000 bytes. With the throttle configured, the larger one
    // is expected to show at least two distinct percentages on its way to installed.
    hub.addWhisperCheckpoint("o/r", "v1/", 3'000'000);
    hub.addWhisperCheckpoint("o/r", "v2/", 100'000);
    hub.configure({{"throttle", 1'000'000}});
    writeCustomRows(
        Json::array({hubRow("custom-o_r-v1", "o/r", "v1", 3), hubRow("custom-o_r-v2", "o/r", "v2", 1)}));
    ModelsView page;
    page.show();
    settle();
    const QString v1 = QStringLiteral("custom-o_r-v1");
    part<QAbstractButton>(page.row(v1), "download")->click();
    QStringList percents;
    // Each poll settles events and records the percent text whenever it changes. While the percent
    // shows, the progress bar and cancel must show too. Polling stops once the installed pill
    // appears.
    ASSERT_TRUE(waitFor(
        [&] {
            settle();
            QWidget* row = page.row(v1);
            if (auto* percent = part<DSText>(row, "percent"); percent && percent->isVisibleTo(&page)) {
                if (percents.isEmpty() || percents.last() != percent->text())
                    percents.append(percent->text());
                EXPECT_TRUE(shows(row, "progress"));
                EXPECT_TRUE(shows(row, "cancel"));
            }
            return shows(row, "installedPill");
        },
        20'000));
    // Drops the trailing "%" from each reading and checks that the values never go down and end
    // above zero.
    ASSERT_GE(percents.size(), 2) << percents.join(QLatin1Char(' ')).toStdString();
    std::vector<int> values;
    for (const QString& text : percents)
        values.push_back(text.chopped(1).toInt());
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()))
        << percents.join(QLatin1Char(' ')).toStdString();
    EXPECT_GT(values.back(), 0);
    EXPECT_TRUE(shows(page.row(v1), "delete"));

    // Cancel while it runs.
    const QString v2 = QStringLiteral("custom-o_r-v2");
    part<QAbstractButton>(page.row(v2), "download")->click();
    // Cancel is clicked only after it appears, i.e. while the download runs. The state then drops
    // back to notInstalled and download returns.
    ASSERT_TRUE(waitFor([&] { return shows(page.row(v2), "cancel"); }));
    part<QAbstractButton>(page.row(v2), "cancel")->click();
    settle();
    EXPECT_EQ(state("custom-o_r-v2"), InstallState::Case::notInstalled);
    EXPECT_TRUE(shows(page.row(v2), "download"));

    // A 500, then Retry.
    hub.configure({{"fail500", {{"o/r/v2/model.safetensors", 1}}}});
    part<QAbstractButton>(page.row(v2), "download")->click();
    ASSERT_TRUE(waitFor([&] { return shows(page.row(v2), "retry"); }, 20'000));
    auto* text = part<DSText>(page.row(v2), "description");
    EXPECT_TRUE(text->text().contains(QStringLiteral("500"))) << text->text().toStdString();
    EXPECT_EQ(text->color(), (DS::Tint{DS::danger, 1}));
    part<QAbstractButton>(page.row(v2), "retry")->click();
    ASSERT_TRUE(waitFor([&] { return shows(page.row(v2), "installedPill"); }, 20'000));
    // Once installed, the description is the row's detail again instead of the error.
    EXPECT_EQ(description(page.row(v2)), QStringLiteral("o/r · v2"));
}

TEST_F(ModelsViewTest, TheNumbersPopoverAndTheAddSheet) {
    ModelsView page;
    page.resize(900, 700);
    page.show();
    settle();
    EXPECT_EQ(page.numbersButton()->accessibleName(), QStringLiteral("What the numbers mean"));
    EXPECT_TRUE(page.numbersButton()->toolTip().endsWith(QStringLiteral("Click for the full explanation.")));
    // The popover holds five texts, with the title first and the speed-and-accuracy text last, and
    // is 340 wide.
    page.numbersButton()->click();
    QWidget* popover = page.numbersPopover();
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->isVisible());
    QStringList texts;
    for (DSText* each : popover->findChildren<DSText*>())
        texts.append(each->text());
    ASSERT_EQ(texts.size(), 5);
    EXPECT_EQ(texts[0], QStringLiteral("What the numbers mean"));
    EXPECT_EQ(texts[4], ModelNumbers::speedAndAccuracyText());
    EXPECT_EQ(popover->width(), 340);
    // A second click while it is open keeps the same popover instead of opening another.
    page.numbersButton()->click();
    EXPECT_EQ(page.numbersPopover(), popover) << "one popover at a time";
    // Closing the popover deletes it once deferred deletes run, so the page then reports none.
    popover->close();
    settle();
    EXPECT_FALSE(page.numbersPopover());

    // The add sheet is window-modal, and Cancel closes it and clears the page's pointer.
    page.addModelButton()->click();
    AddModelSheet* sheet = page.addSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    sheet->cancelButton()->click();
    settle();
    EXPECT_FALSE(page.addSheet());

    // A folder added through the sheet closes it and is listed at once.
    const std::filesystem::path folder = home() / "models" / "whole";
    writeWhisperFolder(folder);
    page.addModelButton()->click();
    sheet = page.addSheet();
    ASSERT_TRUE(sheet);
    // Picks the local-folder source, accepts the folder dialog on the prepared Whisper folder and
    // adds it. The sheet closes, and custom-whole is appended last as installed.
    sheet->segment(AddModelSheet::Source::localFolder)->click();
    sheet->chooseFolderButton()->click();
    ASSERT_TRUE(sheet->folderDialog());
    sheet->folderDialog()->selectFile(QString::fromStdString(folder.string()));
    static_cast<QDialog*>(sheet->folderDialog())->accept();
    settle();
    sheet->addButton()->click();
    settle();
    EXPECT_FALSE(page.addSheet());
    EXPECT_EQ(page.voiceRowIds().last(), QStringLiteral("custom-whole"));
    EXPECT_TRUE(shows(page.row(QStringLiteral("custom-whole")), "installedPill"));
}

} // namespace
