/*
 * Drives the settings page with GoogleTest and Qt's test tools. Each fixture test opens a
 * SettingsView, or the one inside MainWindow, and operates its toggles, sliders, pickers, combo
 * boxes and buttons by section and row title. It then checks what lands in Preferences, on disk,
 * in the fakes and on the page. The SettingsViewTest fixture installs fake input trust,
 * microphone, system sounds and workspace before any page exists, and removes them after the page
 * and main window are gone. Rows are reached only through the page's control, row and valueLabel
 * lookups, so the section and title strings here must match the page's text exactly. Free helpers
 * cover the agent hook file, synthesized key events and the main window's settings page.
 */
#include "MainWindow/SettingsView.h"

#include "Agent/AgentBridge.h"
#include "Agent/HookInstaller.h"
#include "Engine/HotkeyConflicts.h"
#include "Engine/HotkeyRecorder.h"
#include "Engine/KeyboardReadingSwitch.h"
#include "Harness/PulseTestServer.h"
#include "Harness/TestEnvironment.h"
#include "MainWindow/MainRootView.h"
#include "MainWindow/MainWindow.h"
#include "MainWindow/MainWindowView.h"
#include "Persistence/Paths.h"
#include "Persistence/RecordingMeta.h"
#include "Platform/EvdevKeyMonitor.h"
#include "Platform/FakeKeyboard.h"
#include "Platform/FakeMicrophoneAccess.h"
#include "Platform/FakeSystemSounds.h"
#include "Platform/FakeWindowSystem.h"
#include "Platform/FakeWorkspace.h"
#include "Platform/KeysNotice.h"
#include "Platform/LoginItem.h"
#include "Platform/SystemInfo.h"
#include "State/AppState.h"
#include "State/HistoryStore.h"
#include "Support/Async.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SoundPlayer.h"
#include "Support/SoundSet.h"
#include "UI/DSButton.h"
#include "UI/DSRow.h"
#include "UI/DSText.h"
#include "UI/SegmentedPicker.h"
#include "UI/ShortcutRecorder.h"
#include "UI/StatusPill.h"
#include "UI/TechToggle.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <fstream>
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Section titles exactly as the page shows them; control(), row() and valueLabel() match on these
// strings, so a renamed section breaks every lookup under it.
const QString hotkeys = QStringLiteral("Hotkeys");
const QString indicator = QStringLiteral("Recording indicator");
const QString claude = QStringLiteral("Claude Code");
const QString dictating = QStringLiteral("While dictating");
const QString readAloud = QStringLiteral("Read aloud");
const QString privacy = QStringLiteral("Privacy");
const QString history = QStringLiteral("History");
const QString general = QStringLiteral("General");
const QString permissions = QStringLiteral("Permissions");

// The 24 keys the page declares.
const char* const pageKeys[] = {
    "hudStyle",           "holdOptionToTalk",      "recordingViewEnabled", "hudAlwaysVisible",
    "autoCheckUpdates",   "inputDeviceUID",        "enableSoundEffects",   "soundSet",
    "soundEffectsVolume", "showApplicationInDock", "duckOtherAudio",       "duckLevel",
    "holdOptionArmDelay", "speechGateLevel",       "historyRetentionDays", "appearance",
    "incognitoMode",      "computeUnits",          "readAloudSpeed",       "agentPanelPlacement",
    "agentShowPlans",     "agentShowQuestions",    "agentShowPermissions", "agentShowFinished",
};

// Preference key names are plain ASCII, so a Latin-1 conversion yields the same QString the page
// reads and writes under.
QString key(const char* name) {
    return QString::fromLatin1(name);
}

// An empty optional means the key is absent from the standard domain, so comparing it with any
// Json value fails.
std::optional<Json> stored(const char* name) {
    return Preferences::standard().value(key(name));
}

// Each test gets TestEnvironment's fresh home and preferences domain, plus fakes that are wired in
// before a page exists and unwired after it is gone.
class SettingsViewTest : public TestEnvironment {
protected:
    // Facilities must be set before open() builds the page. The third slot stays null here; only
    // the keyboard-switch test adds a fourth.
    void SetUp() override {
        TestEnvironment::SetUp();
        SettingsView::setFacilities({&trust, &microphone, nullptr});
        SoundPlayer::setSystemSounds(&sounds);
        Workspace::setShared(&workspace);
        // The helper path points into the test home, and the next line writes a tiny shell script
        // there, so installing the agent hook has a real file to name.
        HookInstaller::overrideHelperPath(QString::fromStdString((home() / "corvalen-agent-hook").string()));
        writeText(home() / "corvalen-agent-hook", "#!/bin/sh\n");
        // The machine's own autostart entries must not answer for the test's.
        setenv("XDG_CONFIG_DIRS", (home() / "no-system-xdg").c_str(), 1);
        // The default is granted; tests that need another status set it after SetUp, and the
        // undetermined-microphone test relies on notDetermined to see a request.
        microphone.setStatus(MicrophoneAccess::Status::granted);
        // The page is reached through the shell, which shows once the first-run flow is done.
        Preferences::standard().set(QLatin1String(PreferenceKeys::hasCompletedOnboardingKey), true);
    }
    // The page and main window go first, so nothing still refers to the fakes. Pending pool work
    // then finishes, and only then are the shared hooks cleared.
    void TearDown() override {
        page.reset();
        MainWindow::destroy();
        // A microphone request may still run on the pool against this fixture's double.
        Async::utilityPool().waitForDone();
        // A test that connected the agent leaves the bridge listening. Stopping it keeps the next
        // test's isListening checks independent.
        AgentBridge::shared().stop();
        HookInstaller::overrideHelperPath(std::nullopt);
        SoundPlayer::setSystemSounds(nullptr);
        Workspace::setShared(nullptr);
        // Empty facilities, so a later page cannot reach this fixture's destroyed fakes.
        SettingsView::setFacilities({});
        unsetenv("XDG_CONFIG_DIRS");
        TestEnvironment::TearDown();
    }

    // make_unique builds the new page before the assignment destroys any earlier one, so calling
    // open() twice in a test briefly has two pages alive. The fixed size and show() give the
    // layout real geometry, which the caption-wrap test measures.
    SettingsView& open() {
        page = std::make_unique<SettingsView>();
        page->resize(760, 900);
        page->show();
        return *page;
    }
    // EXPECT rather than ASSERT, so a missing section and title are reported by name and the test
    // goes on; the caller then receives nullptr.
    template <class T>
    T* control(const QString& section, const QString& title) {
        T* found = page->control<T>(section, title);
        EXPECT_NE(found, nullptr) << section.toStdString() << " / " << title.toStdString();
        return found;
    }
    // The slider sits inside the row's control widget, so the row is fetched as a plain QWidget
    // and searched for its first QSlider child.
    QSlider* slider(const QString& section, const QString& title) {
        return control<QWidget>(section, title)->findChild<QSlider*>();
    }
    // Hidden buttons are left out, so the list holds only what the user can press in the current
    // state, in findChildren order.
    QStringList buttonsOf(const QString& section, const QString& title) {
        QStringList texts;
        for (DSButton* button : page->control(section, title)->findChildren<DSButton*>())
            if (!button->isHidden())
                texts << button->text();
        return texts;
    }
    // Returns the first visible DSButton with exactly this text. A miss records a non-fatal
    // failure and returns nullptr.
    DSButton* buttonNamed(const QString& section, const QString& title, const QString& text) {
        for (DSButton* button : page->control(section, title)->findChildren<DSButton*>())
            if (button->text() == text && !button->isHidden())
                return button;
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }
    // Reads the row's caption text, the line that several tests expect to change with state.
    QString caption(const QString& section, const QString& title) {
        return page->row(section, title)->captionText()->text();
    }
    fs::path claudeSettings() const { return home() / ".claude" / "settings.json"; }
    // A take saved `ageDays` ago.
    static void addTake(int ageDays) {
        // 86400 seconds per day; for ageDays 8 the timestamp is now minus 691200 seconds.
        const qint64 when = QDateTime::currentSecsSinceEpoch() - qint64(ageDays) * 86400;
        // The folder is named by that Unix time in seconds, so takes of different ages get
        // distinct folders.
        const fs::path folder = Paths::recordingsFolder() / std::to_string(when);
        fs::create_directories(folder);
        RecordingMeta meta;
        meta.result = QStringLiteral("take");
        meta.rawResult = meta.result;
        meta.duration = 1000;
        // datetime records the current time, not the age; the age is carried only by the folder
        // name.
        meta.datetime = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
        // Only meta.json is written for a take.
        std::ofstream(folder / "meta.json") << meta.toJson().dump();
    }

    // These fakes are owned by the fixture, and SetUp hands their addresses to the page and shared
    // services, so TearDown clears those references before the fixture is destroyed.
    FakeInputTrust trust;
    FakeMicrophoneAccess microphone;
    FakeSystemSounds sounds;
    FakeWorkspace workspace;
    // Not handed over in SetUp; the taskbar test reads its skipTaskbar record.
    FakeWindowSystem windowSystem;
    // Owns the page built by open(); TearDown resets it before MainWindow::destroy.
    std::unique_ptr<SettingsView> page;
};

// With an empty domain, every switch default and value label is checked. Then it proves that
// showing the page wrote none of the keys in pageKeys.
TEST_F(SettingsViewTest, AFreshDomainShowsEveryDefaultAndWritesNothing) {
    open();
    struct Switch {
        QString section;
        const char* title;
        bool on;
    };
    const Switch switches[] = {
        {hotkeys, "Hold Alt to talk", true},
        {indicator, "Show while dictating", true},
        {indicator, "Keep visible when idle", false},
        {claude, "Questions", true},
        {claude, "Plans to approve", true},
        {claude, "Permission requests", true},
        {claude, "When Claude finishes", true},
        {dictating, "Duck other audio", true},
        {privacy, "Incognito", false},
        {general, "Sound effects", true},
        {general, "Launch at login", false},
        {general, "Show icon in taskbar", false},
        {general, "Check for updates automatically", true},
    };
    // The row title is streamed on failure, so the failing switch is named.
    for (const Switch& row : switches)
        EXPECT_EQ(control<TechToggle>(row.section, QString::fromUtf8(row.title))->isChecked(), row.on)
            << row.title;

    // The labels agree with the formatter table below: percentLabel(0.25) gives 25% and
    // millisecondsLabel(0.15) gives 150 ms.
    EXPECT_EQ(page->valueLabel(dictating, QStringLiteral("Ducked volume")), QStringLiteral("25%"));
    EXPECT_EQ(page->valueLabel(dictating, QStringLiteral("Hold-Alt delay")), QStringLiteral("150 ms"));
    EXPECT_EQ(page->valueLabel(dictating, QStringLiteral("Silence threshold")), QStringLiteral("0.020"));
    EXPECT_EQ(page->valueLabel(readAloud, QStringLiteral("Reading speed")), QStringLiteral("1.0×"));
    // Volume is checked as the raw slider position, since that row shows no value label.
    EXPECT_EQ(slider(general, QStringLiteral("Volume"))->value(), 600);
    EXPECT_EQ(control<SegmentedPicker>(indicator, QStringLiteral("Style"))->value(), QStringLiteral("pill"));
    EXPECT_EQ(control<SegmentedPicker>(general, QStringLiteral("Appearance"))->value(),
              QStringLiteral("system"));
    EXPECT_EQ(control<SegmentedPicker>(claude, QStringLiteral("Card position"))->value(),
              QStringLiteral("corner"));
    EXPECT_EQ(control<QComboBox>(dictating, QStringLiteral("Microphone"))->currentText(),
              QStringLiteral("Auto-detect"));
    EXPECT_EQ(control<QComboBox>(history, QStringLiteral("Keep dictations"))->currentText(),
              QStringLiteral("Forever"));
    EXPECT_EQ(control<QComboBox>(general, QStringLiteral("Sound set"))->currentData().toString(),
              QStringLiteral("classic"));
    EXPECT_EQ(control<QComboBox>(general, QStringLiteral("Speech model compute"))->currentData().toString(),
              QStringLiteral("auto"));
    // With defaults neither dependent row is dimmed; the hand-edited test shows both dimmed once
    // their controlling values change.
    EXPECT_FALSE(page->isRowDimmed(indicator, QStringLiteral("Keep visible when idle")));
    EXPECT_FALSE(page->isRowDimmed(claude, QStringLiteral("Corner card position")));

    // contains() rather than stored(): any write at all fails, even one of the default value.
    for (const char* name : pageKeys)
        EXPECT_FALSE(Preferences::standard().contains(key(name)))
            << name << " was written by showing the page";
}

// qWait lets the layout settle before heights are measured. The first assertion proves the
// microphone caption needs more than two lines at its width; the second proves the row gave it at
// least that height.
TEST_F(SettingsViewTest, LongCaptionsWrapIntoTallerRows) {
    open();
    QTest::qWait(50);
    DSText* caption = page->row(dictating, QStringLiteral("Microphone"))->captionText();
    ASSERT_GT(caption->heightForWidth(caption->width()), QFontMetrics(caption->font()).height() * 2);
    EXPECT_GE(caption->height(), caption->heightForWidth(caption->width())) << "the caption is cut";
}

// Values a user might type into the file by hand: a duck level beyond the default, an unknown
// sound set, a negative day count, an unknown style and a placement the picker lacks.
TEST_F(SettingsViewTest, HandEditedValuesShowAsStoredAndStay) {
    Preferences& defaults = Preferences::standard();
    defaults.set(key(PreferenceKeys::duckLevelKey), 0.85);
    defaults.set(key(PreferenceKeys::holdOptionArmDelayKey), 3.0);
    defaults.set(key(PreferenceKeys::soundSetKey), "bubble");
    defaults.set(key(PreferenceKeys::historyRetentionDaysKey), -5);
    defaults.set(key(PreferenceKeys::hudStyleKey), "wobble");
    defaults.set(key(PreferenceKeys::agentPanelPlacementKey), "left");
    defaults.set(key(PreferenceKeys::recordingViewEnabledKey), false);
    defaults.set(key(PreferenceKeys::enableSoundEffectsKey), false);
    // A snapshot of the whole file before the page opens; the final check compares the file with
    // it.
    const Json before = Json::parse(readText(defaults.file()));

    open();
    // The labels show the stored numbers unclamped: 0.85 becomes 85%, and 3.0 s through
    // millisecondsLabel becomes 3000 ms.
    EXPECT_EQ(page->valueLabel(dictating, QStringLiteral("Ducked volume")), QStringLiteral("85%"));
    EXPECT_EQ(page->valueLabel(dictating, QStringLiteral("Hold-Alt delay")), QStringLiteral("3000 ms"));
    // Index -1 means nothing is selected: an unknown stored value is not replaced in the UI by a
    // default.
    EXPECT_EQ(control<QComboBox>(general, QStringLiteral("Sound set"))->currentIndex(), -1);
    EXPECT_EQ(control<QComboBox>(history, QStringLiteral("Keep dictations"))->currentIndex(), -1);
    EXPECT_EQ(control<SegmentedPicker>(indicator, QStringLiteral("Style"))->selectedIndex(), -1);
    EXPECT_EQ(control<SegmentedPicker>(claude, QStringLiteral("Card position"))->selectedIndex(), -1);
    // Dimming follows the stored values. recordingViewEnabled false dims the idle row, a placement
    // other than corner dims the corner reset, and sound effects off dims the set and volume but
    // not the switch itself.
    EXPECT_TRUE(page->isRowDimmed(indicator, QStringLiteral("Keep visible when idle")));
    EXPECT_TRUE(page->isRowDimmed(claude, QStringLiteral("Corner card position")));
    EXPECT_TRUE(page->isRowDimmed(general, QStringLiteral("Sound set")));
    EXPECT_TRUE(page->isRowDimmed(general, QStringLiteral("Volume")));
    EXPECT_FALSE(page->isRowDimmed(general, QStringLiteral("Sound effects")));
    // The wait gives any deferred write time to reach the file before the comparison.
    QTest::qWait(50);
    EXPECT_EQ(Json::parse(readText(defaults.file())), before);
}

// Static formatters checked on raw doubles, with no page. Per the table, 0.579 → 57% and −0.009 →
// 0% truncate toward zero, ±0.0025 s → ±3 ms rounds half away from zero, 1e13 s → 1e16 ms, and
// 1.35 → 1.4× keeps one decimal.
TEST(SettingsLabels, ValuesFromAHandEditableFileFormatWithoutIntegerOverflow) {
    struct Row {
        QString (*format)(double);
        double value;
        const char* shown;
    };
    const Row rows[] = {
        {&SettingsView::percentLabel, 0.25, "25%"},
        {&SettingsView::percentLabel, 0.579, "57%"},
        {&SettingsView::percentLabel, -0.009, "0%"},
        // Beyond every 32-bit integer: an integer conversion would be undefined.
        {&SettingsView::percentLabel, 3e9, "300000000000%"},
        {&SettingsView::millisecondsLabel, 0.15, "150 ms"},
        {&SettingsView::millisecondsLabel, 0.25, "250 ms"},
        {&SettingsView::millisecondsLabel, 0.0025, "3 ms"},
        {&SettingsView::millisecondsLabel, -0.0025, "-3 ms"},
        {&SettingsView::millisecondsLabel, 1e13, "10000000000000000 ms"},
        {&SettingsView::thresholdLabel, 0.02, "0.020"},
        {&SettingsView::thresholdLabel, 0.1, "0.100"},
        {&SettingsView::speedLabel, 1.0, "1.0×"},
        {&SettingsView::speedLabel, 1.35, "1.4×"},
    };
    // The value is streamed on failure to identify the row.
    for (const Row& row : rows)
        EXPECT_EQ(row.format(row.value), QString::fromUtf8(row.shown)) << row.value;
}

// computeCaption reads the computeUnits key and the system major version on each call, so no page
// is needed. On 26, an absent value, "auto" and an unknown id all read as automatic. Version 27
// changes only the automatic sentence, and forced values are checked by their opening words.
TEST_F(SettingsViewTest, TheComputeCaptionFollowsTheSettingAndTheSystemVersion) {
    struct Row {
        std::optional<const char*> stored; // none: absent
        int version;
        const char* start;
    };
    const Row rows[] = {
        {std::nullopt, 26, "Automatic — using the CPU"},
        {"auto", 26, "Automatic — using the CPU"},
        {"something else", 26, "Automatic — using the CPU"},
        {"auto", 27, "Automatic — neural accelerator off on Linux 27, where preparing models on it crashes."},
        {"neuralEngine", 26,
         "Forced onto the neural accelerator. Fastest, but it crashes model loading on Linux 27."},
        {"cpuAndGPU", 27,
         "Forced onto CPU/GPU. Slower, and the safe path on every Linux. Applies from the next dictation."},
    };
    for (const Row& row : rows) {
        // Overrides the version SystemInfo reports; it is reset to nullopt after the loop so later
        // tests see the real one.
        SystemInfo::setOperatingSystemMajorVersionForTesting(row.version);
        if (row.stored)
            Preferences::standard().set(key(PreferenceKeys::computeUnitsKey), *row.stored);
        else
            Preferences::standard().remove(key(PreferenceKeys::computeUnitsKey));
        // Only the start is compared, so the sentences may carry more after it.
        EXPECT_TRUE(SettingsView::computeCaption().startsWith(QString::fromUtf8(row.start)))
            << (row.stored ? *row.stored : "absent") << " on " << row.version << ": "
            << SettingsView::computeCaption().toStdString();
    }
    SystemInfo::setOperatingSystemMajorVersionForTesting(std::nullopt);
}

// Per the table, absent, zero, negative and non-numeric values fall back to 45. Fractions are cut
// to whole seconds (12.9 → 12, 7.8 → 7), and 1e300 is held at 110.
TEST_F(SettingsViewTest, TheYieldCaptionShowsTheBridgesWholeSeconds) {
    const struct {
        std::optional<Json> stored; // none: absent
        const char* seconds;
    } rows[] = {
        {std::nullopt, "45"}, {Json(0), "45"},  {Json(-10), "45"},    {Json(12.9), "12"},
        {Json(90), "90"},     {Json(7.8), "7"}, {Json(1e300), "110"}, {Json("soon"), "45"},
    };
    for (const auto& row : rows) {
        if (row.stored)
            Preferences::standard().set(key(PreferenceKeys::agentYieldSecondsKey), *row.stored);
        else
            Preferences::standard().remove(key(PreferenceKeys::agentYieldSecondsKey));
        EXPECT_EQ(
            SettingsView::yieldCaption(),
            QStringLiteral("A card you ignore for ") + QString::fromUtf8(row.seconds) +
                QStringLiteral(" seconds hands the prompt back to Claude's own window, wherever it sits."))
            << (row.stored ? row.stored->dump() : "absent");
    }
    // An open page must follow a change without reopening: the card-position caption picks up the
    // new 20 seconds.
    open();
    Preferences::standard().set(key(PreferenceKeys::agentYieldSecondsKey), 20);
    EXPECT_TRUE(caption(claude, QStringLiteral("Card position")).contains(QStringLiteral(" 20 seconds")));
}

// Each control is operated as a user would, then the stored value is read back from the domain and
// from the file itself.
TEST_F(SettingsViewTest, ControlsWriteTheirKeysWithTheTablesTypes) {
    open();
    control<TechToggle>(privacy, QStringLiteral("Incognito"))->click();
    control<TechToggle>(hotkeys, QStringLiteral("Hold Alt to talk"))->click();
    // Slider positions are steps, not units: position 5 stores 0.25 s, as the label check below
    // confirms with 250 ms.
    slider(dictating, QStringLiteral("Hold-Alt delay"))->setValue(5);
    slider(dictating, QStringLiteral("Silence threshold"))->setValue(4);
    slider(readAloud, QStringLiteral("Reading speed"))->setValue(4);
    // Position 500 stores 0.375. Together with 200 → 0.15 in ImmediateEffectsHappen, both fit
    // 0.00075 per step.
    slider(dictating, QStringLiteral("Ducked volume"))->setValue(500);
    auto* style = control<SegmentedPicker>(indicator, QStringLiteral("Style"));
    // Clicks the centre of segment 2 in each picker, which stores "notch" for style and "center"
    // for placement.
    QTest::mouseClick(style, Qt::LeftButton, {}, style->segmentRect(2).center());
    auto* placement = control<SegmentedPicker>(claude, QStringLiteral("Card position"));
    QTest::mouseClick(placement, Qt::LeftButton, {}, placement->segmentRect(2).center());
    auto* compute = control<QComboBox>(general, QStringLiteral("Speech model compute"));
    // activated is emitted directly, as a user's pick does; changing currentIndex alone would not
    // emit it. Index 2 stores "cpuAndGPU".
    compute->activated(2);

    EXPECT_EQ(stored(PreferenceKeys::incognitoModeKey), Json(true));
    EXPECT_EQ(stored(PreferenceKeys::holdOptionToTalkKey), Json(false));
    EXPECT_EQ(stored(PreferenceKeys::holdOptionArmDelayKey), Json(0.25));
    EXPECT_EQ(stored(PreferenceKeys::speechGateLevelKey), Json(0.025));
    EXPECT_EQ(stored(PreferenceKeys::readAloudSpeedKey), Json(1.2));
    // Json equality compares numbers by value, so the type is checked separately: duckLevel must
    // be written as a float.
    EXPECT_TRUE(stored(PreferenceKeys::duckLevelKey)->is_number_float());
    EXPECT_DOUBLE_EQ(stored(PreferenceKeys::duckLevelKey)->get<double>(), 0.375);
    EXPECT_EQ(stored(PreferenceKeys::hudStyleKey), Json("notch"));
    EXPECT_EQ(stored(PreferenceKeys::agentPanelPlacementKey), Json("center"));
    EXPECT_EQ(stored(PreferenceKeys::computeUnitsKey), Json("cpuAndGPU"));
    // The caption is recomputed after the write and must equal computeCaption for the new value.
    EXPECT_EQ(caption(general, QStringLiteral("Speech model compute")), SettingsView::computeCaption());
    EXPECT_TRUE(caption(general, QStringLiteral("Speech model compute"))
                    .startsWith(QStringLiteral("Forced onto CPU/GPU")));
    // Placement "center" is not corner, so the corner reset row dims.
    EXPECT_TRUE(page->isRowDimmed(claude, QStringLiteral("Corner card position")));
    EXPECT_EQ(page->valueLabel(dictating, QStringLiteral("Hold-Alt delay")), QStringLiteral("250 ms"));

    // Read back by the file, as another process or the next launch would.
    const Json file = Json::parse(readText(Preferences::standard().file()));
    // The file holds the same raw key names as pageKeys, with the written values.
    EXPECT_EQ(file.at("holdOptionArmDelay"), Json(0.25));
    EXPECT_EQ(file.at("incognitoMode"), Json(true));
}

// The whole file is replaced while the page is open, checking that the page watches the file and
// not only in-process writes.
TEST_F(SettingsViewTest, AnotherProcesssWriteShowsOnThePage) {
    open();
    Json file = Json::object();
    file["incognitoMode"] = true;
    file["duckLevel"] = 0.5;
    file["hudStyle"] = "panel";
    file["duckOtherAudio"] = false;
    // Replaced the way the other writer does it, so the watch sees a new file.
    const fs::path target = Preferences::standard().file();
    // Writing to a .tmp file and then renaming it puts a new file at the path. waitFor gives the
    // watch time to notice.
    writeText(target.string() + ".tmp", file.dump());
    fs::rename(target.string() + ".tmp", target);
    EXPECT_TRUE(
        waitFor([&] { return control<TechToggle>(privacy, QStringLiteral("Incognito"))->isChecked(); }));
    EXPECT_EQ(page->valueLabel(dictating, QStringLiteral("Ducked volume")), QStringLiteral("50%"));
    EXPECT_EQ(control<SegmentedPicker>(indicator, QStringLiteral("Style"))->value(), QStringLiteral("panel"));
    // duckOtherAudio false in the new file dims the ducked-volume row.
    EXPECT_TRUE(page->isRowDimmed(dictating, QStringLiteral("Ducked volume")));
}

// Each step checks a side effect beyond the stored key: previews, drag writes, retention,
// delete-all, position resets and revealing the data folder. Coordinates and takes aged 8 and 1
// days are prepared before the page opens.
TEST_F(SettingsViewTest, ImmediateEffectsHappen) {
    Preferences::standard().set(key(PreferenceKeys::recordingViewCoordinateXKey), 40.0);
    Preferences::standard().set(key(PreferenceKeys::recordingViewCoordinateYKey), 50.0);
    Preferences::standard().set(key(PreferenceKeys::agentPanelXKey), 40.0);
    Preferences::standard().set(key(PreferenceKeys::agentPanelYKey), 50.0);
    addTake(8);
    addTake(1);
    HistoryStore::shared().refresh();
    // waitFor lets the store pick up both takes before the page opens.
    ASSERT_TRUE(waitFor([] { return HistoryStore::shared().entries().size() == 2; }));
    open();

    // Sound set: the new set's success sound as a preview.
    auto* sets = control<QComboBox>(general, QStringLiteral("Sound set"));
    // The last combo entry matches SoundSet::all().back(), so the combo lists the sets in that
    // order.
    const int last = sets->count() - 1;
    sets->activated(last);
    const SoundSet& chosen = SoundSet::all().back();
    EXPECT_EQ(stored(PreferenceKeys::soundSetKey), Json(chosen.id.toStdString()));
    // Picking a set plays exactly one sound, the new set's success sound.
    EXPECT_EQ(sounds.names(), QStringList{chosen.success});
    // A drag writes once, when it ends.
    QSlider* duck = slider(dictating, QStringLiteral("Ducked volume"));
    // setSliderDown(true) marks a drag. Value changes update the label (200 → 15%) but write
    // nothing until release.
    duck->setSliderDown(true);
    duck->setValue(100);
    duck->setValue(200);
    EXPECT_EQ(page->valueLabel(dictating, QStringLiteral("Ducked volume")), QStringLiteral("15%"));
    EXPECT_FALSE(Preferences::standard().contains(key(PreferenceKeys::duckLevelKey)));
    duck->setSliderDown(false);
    // Release writes the last position once: 200 → 0.15.
    EXPECT_DOUBLE_EQ(stored(PreferenceKeys::duckLevelKey)->get<double>(), 0.15);
    // Volume: nothing while moving, the preview when the drag ends.
    QSlider* volume = slider(general, QStringLiteral("Volume"));
    volume->setSliderDown(true);
    volume->setValue(200);
    // Still only the set preview: moving the volume during a drag plays nothing.
    EXPECT_EQ(sounds.played.size(), 1u);
    volume->setSliderDown(false);
    ASSERT_EQ(sounds.played.size(), 2u);
    // Released at 200, the preview plays at volume 0.2, which puts the volume slider in
    // thousandths.
    EXPECT_NEAR(sounds.played.back().volume, 0.2f, 1e-6);

    // Retention: the 8-day-old take goes to the Trash at once.
    auto* retention = control<QComboBox>(history, QStringLiteral("Keep dictations"));
    // Seven days keeps the 1-day take and removes the 8-day one; the store drops to one entry
    // asynchronously.
    retention->activated(retention->findText(QStringLiteral("7 days")));
    EXPECT_EQ(stored(PreferenceKeys::historyRetentionDaysKey), Json(7));
    EXPECT_TRUE(waitFor([] { return HistoryStore::shared().entries().size() == 1; }));

    // Delete All asks, then empties the history.
    control<DSButton>(history, QStringLiteral("Delete all history"))->click();
    // The click has already returned, so the confirmation is not run modally; the page exposes it
    // so the test can press a button.
    QMessageBox* confirm = page->deleteHistoryDialog();
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), QStringLiteral("Delete all dictation history?"));
    // Only the button labelled Delete All is pressed.
    for (QAbstractButton* button : confirm->buttons())
        if (button->text() == QLatin1String("Delete All"))
            button->click();
    EXPECT_TRUE(waitFor([] { return HistoryStore::shared().entries().isEmpty(); }));

    // The two position resets remove their keys.
    control<DSButton>(indicator, QStringLiteral("Panel position"))->click();
    // Each reset removes both coordinate keys rather than writing defaults.
    EXPECT_FALSE(Preferences::standard().contains(key(PreferenceKeys::recordingViewCoordinateXKey)));
    EXPECT_FALSE(Preferences::standard().contains(key(PreferenceKeys::recordingViewCoordinateYKey)));
    control<DSButton>(claude, QStringLiteral("Corner card position"))->click();
    EXPECT_FALSE(Preferences::standard().contains(key(PreferenceKeys::agentPanelXKey)));
    EXPECT_FALSE(Preferences::standard().contains(key(PreferenceKeys::agentPanelYKey)));

    control<DSButton>(general, QStringLiteral("Data folder"))->click();
    // The workspace fake records revealed paths: exactly one reveal, of dataRoot.
    EXPECT_EQ(workspace.revealed, std::vector{Paths::dataRoot()});
}

// Uses the real MainWindow with the taskbar entry on and the window hidden. Turning the entry off
// must bring the window back on the next event-loop turn and mark it skip-taskbar.
TEST_F(SettingsViewTest, TurningTheTaskbarEntryOffBringsTheMainWindowBack) {
    Preferences::standard().set(key(PreferenceKeys::showApplicationInDockKey), true);
    MainWindow::show(SidebarSection::settings);
    // The page inside MainWindow, found by type; the window owns it, not the fixture's page
    // member.
    auto* settings = MainWindow::window()->findChild<SettingsView*>();
    ASSERT_NE(settings, nullptr);
    auto* entry = settings->control<TechToggle>(general, QStringLiteral("Show icon in taskbar"));
    ASSERT_TRUE(entry->isChecked());
    MainWindow::window()->hide();
    entry->click();
    EXPECT_EQ(stored(PreferenceKeys::showApplicationInDockKey), Json(false));
    EXPECT_FALSE(MainWindow::window()->isVisible())
        << "the window comes back on the next turn, not inside the click";
    EXPECT_TRUE(waitFor([] { return MainWindow::window()->isVisible(); }));
    EXPECT_TRUE(windowSystem.skipTaskbar.value(MainWindow::window()));
}

// With no voice downloaded, the Voice row offers only a Models button, and pressing it switches
// AppState's main section.
TEST_F(SettingsViewTest, TheReadAloudVoiceRowLeadsToModelsWhileItIsMissing) {
    open();
    EXPECT_EQ(caption(readAloud, QStringLiteral("Voice")),
              QStringLiteral("Kokoro is not downloaded yet — a 328 MB download under Models."));
    ASSERT_EQ(buttonsOf(readAloud, QStringLiteral("Voice")), QStringList{QStringLiteral("Models")});
    // findChild returns the single visible button confirmed by the previous line.
    DSButton* models = page->control(readAloud, QStringLiteral("Voice"))->findChild<DSButton*>();
    models->click();
    EXPECT_EQ(AppState::shared().mainSection(), SidebarSection::models);
}

// The hotkey rows change with the push-to-talk shortcut and with hold-Alt. A conflicting shortcut
// adds a conflict row under the recorder; a cleared one adds an unbound row whose caption and pill
// depend on hold-Alt.
TEST_F(SettingsViewTest, HotkeyRowsFollowTheShortcutsAndHoldAlt) {
    HotkeyRecorder::shared().setShortcut(ShortcutName::pushToTalk,
                                         Shortcut::fromText(QStringLiteral("Ctrl+Alt+Shift+k")));
    open();
    EXPECT_EQ(page->shownRows(hotkeys),
              (QStringList{QStringLiteral("Hold Alt to talk"), QStringLiteral("Hands-free hotkey"),
                           QStringLiteral("Read selection aloud")}));

    // A shortcut the conflict table knows: its sentence right under its recorder.
    const Shortcut known = *Shortcut::fromText(QStringLiteral("Alt+space"));
    // Guards the premise: HotkeyConflicts must know Alt+space for the rest of the checks to mean
    // anything.
    ASSERT_TRUE(HotkeyConflicts::check(known).has_value());
    HotkeyRecorder::shared().setShortcut(ShortcutName::pushToTalk, known);
    // Index 2 is directly after the hands-free recorder at index 1.
    EXPECT_EQ(page->shownRows(hotkeys).at(2), QStringLiteral("Hands-free conflict"));
    EXPECT_EQ(caption(hotkeys, QStringLiteral("Hands-free conflict")), *HotkeyConflicts::check(known));

    // Cleared: the conflict goes and the unbound row is the section's last.
    HotkeyRecorder::shared().setShortcut(ShortcutName::pushToTalk, std::nullopt);
    EXPECT_EQ(page->shownRows(hotkeys).last(), QStringLiteral("No hands-free hotkey"));
    EXPECT_FALSE(page->isRowShown(hotkeys, QStringLiteral("Hands-free conflict")));
    EXPECT_EQ(caption(hotkeys, QStringLiteral("No hands-free hotkey")),
              QStringLiteral("Cleared — hold Alt is the only way to dictate right now."));
    // The pill's object name carries its kind: warn while holding Alt still starts a dictation.
    EXPECT_NE(page->control(hotkeys, QStringLiteral("No hands-free hotkey"))
                  ->findChild<StatusPill*>(QStringLiteral("warn")),
              nullptr);

    // Hold-Alt off as well leaves no way to dictate, so the caption changes and the pill becomes
    // danger.
    control<TechToggle>(hotkeys, QStringLiteral("Hold Alt to talk"))->click();
    EXPECT_EQ(
        caption(hotkeys, QStringLiteral("No hands-free hotkey")),
        QStringLiteral("Cleared, and hold Alt is off too — there is currently no way to start a dictation."));
    EXPECT_NE(page->control(hotkeys, QStringLiteral("No hands-free hotkey"))
                  ->findChild<StatusPill*>(QStringLiteral("danger")),
              nullptr);
}

// KeysNotice's text decides whether the "Keys on this desktop" row shows. Empty text hides it, and
// the page follows changes without reopening.
TEST_F(SettingsViewTest, WhatTheDesktopStillNeedsForKeysShowsBesideTheKeyboardRowsAndFollowsIt) {
    const QString kde = QStringLiteral(
        "To dictate by holding Alt, allow keys typed with Ctrl, Alt or Meta in System Settings → Legacy X11 "
        "App Support.");
    KeysNotice::shared().setText(kde);
    open();
    EXPECT_TRUE(page->isRowShown(hotkeys, QStringLiteral("Keys on this desktop")));
    EXPECT_EQ(caption(hotkeys, QStringLiteral("Keys on this desktop")), kde);
    // The user allows it in the desktop's settings while the page is up: nothing is missing.
    KeysNotice::shared().setText(QString());
    EXPECT_FALSE(page->isRowShown(hotkeys, QStringLiteral("Keys on this desktop")));
    KeysNotice::shared().setText(kde);
    EXPECT_TRUE(page->isRowShown(hotkeys, QStringLiteral("Keys on this desktop")));
    // Cleared at the end because KeysNotice is shared across tests.
    KeysNotice::shared().setText(QString());
}

// Where the keyboards' devices are the only way to see Alt held alone (a Wayland session), the
// switch shows; turned on without the "input" group, the sentence saying what to do shows beside
// it. Root opens any file, so the refusal comes from an injected open function.
TEST_F(SettingsViewTest, TheKeyboardSwitchSaysWhatIsMissing) {
    // A temporary folder holding one empty event file, so the monitor finds a device to try.
    QTemporaryDir devices;
    writeText(fs::path(devices.path().toStdString()) / "event0", "");
    EvdevKeyMonitor::Devices refused;
    refused.folder = devices.path();
    // Every open fails with EACCES, as for a user outside the input group.
    refused.open = [](const QByteArray&) {
        errno = EACCES;
        return -1;
    };
    EvdevKeyMonitor reader(refused);
    KeyboardReadingSwitch readingSwitch(reader);
    reader.start();
    // With the reader passed as the fourth facility, the switch row sits second in the section.
    SettingsView::setFacilities({&trust, &microphone, nullptr, &reader});
    open();
    const QString switchRow = QStringLiteral("Read keyboards directly");
    const QString noticeRow = QStringLiteral("Keyboard access");
    EXPECT_EQ(page->shownRows(hotkeys).mid(0, 2),
              (QStringList{QStringLiteral("Hold Alt to talk"), switchRow}));
    EXPECT_FALSE(control<TechToggle>(hotkeys, switchRow)->isChecked());
    EXPECT_FALSE(page->isRowShown(hotkeys, noticeRow));
    EXPECT_FALSE(stored(PreferenceKeys::linuxReadKeyboardsKey).has_value());

    // Turning the switch on stores true, and because opens fail, the notice row shows the group
    // instruction.
    control<TechToggle>(hotkeys, switchRow)->click();
    EXPECT_EQ(stored(PreferenceKeys::linuxReadKeyboardsKey), Json(true));
    EXPECT_TRUE(page->isRowShown(hotkeys, noticeRow));
    EXPECT_EQ(caption(hotkeys, noticeRow),
              QStringLiteral(
                  "To dictate by holding Alt here, add yourself to the “input” group and sign in again."));

    control<TechToggle>(hotkeys, switchRow)->click();
    EXPECT_EQ(stored(PreferenceKeys::linuxReadKeyboardsKey), Json(false));
    EXPECT_FALSE(page->isRowShown(hotkeys, noticeRow));
    // Turning it off also sets the reader's access back to off.
    EXPECT_EQ(reader.access(), EvdevKeyMonitor::Access::off);
    // The page holds the reader's address, so it is released before reader and readingSwitch leave
    // scope.
    page.reset();
}

// Each row pairs a microphone status and trust with the visible buttons, the reset row and the
// pill kinds the page must show.
TEST_F(SettingsViewTest, PermissionRowsFollowTheMicrophoneAndTrust) {
    using S = MicrophoneAccess::Status;
    struct Row {
        const char* name;
        S mic;
        bool trusted;
        QStringList micButtons;
        QStringList accessButtons;
        bool resetShown;
    };
    const Row rows[] = {
        {"first run", S::notDetermined, true, {QStringLiteral("Allow…")}, {}, false},
        {"microphone denied", S::denied, true, {QStringLiteral("Open Settings")}, {}, true},
        {"granted, typing not trusted", S::granted, false, {}, {}, true},
        {"both granted", S::granted, true, {}, {}, false},
        {"undetermined and untrusted", S::notDetermined, false, {QStringLiteral("Allow…")}, {}, false},
    };
    microphone.answers = false; // the status stays as the row sets it
    for (const Row& row : rows) {
        microphone.setStatus(row.mic);
        trust.trusted = row.trusted;
        // open() replaces the page on each row, so every check sees a page built for that row's
        // state.
        open();
        EXPECT_EQ(buttonsOf(permissions, QStringLiteral("Microphone")), row.micButtons) << row.name;
        EXPECT_EQ(buttonsOf(permissions, QStringLiteral("Accessibility")), row.accessButtons) << row.name;
        // Reset shows for a denied microphone, or granted but untrusted. It stays hidden while the
        // microphone is undetermined, even if untrusted.
        EXPECT_EQ(page->isRowShown(permissions, QStringLiteral("Reset permissions")), row.resetShown)
            << row.name;
        const bool micGranted = row.mic == S::granted;
        const auto* micPill =
            page->control(permissions, QStringLiteral("Microphone"))->findChild<StatusPill*>();
        // Pills are ok only for a granted microphone or trusted input; every other state shows
        // warn.
        EXPECT_EQ(micPill->kind(), micGranted ? PillKind::ok : PillKind::warn) << row.name;
        const auto* accessPill =
            page->control(permissions, QStringLiteral("Accessibility"))->findChild<StatusPill*>();
        EXPECT_EQ(accessPill->kind(), row.trusted ? PillKind::ok : PillKind::warn) << row.name;
        // Untrusted (a session without X11): the caption says why; nothing to press.
        EXPECT_EQ(caption(permissions, QStringLiteral("Accessibility")),
                  row.trusted ? QStringLiteral("So Corvalen can type into any app.")
                              : trust.untrustedReason())
            << row.name;
    }
}

// An undetermined microphone is asked once when the page opens, and the fake denies it. Reopening
// finds a settled status, so no second request is made, and the denied row offers Open Settings.
TEST_F(SettingsViewTest, AnUndeterminedMicrophoneIsAskedOnceOffTheMainThread) {
    microphone.setStatus(MicrophoneAccess::Status::notDetermined);
    microphone.grant = false;
    open();
    EXPECT_TRUE(waitFor([&] { return microphone.status() == MicrophoneAccess::Status::denied; }));
    EXPECT_EQ(microphone.requests, 1);
    page.reset();
    open();
    // 100 ms gives a second request time to appear if one were made.
    QTest::qWait(100);
    EXPECT_EQ(microphone.requests, 1) << "a settled answer is not asked again";
    EXPECT_EQ(buttonsOf(permissions, QStringLiteral("Microphone")),
              QStringList{QStringLiteral("Open Settings")});

    // Reset shows for the denied microphone, and its confirmation is reached through repairDialog.
    control<DSButton>(permissions, QStringLiteral("Reset permissions"))->click();
    ASSERT_NE(page->repairDialog(), nullptr);
    EXPECT_EQ(page->repairDialog()->informativeText(),
              QStringLiteral("Shortcuts, key monitors and the microphone are set up again."));
}

// The autostart entry appears only after the switch is turned on, names this executable, and is
// deleted when the switch is turned off.
TEST_F(SettingsViewTest, LaunchAtLoginWritesTheEntryOnlyFromTheSwitch) {
    open();
    // configHome is the test's config home; the XDG_CONFIG_DIRS set in SetUp keeps system entries
    // out of the answer.
    const fs::path entry = configHome() / "autostart" / LoginItem::fileName;
    EXPECT_FALSE(fs::exists(entry));
    control<TechToggle>(general, QStringLiteral("Launch at login"))->click();
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_NE(readText(entry).find(QCoreApplication::applicationFilePath().toStdString()), std::string::npos);
    EXPECT_TRUE(page->launchOnLogin());
    control<TechToggle>(general, QStringLiteral("Launch at login"))->click();
    EXPECT_FALSE(fs::exists(entry));

    // A folder that cannot be made: the switch goes back to what the desktop will do.
    fs::remove_all(configHome() / "autostart");
    // A regular file where the autostart folder belongs makes creating the entry fail. The switch
    // then shows launchOnLogin, which reads false.
    writeText(configHome() / "autostart", "in the way");
    control<TechToggle>(general, QStringLiteral("Launch at login"))->click();
    EXPECT_FALSE(page->launchOnLogin());
    EXPECT_FALSE(control<TechToggle>(general, QStringLiteral("Launch at login"))->isChecked());
}

// --- Claude Code ---------------------------------------------------------------------------------

std::set<std::string> hookEvents(const fs::path& file) {
    // Collects the event names whose group arrays hold an entry with the app's marker key; hooks
    // without it are ignored. A file with no hooks yields an empty set.
    std::set<std::string> events;
    const Json settings = Json::parse(readText(file));
    if (!settings.contains("hooks"))
        return events;
    const Json& hooks = settings.at("hooks");
    for (auto it = hooks.begin(); it != hooks.end(); ++it)
        for (const Json& group : it.value())
            if (group.contains("_corvalen"))
                events.insert(it.key());
    return events;
}

// Connect writes hooks for the enabled kinds and starts the bridge. While connected, toggles add
// or drop events in the file; Disconnect removes them all and stops the bridge.
TEST_F(SettingsViewTest, ConnectRegistersTheKindsAndStartsTheBridge) {
    open();
    ASSERT_NE(page->row(claude, QStringLiteral("Not connected")), nullptr);
    EXPECT_EQ(buttonsOf(claude, QStringLiteral("Not connected")), QStringList{QStringLiteral("Connect")});
    // Stored only while not connected: no file is touched.
    control<TechToggle>(claude, QStringLiteral("When Claude finishes"))->click();
    EXPECT_FALSE(fs::exists(claudeSettings()));

    buttonNamed(claude, QStringLiteral("Not connected"), QStringLiteral("Connect"))->click();
    ASSERT_TRUE(page->claudeConnected());
    EXPECT_NE(page->row(claude, QStringLiteral("Connected")), nullptr);
    EXPECT_EQ(buttonsOf(claude, QStringLiteral("Connected")), QStringList{QStringLiteral("Disconnect")});
    EXPECT_TRUE(AgentBridge::shared().isListening());
    std::set<std::string> events = hookEvents(claudeSettings());
    EXPECT_TRUE(events.count("PreToolUse") && events.count("PermissionRequest"));
    EXPECT_FALSE(events.count("Stop")) << "the finished kind was switched off before connecting";

    // Both plans and questions off: their shared event goes; one back on brings it back.
    control<TechToggle>(claude, QStringLiteral("Questions"))->click();
    EXPECT_TRUE(hookEvents(claudeSettings()).count("PreToolUse"));
    control<TechToggle>(claude, QStringLiteral("Plans to approve"))->click();
    EXPECT_FALSE(hookEvents(claudeSettings()).count("PreToolUse"));
    control<TechToggle>(claude, QStringLiteral("Questions"))->click();
    EXPECT_TRUE(hookEvents(claudeSettings()).count("PreToolUse"));
    EXPECT_TRUE(page->claudeConnected());

    buttonNamed(claude, QStringLiteral("Connected"), QStringLiteral("Disconnect"))->click();
    EXPECT_FALSE(page->claudeConnected());
    EXPECT_FALSE(AgentBridge::shared().isListening());
    EXPECT_TRUE(hookEvents(claudeSettings()).empty());
}

// A truncated JSON file makes Connect fail. The page stays not connected and shows HookInstaller's
// malformed sentence, the file is unchanged byte for byte, and the bridge is not started.
TEST_F(SettingsViewTest, AMalformedAgentFileIsLeftAloneAndTheBridgeStaysOff) {
    writeText(claudeSettings(), "{ \"hooks\": ");
    open();
    buttonNamed(claude, QStringLiteral("Not connected"), QStringLiteral("Connect"))->click();
    EXPECT_FALSE(page->claudeConnected());
    EXPECT_NE(page->row(claude, QStringLiteral("Not connected")), nullptr);
    EXPECT_EQ(caption(claude, QStringLiteral("Not connected")),
              QString::fromStdString(HookInstaller::error(HookInstaller::Failure::malformed).sentence));
    EXPECT_EQ(readText(claudeSettings()), "{ \"hooks\": ");
    EXPECT_FALSE(AgentBridge::shared().isListening());
}

// Cutting the connected file in half breaks its JSON. Disconnect then fails and sets claudeError,
// the bridge keeps listening, and the page's connected state agrees with
// HookInstaller::isConnected.
TEST_F(SettingsViewTest, AFailedDisconnectKeepsTheBridge) {
    open();
    buttonNamed(claude, QStringLiteral("Not connected"), QStringLiteral("Connect"))->click();
    ASSERT_TRUE(AgentBridge::shared().isListening());
    const std::string connected = readText(claudeSettings());
    // Made malformed behind our back: the hook may still be in the agent's hands.
    writeText(claudeSettings(), connected.substr(0, connected.size() / 2));
    buttonNamed(claude, QStringLiteral("Connected"), QStringLiteral("Disconnect"))->click();
    EXPECT_TRUE(page->claudeError().has_value());
    EXPECT_TRUE(AgentBridge::shared().isListening());
    EXPECT_EQ(page->claudeConnected(), HookInstaller::isConnected());
    // Whichever row the state picked carries the error as its caption.
    EXPECT_EQ(caption(claude, page->claudeConnected() ? QStringLiteral("Connected")
                                                      : QStringLiteral("Not connected")),
              *page->claudeError());
}

// --- the shortcut recorder -----------------------------------------------------------------------

QKeyEvent keyEvent(int qtKey, Qt::KeyboardModifiers modifiers, std::uint32_t keysym,
                   const QString& text = {}) {
    // The keysym goes in the native virtual key slot; the scan code and native modifiers are 0.
    return QKeyEvent(QEvent::KeyPress, qtKey, modifiers, 0, keysym, 0, text);
}

// Walks the recorder through ignored keys, Escape, a chord, a function key, a rejected Shift+F6
// and Backspace, checking the stored shortcut after each.
TEST_F(SettingsViewTest, TheRecorderStoresChordsClearsAndCancels) {
    open();
    auto* recorder = control<ShortcutRecorder>(hotkeys, QStringLiteral("Hands-free hotkey"));
    HotkeyRecorder& shortcuts = HotkeyRecorder::shared();
    const std::optional<Shortcut> original = shortcuts.shortcut(ShortcutName::pushToTalk);
    // Counts capturingChanged emissions; the end requires an even count, one for each start and
    // each end.
    QSignalSpy capturing(&shortcuts, &HotkeyRecorder::capturingChanged);

    // Each send clicks the recorder to start a capture, then delivers the key event straight to
    // it.
    auto send = [&](QKeyEvent event) {
        QTest::mouseClick(recorder, Qt::LeftButton);
        EXPECT_TRUE(recorder->isCapturing());
        EXPECT_TRUE(shortcuts.isCapturing());
        QCoreApplication::sendEvent(recorder, &event);
    };

    // A plain letter or a lone modifier keeps listening.
    send(keyEvent(Qt::Key_A, Qt::NoModifier, XKB_KEY_a, QStringLiteral("a")));
    EXPECT_TRUE(recorder->isCapturing());
    // A lone modifier press has no main key, so capture continues.
    QKeyEvent control = keyEvent(Qt::Key_Control, Qt::ControlModifier, XKB_KEY_Control_L);
    QCoreApplication::sendEvent(recorder, &control);
    EXPECT_TRUE(recorder->isCapturing());
    // Escape cancels and changes nothing.
    QKeyEvent escape = keyEvent(Qt::Key_Escape, Qt::NoModifier, XKB_KEY_Escape);
    QCoreApplication::sendEvent(recorder, &escape);
    EXPECT_FALSE(recorder->isCapturing());
    EXPECT_FALSE(shortcuts.isCapturing());
    EXPECT_EQ(shortcuts.shortcut(ShortcutName::pushToTalk), original);

    // Shift+K with Ctrl+Alt: stored in lower case, with Shift.
    send(keyEvent(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, XKB_KEY_K));
    EXPECT_FALSE(recorder->isCapturing());
    EXPECT_EQ(shortcuts.shortcut(ShortcutName::pushToTalk),
              Shortcut::fromText(QStringLiteral("Ctrl+Alt+Shift+k")));
    EXPECT_EQ(recorder->displayText(), QStringLiteral("Ctrl+Alt+Shift+K"));

    send(keyEvent(Qt::Key_F6, Qt::NoModifier, XKB_KEY_F6));
    EXPECT_EQ(shortcuts.shortcut(ShortcutName::pushToTalk), Shortcut::fromText(QStringLiteral("F6")));
    // Shift alone with a function key is no shortcut.
    send(keyEvent(Qt::Key_F6, Qt::ShiftModifier, XKB_KEY_F6));
    EXPECT_TRUE(recorder->isCapturing());
    QCoreApplication::sendEvent(recorder, &escape);

    // Backspace during capture clears the shortcut. toggleUnbound turns true, and the unbound row
    // becomes the section's last.
    send(keyEvent(Qt::Key_Backspace, Qt::NoModifier, XKB_KEY_BackSpace));
    EXPECT_EQ(shortcuts.shortcut(ShortcutName::pushToTalk), std::nullopt);
    EXPECT_TRUE(page->toggleUnbound());
    EXPECT_EQ(page->shownRows(hotkeys).last(), QStringLiteral("No hands-free hotkey"));

    // Every start was announced and every end gave the grabs back.
    EXPECT_EQ(capturing.count() % 2, 0);
    EXPECT_FALSE(shortcuts.isCapturing());
}

// With a desktop global-shortcut service installed, HotkeyRecorder binds both shortcuts in a
// single request, pushToTalk first and readAloud second.
TEST_F(SettingsViewTest, UnderTheDesktopsShortcutsTheRecorderShowsItsKeysAndAsksItToBindAgain) {
    FakeNamedShortcuts desktop;
    HotkeyRecorder& shortcuts = HotkeyRecorder::shared();
    shortcuts.setGlobalShortcuts(&desktop);
    ASSERT_EQ(desktop.binds.size(), 1u);
    ASSERT_EQ(desktop.binds[0].size(), 2u);
    EXPECT_EQ(desktop.binds[0][0].id, QStringLiteral("pushToTalk"));
    EXPECT_EQ(desktop.binds[0][1].id, QStringLiteral("readAloud"));
    open();
    auto* recorder = control<ShortcutRecorder>(hotkeys, QStringLiteral("Hands-free hotkey"));
    // Until the desktop has answered, the keys it was asked for.
    EXPECT_EQ(recorder->displayText(), QStringLiteral("Ctrl+Alt+Space"));
    desktop.settle(QStringLiteral("pushToTalk"), QStringLiteral("Meta+D"));
    EXPECT_EQ(recorder->displayText(), QStringLiteral("Meta+D"));

    // The desktop's dialog chooses the keys; the recorder captures none itself.
    QTest::mouseClick(recorder, Qt::LeftButton);
    EXPECT_FALSE(recorder->isCapturing());
    EXPECT_FALSE(shortcuts.isCapturing());
    EXPECT_EQ(desktop.rebinds, 1);
    // Unset so the shared recorder does not keep pointing at the fake after it leaves scope.
    shortcuts.setGlobalShortcuts(nullptr);
}

// Hiding the page mid-capture, and later destroying it mid-capture, must end the capture in both
// the widget and HotkeyRecorder.
TEST_F(SettingsViewTest, LeavingThePageMidCaptureGivesTheGrabsBack) {
    open();
    auto* recorder = control<ShortcutRecorder>(hotkeys, QStringLiteral("Read selection aloud"));
    QTest::mouseClick(recorder, Qt::LeftButton);
    ASSERT_TRUE(HotkeyRecorder::shared().isCapturing());
    page->hide();
    EXPECT_FALSE(recorder->isCapturing());
    EXPECT_FALSE(HotkeyRecorder::shared().isCapturing());

    page->show();
    QTest::mouseClick(recorder, Qt::LeftButton);
    ASSERT_TRUE(HotkeyRecorder::shared().isCapturing());
    page.reset();
    EXPECT_FALSE(HotkeyRecorder::shared().isCapturing());
}

// Waits one second short of idleTimeoutMs and confirms capture is still on, then allows up to
// three more seconds for the timeout to end it.
TEST_F(SettingsViewTest, TenSecondsWithoutAKeyCancelTheCapture) {
    open();
    auto* recorder = control<ShortcutRecorder>(hotkeys, QStringLiteral("Hands-free hotkey"));
    QTest::mouseClick(recorder, Qt::LeftButton);
    ASSERT_TRUE(recorder->isCapturing());
    QTest::qWait(ShortcutRecorder::idleTimeoutMs - 1000);
    EXPECT_TRUE(recorder->isCapturing());
    EXPECT_TRUE(waitFor([&] { return !recorder->isCapturing(); }, 3000));
    EXPECT_FALSE(HotkeyRecorder::shared().isCapturing());
}

// --- the poll ------------------------------------------------------------------------------------

SettingsView* settingsPageOfTheMainWindow() {
    // Shows MainWindow on its settings section and finds the page by type; the window owns it
    // until TearDown destroys the window.
    MainWindow::show(SidebarSection::settings);
    return MainWindow::window()->findChild<SettingsView*>();
}

// Needs a Pulse server. The virtual microphone gets a unique name per run, and that name is stored
// as the chosen device.
TEST_F(SettingsViewTest, TheMicrophoneMenuFollowsDevicesWhileTheWindowShows) {
    SKIP_WITHOUT_PULSE_SERVER();
    const QString name = QStringLiteral("settings_") + QUuid::createUuid().toString(QUuid::Id128).left(8);
    auto mic = std::make_unique<TestMicrophone>(
        TestMicrophone::Options{name, 16000, 1, QStringLiteral("Desk Mic"), QStringLiteral("usb")});
    ASSERT_TRUE(mic->isLoaded());
    Preferences::standard().set(key(PreferenceKeys::inputDeviceUIDKey), name.toStdString());
    SettingsView* settings = settingsPageOfTheMainWindow();
    ASSERT_NE(settings, nullptr);
    auto* devices = settings->control<QComboBox>(dictating, QStringLiteral("Microphone"));
    EXPECT_EQ(devices->currentText(), QStringLiteral("Desk Mic"));

    // Unplugged, the chosen device keeps its entry under a disconnected label, with the same
    // device name as data.
    mic->unplug();
    EXPECT_TRUE(
        waitFor([&] { return devices->currentText() == QLatin1String("Disconnected device"); }, 2000));
    EXPECT_EQ(devices->currentData().toString(), name);

    mic = std::make_unique<TestMicrophone>(
        TestMicrophone::Options{name, 16000, 1, QStringLiteral("Desk Mic"), QStringLiteral("usb")});
    ASSERT_TRUE(mic->isLoaded());
    EXPECT_TRUE(waitFor([&] { return devices->currentText() == QLatin1String("Desk Mic"); }, 2000));
    EXPECT_EQ(stored(PreferenceKeys::inputDeviceUIDKey), Json(name.toStdString())) << "the poll only reads";

    // Hidden: no reads at all.
    MainWindow::window()->hide();
    const int reads = settings->pollReads();
    QTest::qWait(2500);
    EXPECT_EQ(settings->pollReads(), reads);
    MainWindow::show();
    EXPECT_TRUE(waitFor([&] { return settings->pollReads() > reads; }, 2000));
}

// Trust is picked up while the window shows: flipping the fake to trusted shows on the page within
// 1.6 s, and with the microphone granted the reset row hides.
TEST_F(SettingsViewTest, AGrantShowsWithinARoundWhileTheWindowShows) {
    trust.trusted = false;
    SettingsView* settings = settingsPageOfTheMainWindow();
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(settings->axTrusted());
    trust.trusted = true;
    EXPECT_TRUE(waitFor([&] { return settings->axTrusted(); }, 1600));
    EXPECT_FALSE(settings->isRowShown(permissions, QStringLiteral("Reset permissions")));
}

} // namespace
