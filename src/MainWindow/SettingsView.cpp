/*
 * Builds the Settings page as titled sections of rows, each a title, an optional caption and a
 * trailing control, and keeps those controls in step with the stored preferences. Each
 * preference-backed control registers a refresh closure in m_bindings under its preference key, or
 * under "key/suffix" for a derived effect such as dimming. preferenceChanged runs the closures
 * that match a changed key, and m_syncing stops those programmatic updates from being written
 * back. Rows are kept in m_rows under "section/title", which the show, dim, caption and lookup
 * helpers use. State with no preference signal (microphone and typing permission, launch at login,
 * input devices) is polled by a coroutine while the main window is visible.
 */
#include "MainWindow/SettingsView.h"

#include "Agent/AgentBridge.h"
#include "App/AppDelegate.h"
#include "App/ServiceStandIns.h"
#include "Engine/ComputePolicy.h"
#include "Engine/HotkeyConflicts.h"
#include "Engine/HotkeyManager.h"
#include "Engine/HotkeyRecorder.h"
#include "Engine/Permissions.h"
#include "MainWindow/MainWindow.h"
#include "Persistence/Paths.h"
#include "Platform/AudioInput.h"
#include "Platform/EvdevKeyMonitor.h"
#include "Platform/InputTrust.h"
#include "Platform/KeysNotice.h"
#include "Platform/LoginItem.h"
#include "Platform/SystemInfo.h"
#include "Platform/Workspace.h"
#include "State/AppState.h"
#include "State/CatalogModel.h"
#include "State/HistoryStore.h"
#include "State/ModelCatalog.h"
#include "Support/Async.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SoundPlayer.h"
#include "Support/SoundSet.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSRow.h"
#include "UI/DSText.h"
#include "UI/DestructiveConfirmation.h"
#include "UI/PageHeader.h"
#include "UI/Panel.h"
#include "UI/SafeTask.h"
#include "UI/SectionLabel.h"
#include "UI/SegmentedPicker.h"
#include "UI/ShortcutRecorder.h"
#include "UI/StatusPill.h"
#include "UI/SymbolView.h"
#include "UI/TechToggle.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

using namespace std::chrono_literals;

namespace {

// Each of these titles is used three ways: as the heading addSection draws, as the object name of
// that section's row list (which shownRows finds it by), and as the prefix of every m_rows key
// ("Hotkeys/Hold Alt to talk"). Renaming one changes all three at once.
const QString hotkeys = QStringLiteral("Hotkeys");
const QString indicator = QStringLiteral("Recording indicator");
const QString claude = QStringLiteral("Claude Code");
const QString dictating = QStringLiteral("While dictating");
const QString readAloud = QStringLiteral("Read aloud");
const QString privacy = QStringLiteral("Privacy");
const QString history = QStringLiteral("History");
const QString general = QStringLiteral("General");
const QString permissions = QStringLiteral("Permissions");

// A function-local static, so the set exists on first use and setFacilities can replace it before
// any page is built. Every field starts empty, which makes each accessor below fall back to the
// shared instance.
SettingsView::Facilities& facilities() {
    static SettingsView::Facilities set;
    return set;
}

// Each accessor returns the override from setFacilities when one is set and the application-wide
// object otherwise. The page reads these on every poll, so an override set before construction
// governs the whole life of the page.
InputTrust& inputTrust() {
    return facilities().trust ? *facilities().trust : AppDelegate::sessionInputTrust();
}

MicrophoneAccess& microphone() {
    return facilities().microphone ? *facilities().microphone : MicrophoneAccess::standard();
}

AudioInput& audioInput() {
    return facilities().audio ? *facilities().audio : AudioInput::standard();
}

// Unlike the others this returns a pointer, because the application-wide reader may be absent.
// Callers treat nullptr as "no direct keyboard reading on this system" and hide the rows that
// depend on it.
EvdevKeyMonitor* keyboardReader() {
    return facilities().keyboardReader ? facilities().keyboardReader : AppDelegate::keyboardReader();
}

// Preference key names are plain ASCII constants, so a Latin-1 conversion keeps them unchanged.
QString key(const char* name) {
    return QString::fromLatin1(name);
}

// The controls show the stored value with the table's default for an absent key, never a
// clamped reading: a hand-edited 0.85 shows as 85 %, and showing writes nothing.
bool storedBool(const char* name, bool fallback) {
    // The presence check comes first so an absent key gives the caller's default and not whatever
    // boolValue returns for a missing entry.
    Preferences& defaults = Preferences::standard();
    return defaults.contains(key(name)) ? defaults.boolValue(key(name)) : fallback;
}

double storedDouble(const char* name, double fallback) {
    Preferences& defaults = Preferences::standard();
    return defaults.contains(key(name)) ? defaults.doubleValue(key(name)) : fallback;
}

// A key that is present but for which stringValue yields no value gives an empty string, not the
// fallback. The segmented pickers and menus then select nothing instead of showing the default as
// chosen.
QString storedString(const char* name, const QString& fallback) {
    Preferences& defaults = Preferences::standard();
    if (!defaults.contains(key(name)))
        return fallback;
    return defaults.stringValue(key(name)).value_or(QString());
}

// Used only for history retention, whose menu holds 0, 7, 30 and 90.
qint64 storedInt(const char* name, qint64 fallback) {
    Preferences& defaults = Preferences::standard();
    return defaults.contains(key(name)) ? defaults.intValue(key(name)) : fallback;
}

// A whole number of a double, as text, for any double a file may hold: converting an
// out-of-range double to an integer type is undefined, so the rounding stays in doubles.
QString wholeNumber(double value) {
    // Infinities get their own symbols and NaN (neither above nor below zero) gets a dash, because
    // QString::number would print "inf" or "nan".
    if (!std::isfinite(value))
        return value > 0 ? QStringLiteral("∞") : value < 0 ? QStringLiteral("-∞") : QStringLiteral("—");
    // -0.0 compares equal to 0, so this assignment swaps a negative zero for a positive one. For
    // example percentLabel(-0.004) truncates -0.4 to -0.0, which would otherwise print as "-0".
    if (value == 0)
        value = 0; // no "-0"
    return QString::number(value, 'f', 0);
}

// Finite values are formatted with a fixed count of decimals; non-finite ones take wholeNumber's
// symbols so every label shows the same text for them.
QString fixed(double value, int decimals) {
    if (!std::isfinite(value))
        return wholeNumber(value);
    return QString::number(value, 'f', decimals);
}

// Keeps a wrapped text at least as tall as its lines at its current width. The page's column
// hands its rows their preferred heights, which for a text are one line's.
class WrappedHeight : public QObject {
public:
    using QObject::QObject;

protected:
    // Resize is the point where the caption's width is known, so the height needed at that width
    // can be computed. heightForWidth returns a non-positive value for a widget without a
    // height-for-width rule, and that case is left alone. The filter never consumes the event, so
    // the text still handles its resize as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            auto* text = static_cast<QWidget*>(watched);
            const int needed = text->heightForWidth(text->width());
            // Writing the minimum only when it differs avoids setting the same constraint again
            // and starting another layout pass on each resize.
            if (needed > 0 && needed != text->minimumHeight())
                text->setMinimumHeight(needed);
        }
        return false;
    }
};

class Divider : public QWidget {
public:
    // A one-pixel horizontal rule between two rows of a section; its colour is resolved on each
    // paint so it follows a change of appearance.
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DS::line.resolve()); }
};

// Lays the given widgets in a row without margins, each centred vertically. Called with an empty
// list it gives a holder whose layout the caller fills and refills later.
QWidget* hstack(const QList<QWidget*>& items, int spacing = 8) {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* item : items)
        layout->addWidget(item, 0, Qt::AlignVCenter);
    return box;
}

// A flat button in the given tint; the default ink is used everywhere except the history delete
// button, which passes the danger colour.
DSButton* ghostButton(const QString& title, DS::Color tint = DS::ink) {
    return new DSButton(title, GhostButtonStyle{true, tint});
}

DSButton* primaryButton(const QString& title) {
    return new DSButton(title, PrimaryButtonStyle{true});
}

// Menus size to their longest entry; the compute menu overrides this with a fixed width.
QComboBox* menu(QWidget* parent = nullptr) {
    auto* box = new QComboBox(parent);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return box;
}

// Searches the speech catalogue first, then the voice catalogue, and returns the first row whose
// id matches. With no match the read-aloud caption shows a 0 MB download.
std::optional<CatalogModel> kokoroRow() {
    for (const CatalogModel& model : BuiltinModels::speechModels())
        if (model.id == QLatin1String("kokoro"))
            return model;
    for (const CatalogModel& model : BuiltinModels::voiceModels())
        if (model.id == QLatin1String("kokoro"))
            return model;
    return std::nullopt;
}

// The processor's name, as the system describes it.
QString processorName() {
    // Reads the whole file and takes the first "model name" line; the text after its first colon,
    // with runs of whitespace collapsed, is the name. An unreadable file or no such line gives an
    // empty string, which the compute caption leaves out.
    QFile file(QStringLiteral("/proc/cpuinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith("model name")) {
            const qsizetype colon = line.indexOf(':');
            if (colon >= 0)
                return QString::fromUtf8(line.mid(colon + 1)).simplified();
        }
    }
    return {};
}

// Sets the main window's section only when it differs, so a click while already on that section
// does not set the same value again.
void deepLink(SidebarSection section) {
    if (AppState::shared().mainSection() != section)
        AppState::shared().setMainSection(section);
}

} // namespace

// Replaces the whole set of overrides; fields left empty go back to the shared instances.
void SettingsView::setFacilities(Facilities set) {
    facilities() = set;
}

// --- labels and captions -----------------------------------------------------------------------

QString SettingsView::percentLabel(double value) {
    // Truncates, not rounds, so the label never shows a level above the stored one: 0.255 becomes
    // 25.5, truncated to 25, giving "25%"; a stored 0.85 from a hand edit shows "85%" even on a
    // slider whose end is 75 %.
    return wholeNumber(std::trunc(value * 100)) + QLatin1Char('%');
}

QString SettingsView::millisecondsLabel(double value) {
    // Seconds to whole milliseconds, rounded: the 0.15 default gives 150.0 and "150 ms".
    return wholeNumber(std::round(value * 1000)) + QStringLiteral(" ms");
}

QString SettingsView::thresholdLabel(double value) {
    // Three decimals so the 0.005 steps are all visible: 0.02 shows as "0.020".
    return fixed(value, 3);
}

QString SettingsView::speedLabel(double value) {
    // One decimal for the 0.1 steps: 1.0 shows as "1.0×" and 1.15 as "1.1×" or "1.2×" as
    // QString::number rounds it.
    return fixed(value, 1) + QStringLiteral("×");
}

// Chooses the caption by checking, in order: a forced accelerator, a forced CPU/GPU, the system's
// major version, and then whether an accelerator exists. Any other stored value, "auto" included,
// reaches the automatic captions. The binding for computeUnitsKey calls this again, so the caption
// changes with the menu.
QString SettingsView::computeCaption() {
    const QString stored = storedString(PreferenceKeys::computeUnitsKey, QStringLiteral("auto"));
    if (stored == QLatin1String("neuralEngine"))
        return QStringLiteral(
            "Forced onto the neural accelerator. Fastest, but it crashes model loading on Linux "
            "27. Applies from the next dictation.");
    if (stored == QLatin1String("cpuAndGPU"))
        return QStringLiteral(
            "Forced onto CPU/GPU. Slower, and the safe path on every Linux. Applies from the "
            "next dictation.");
    if (SystemInfo::operatingSystemMajorVersion() >= 27)
        return QStringLiteral("Automatic — neural accelerator off on Linux 27, where preparing models on it "
                              "crashes.");
    // Without an accelerator every model runs on the processor, so the caption names it.
    if (!SystemInfo::hasNeuralEngine()) {
        const QString cpu = processorName();
        return QStringLiteral("Automatic — using the CPU") +
               (cpu.isEmpty() ? QString() : QStringLiteral(" (") + cpu + QLatin1Char(')')) +
               QStringLiteral(". Change this only if transcription misbehaves.");
    }
    return QStringLiteral(
        "Automatic — using the neural accelerator. Change this only if transcription misbehaves.");
}

QString SettingsView::yieldCaption() {
    // The bridge's own deadline (45 s when absent or not above 0, never beyond its backstop), so
    // the caption tells what a card will do and any value of the file is safe to show.
    const int seconds = AgentBridge::yieldMilliseconds() / 1000;
    // Integer division drops any fraction: a deadline of 45 000 ms reads "45 seconds" and 45 900
    // ms reads the same.
    return QStringLiteral("A card you ignore for ") + QString::number(seconds) +
           QStringLiteral(" seconds hands the prompt back to Claude's own window, wherever it sits.");
}

// Plans and questions share one hook event, so it is added when either switch is on. An absent key
// counts as on; with all four off the list is empty and is passed on as it is.
std::vector<HookInstaller::Event> SettingsView::claudeEvents() {
    std::vector<HookInstaller::Event> events;
    if (storedBool(PreferenceKeys::agentShowPlansKey, true) ||
        storedBool(PreferenceKeys::agentShowQuestionsKey, true))
        events.push_back(HookInstaller::Event::planAndQuestion);
    if (storedBool(PreferenceKeys::agentShowPermissionsKey, true))
        events.push_back(HookInstaller::Event::permission);
    if (storedBool(PreferenceKeys::agentShowFinishedKey, true))
        events.push_back(HookInstaller::Event::finished);
    return events;
}

// --- the page ------------------------------------------------------------------------------------

SettingsView::SettingsView(QWidget* parent) : DSPage(new QWidget, parent) {
    // The current platform state is read before any row is built, so the first refresh calls below
    // draw real values rather than defaults.
    setWindowTitle(QStringLiteral("Settings"));
    m_launchOnLogin = LoginItem::isEnabled();
    m_micStatus = microphone().status();
    m_axTrusted = inputTrust().isTrusted();
    m_inputDevices = AudioInputDevices(audioInput()).list();
    m_toggleUnbound = !HotkeyRecorder::shared().shortcut(ShortcutName::pushToTalk).has_value();
    m_claudeConnected = HookInstaller::isConnected();

    auto* column = new QVBoxLayout(content());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(
        new PageHeader(QStringLiteral("Settings"), QStringLiteral("Make Corvalen yours."), content()));

    // While the sections are built, m_syncing is set so nothing a control emits during
    // construction is written back to the preferences.
    m_syncing = true;
    buildHotkeys();
    buildRecordingIndicator();
    buildClaudeCode();
    buildWhileDictating();
    buildReadAloud();
    buildPrivacy();
    buildHistory();
    buildGeneral();
    buildPermissions();
    m_syncing = false;
    // The stretch comes after every section so the sections stay at the top when the page is
    // taller than its rows.
    column->addStretch(1);

    // Each refresh fills the rows that the build steps left empty or with placeholder captions;
    // refreshBindings runs every registered closure once, so each control shows its stored value
    // before the page is shown.
    refreshBindings();
    refreshHotkeyWarning();
    refreshKeyboardAccess();
    refreshMicrophoneMenu();
    refreshPermissions();
    refreshClaude();
    refreshLogin();

    // From here on, any preference write from anywhere in the app runs the matching bindings, so
    // the page follows changes made outside it.
    connect(&Preferences::standard(), &Preferences::changed, this, &SettingsView::preferenceChanged);
    connect(&HotkeyRecorder::shared(), &HotkeyRecorder::shortcutChanged, this,
            [this] { refreshHotkeyWarning(); });
    // The coroutine gets a guarded pointer, not the page, so it can see that the page is gone and
    // end instead of touching a destroyed object.
    m_poll = new SafeTask(this, 0, [page = QPointer<SettingsView>(this)](CancelToken token) {
        return poll(page, std::move(token));
    });
}

SettingsView::~SettingsView() {
    // Our base class hides the rows after this body has run, and the recorders' hide must not
    // reach the rows' table by then.
    for (ShortcutRecorder* recorder : findChildren<ShortcutRecorder*>())
        recorder->setOnChange({});
}

QVBoxLayout* SettingsView::addSection(const QString& title) {
    // The page's column is the QVBoxLayout the constructor installed on content(), so this cast
    // holds only for sections added after the constructor has built it.
    auto* column = static_cast<QVBoxLayout*>(content()->layout());
    column->addWidget(new SectionLabel(title, content()));
    column->addSpacing(10);
    auto* list = new QWidget;
    // The object name is the section title, which is how shownRows finds this list again.
    list->setObjectName(title);
    auto* stack = new QVBoxLayout(list);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    // The list goes inside a panel; the 10 px above and 24 px below separate it from the heading
    // and from the next section.
    column->addWidget(panel(list, 0, content()));
    column->addSpacing(24);
    return stack;
}

SettingsView::Row& SettingsView::addRow(QVBoxLayout* section, const QString& sectionTitle,
                                        const QString& title, std::optional<QString> caption,
                                        QWidget* trailing, bool captionMono) {
    // Each row sits in its own holder together with its divider, so hiding the holder hides both
    // and leaves no stray rule.
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // A row shown under a condition brings its divider with it.
    if (section->count() > 0)
        layout->addWidget(new Divider(holder));
    // The caption, when given, belongs to the row; a null caption makes a row without caption
    // text, which setCaption then ignores.
    auto* row = new DSRow(title, std::move(caption), captionMono, trailing, holder);
    // Long captions wrap: the row's height follows the width its caption gets.
    if (DSText* text = row->captionText())
        text->installEventFilter(new WrappedHeight(text));
    layout->addWidget(row);
    section->addWidget(holder);
    // The key is "section/title". operator[] makes the entry when absent; the same title in two
    // different sections, such as "Microphone", gives two separate entries.
    Row& entry = m_rows[sectionTitle + QLatin1Char('/') + title];
    entry.holder = holder;
    entry.row = row;
    entry.trailing = trailing;
    return entry;
}

// The switch writes its preference only for user changes; the binding sets its state from the
// stored value under m_syncing so that write is skipped.
QWidget* SettingsView::makeSwitch(const char* name, bool fallback) {
    auto* toggle = new TechToggle;
    const QString preference = key(name);
    // Captures the key by value: the lambda outlives this call.
    connect(toggle, &QAbstractButton::toggled, this, [this, preference](bool on) {
        if (!m_syncing)
            Preferences::standard().set(preference, on);
    });
    // Not blocked: the switch moves its knob on its own toggled signal.
    m_bindings.insert(preference, [this, toggle, name, fallback] {
        m_syncing = true;
        toggle->setChecked(storedBool(name, fallback));
        m_syncing = false;
    });
    return toggle;
}

QWidget* SettingsView::makeSlider(const char* name, double fallback, double minimum, double maximum,
                                  std::optional<double> step, int labelWidth, QString (*label)(double),
                                  const QString& leadingSymbol, const QString& trailingSymbol) {
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setFixedWidth(150);
    // A continuous slider moves in thousandths of its range.
    const int positions = step ? int(std::lround((maximum - minimum) / *step)) : 1000;
    const double unit = (maximum - minimum) / positions;
    slider->setRange(0, positions);
    QLabel* value = nullptr;
    // A labelWidth of 0 makes no value label, and then `label` is never called, which lets the
    // volume slider pass nullptr for it.
    if (labelWidth > 0) {
        value = new QLabel;
        value->setTextFormat(Qt::PlainText);
        value->setFixedWidth(labelWidth);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value->setFont(DS::Text::data.font());
        QPalette palette = value->palette();
        palette.setColor(QPalette::WindowText, DS::ink3.resolve());
        value->setPalette(palette);
    }
    const QString preference = key(name);
    // Maps a slider position back to a value: position 3 on the reading-speed slider is 0.8 + 3 ×
    // 0.1, stored as 1.1 after rounding to millionths.
    auto valueAt = [minimum, unit, step](int position) {
        const double at = minimum + position * unit;
        // Steps are stored as the decimal the user sees (0.15, not 0.15000000000000002).
        return step ? std::round(at * 1e6) / 1e6 : at;
    };
    // Each write goes to disk (and is flushed), so a drag shows its value as it moves and stores
    // it once, when the knob is let go; a click or a key stores at once.
    connect(slider, &QSlider::valueChanged, this,
            [this, preference, slider, value, label, valueAt](int position) {
                // Binding updates also block the slider's signals; the flag covers any change made
                // while it is set.
                if (m_syncing)
                    return;
                // During a drag only the label moves; the release handler below does the one
                // write.
                if (slider->isSliderDown()) {
                    if (value)
                        value->setText(label(valueAt(position)));
                    return;
                }
                Preferences::standard().set(preference, valueAt(position));
            });
    connect(slider, &QSlider::sliderReleased, this, [preference, slider, valueAt] {
        Preferences::standard().set(preference, valueAt(slider->value()));
    });
    // Reads the stored value, moves the knob with signals blocked, and then sets the label from
    // the stored value itself, not the knob's position, so an out-of-range value shows as stored.
    m_bindings.insert(preference, [this, slider, value, name, fallback, minimum, unit, label] {
        const double stored = storedDouble(name, fallback);
        m_syncing = true;
        const QSignalBlocker quiet(slider);
        // A non-finite value leaves the knob where it was. The clamp keeps the rounded double
        // within int range before the conversion; QSlider then clamps it to its own 0...positions.
        // For example a stored 0.85 on the 0 to 0.75 slider gives 1133, which the slider shows at
        // 1000.
        if (std::isfinite(stored))
            slider->setValue(int(std::clamp(std::round((stored - minimum) / unit), -1.0, 1e6)));
        m_syncing = false;
        if (value)
            value->setText(label(stored));
    });
    QList<QWidget*> items;
    if (!leadingSymbol.isEmpty())
        items << new SymbolView(leadingSymbol, 13, DS::ink3);
    items << slider;
    if (!trailingSymbol.isEmpty())
        items << new SymbolView(trailingSymbol, 13, DS::ink3);
    if (value)
        items << value;
    QWidget* box = hstack(items);
    // The label and slider are published as dynamic properties so valueLabel and buildGeneral can
    // reach them through the row's trailing widget without a typed wrapper.
    box->setProperty("valueLabel", QVariant::fromValue<QObject*>(value));
    box->setProperty("slider", QVariant::fromValue<QObject*>(slider));
    return box;
}

void SettingsView::buildHotkeys() {
    // Rows are added here in a fixed order; several are placeholders whose visibility and captions
    // the refresh functions set later.
    QVBoxLayout* section = addSection(hotkeys);
    addRow(section, hotkeys, QStringLiteral("Hold Alt to talk"),
           QStringLiteral("Press and hold Alt alone — speak — release to transcribe. Any other key cancels."),
           makeSwitch(PreferenceKeys::holdOptionToTalkKey, true));
    // Only where the desktop tells no program of Alt held alone, and nothing else can.
    addRow(section, hotkeys, QStringLiteral("Read keyboards directly"),
           QStringLiteral("Lets hold Alt and Esc work on this desktop. Keys are only watched, never kept."),
           makeSwitch(PreferenceKeys::linuxReadKeyboardsKey, false));
    // Built with an empty caption and shown only when refreshKeyboardAccess finds a notice from
    // the reader.
    addRow(section, hotkeys, QStringLiteral("Keyboard access"), QString(),
           new StatusPill(PillKind::warn, QStringLiteral("No access"), true));
    // Without a reader there is nothing to listen to; refreshKeyboardAccess then hides both
    // keyboard rows.
    if (EvdevKeyMonitor* reader = keyboardReader())
        connect(reader, &EvdevKeyMonitor::accessChanged, this, &SettingsView::refreshKeyboardAccess);
    // The recorder's callback runs after the user records or clears a shortcut, so the conflict
    // rows update at once instead of waiting for the shared recorder's signal.
    addRow(section, hotkeys, QStringLiteral("Hands-free hotkey"),
           QStringLiteral(
               "Click the capsule, press your new shortcut. Backspace clears it. Press once to start, "
               "again to stop."),
           new ShortcutRecorder(ShortcutName::pushToTalk, [this] { refreshHotkeyWarning(); }));
    // Shown only when HotkeyConflicts reports a conflict for the hands-free shortcut; its caption
    // is the conflict's text.
    addRow(section, hotkeys, QStringLiteral("Hands-free conflict"), QString(),
           new StatusPill(PillKind::warn, QStringLiteral("Check"), true));
    addRow(section, hotkeys, QStringLiteral("Read selection aloud"),
           QStringLiteral(
               "Speaks the selected text — or your clipboard when nothing is selected. Press again, or "
               "Esc, to stop. The first read after launch takes a moment while the voice loads."),
           new ShortcutRecorder(ShortcutName::readAloud, [this] { refreshHotkeyWarning(); }));
    addRow(section, hotkeys, QStringLiteral("Read-aloud conflict"), QString(),
           new StatusPill(PillKind::warn, QStringLiteral("Check"), true));
    // The pill in this row depends on the hold-Alt setting, so the row starts with an empty holder
    // that the binding below fills.
    auto* pillHolder = hstack({});
    addRow(section, hotkeys, QStringLiteral("No hands-free hotkey"), QString(), pillHolder);
    // Keyed under the hold-Alt preference with a "/unbound" suffix, so a change to hold-Alt runs
    // both the switch's own binding and this one. The row itself is shown or hidden by
    // refreshHotkeyWarning.
    m_bindings.insert(key(PreferenceKeys::holdOptionToTalkKey) + QStringLiteral("/unbound"), [this,
                                                                                              pillHolder] {
        const bool holdAlt = storedBool(PreferenceKeys::holdOptionToTalkKey, true);
        setCaption(hotkeys, QStringLiteral("No hands-free hotkey"),
                   holdAlt ? QStringLiteral("Cleared — hold Alt is the only way to dictate right now.")
                           : QStringLiteral("Cleared, and hold Alt is off too — there is currently no way to "
                                            "start a dictation."));
        // The previous pill is deleted before a new one is added, so the holder keeps exactly one
        // pill; the object name tells which kind is showing.
        qDeleteAll(pillHolder->findChildren<StatusPill*>(Qt::FindDirectChildrenOnly));
        auto* pill =
            new StatusPill(holdAlt ? PillKind::warn : PillKind::danger, QStringLiteral("Unbound"), true);
        pill->setObjectName(holdAlt ? QStringLiteral("warn") : QStringLiteral("danger"));
        pillHolder->layout()->addWidget(pill);
    });
    // What this desktop still needs before its keys reach us, as told at start; it follows the
    // desktop's setting while the page is up.
    addRow(section, hotkeys, QStringLiteral("Keys on this desktop"), KeysNotice::shared().text(),
           new StatusPill(PillKind::warn, QStringLiteral("Setup needed"), true));
    // Sets the caption and hides the row when the notice is empty; called once now for the current
    // text and again on each change.
    const auto showKeysNotice = [this] {
        const QString notice = KeysNotice::shared().text();
        setCaption(hotkeys, QStringLiteral("Keys on this desktop"), notice);
        setRowShown(hotkeys, QStringLiteral("Keys on this desktop"), !notice.isEmpty());
    };
    connect(&KeysNotice::shared(), &KeysNotice::changed, this, showKeysNotice);
    showKeysNotice();
}

void SettingsView::buildRecordingIndicator() {
    // The picker's value strings ("pill", "panel", "notch") are what gets stored; the binding
    // selects by the same strings, with "pill" when the key is absent.
    QVBoxLayout* section = addSection(indicator);
    auto* style = new SegmentedPicker({{QStringLiteral("Pill"), QStringLiteral("pill")},
                                       {QStringLiteral("Panel"), QStringLiteral("panel")},
                                       {QStringLiteral("Notch"), QStringLiteral("notch")}},
                                      210);
    connect(style, &SegmentedPicker::activated, this, [](const QString& value) {
        Preferences::standard().set(key(PreferenceKeys::hudStyleKey), value.toStdString());
    });
    m_bindings.insert(key(PreferenceKeys::hudStyleKey), [style] {
        style->setValue(storedString(PreferenceKeys::hudStyleKey, QStringLiteral("pill")));
    });
    addRow(section, indicator, QStringLiteral("Style"),
           QStringLiteral("Pill hugs the bottom, Panel floats anywhere, Notch tucks under the menu bar."),
           style);
    addRow(section, indicator, QStringLiteral("Show while dictating"),
           QStringLiteral("Off is fully invisible — sound cues only."),
           makeSwitch(PreferenceKeys::recordingViewEnabledKey, true));
    addRow(section, indicator, QStringLiteral("Keep visible when idle"),
           QStringLiteral("A quiet waveform stays on screen between dictations."),
           makeSwitch(PreferenceKeys::hudAlwaysVisibleKey, false));
    // Dimmed rather than hidden when the indicator is off, so the idle setting stays visible but
    // reads as having no effect.
    m_bindings.insert(key(PreferenceKeys::recordingViewEnabledKey) + QStringLiteral("/dim"), [this] {
        setRowDimmed(indicator, QStringLiteral("Keep visible when idle"),
                     !storedBool(PreferenceKeys::recordingViewEnabledKey, true));
    });
    // Removes both stored coordinates; the binding machinery sees these removals as ordinary
    // preference changes.
    DSButton* reset = ghostButton(QStringLiteral("Reset"));
    connect(reset, &QAbstractButton::clicked, this, [] {
        Preferences::standard().remove(key(PreferenceKeys::recordingViewCoordinateXKey));
        Preferences::standard().remove(key(PreferenceKeys::recordingViewCoordinateYKey));
    });
    addRow(section, indicator, QStringLiteral("Panel position"),
           QStringLiteral("Dragged it somewhere odd? Bring it home."), reset);
}

void SettingsView::buildClaudeCode() {
    // The connection row has two buttons, both calling toggleClaude; refreshClaude shows only the
    // one that fits the current state.
    QVBoxLayout* section = addSection(claude);
    auto* buttons = hstack({});
    DSButton* disconnect = ghostButton(QStringLiteral("Disconnect"));
    DSButton* connectButton = primaryButton(QStringLiteral("Connect"));
    buttons->layout()->addWidget(disconnect);
    buttons->layout()->addWidget(connectButton);
    connect(disconnect, &QAbstractButton::clicked, this, [this] { toggleClaude(); });
    connect(connectButton, &QAbstractButton::clicked, this, [this] { toggleClaude(); });
    addRow(section, claude, QStringLiteral("Connection"), QString(), buttons);

    // Each entry becomes one switch row whose key defaults to on.
    struct Kind {
        const char* key;
        const char* title;
        const char* caption;
    };
    const Kind kinds[] = {
        {PreferenceKeys::agentShowQuestionsKey, "Questions",
         "Answer a question from the card — click an option, or hold Alt and say it."},
        {PreferenceKeys::agentShowPlansKey, "Plans to approve",
         "Read the plan on the card and approve it, or send it back."},
        {PreferenceKeys::agentShowPermissionsKey, "Permission requests",
         "Allow or deny a command. These are click-only — a mis-heard word must never be able to allow one."},
        {PreferenceKeys::agentShowFinishedKey, "When Claude finishes",
         "Shows the closing message, and hold Alt to reply and keep it going."},
    };
    // Every switch gets a second handler that re-registers the hook with the new event list while
    // connected; kindSwitchChanged returns at once otherwise.
    for (const Kind& kind : kinds) {
        QWidget* toggle = makeSwitch(kind.key, true);
        // After the binding's own write, so the hook is registered with the new list.
        connect(static_cast<QAbstractButton*>(toggle), &QAbstractButton::toggled, this, [this] {
            if (!m_syncing)
                kindSwitchChanged();
        });
        addRow(section, claude, QString::fromUtf8(kind.title), QString::fromUtf8(kind.caption), toggle);
    }

    // Stored values are "corner", "notch" and "center"; the displayed "Centre" maps to "center".
    auto* placement = new SegmentedPicker({{QStringLiteral("Corner"), QStringLiteral("corner")},
                                           {QStringLiteral("Notch"), QStringLiteral("notch")},
                                           {QStringLiteral("Centre"), QStringLiteral("center")}},
                                          210);
    connect(placement, &SegmentedPicker::activated, this, [](const QString& value) {
        Preferences::standard().set(key(PreferenceKeys::agentPanelPlacementKey), value.toStdString());
    });
    // The caption is the yield text, not a description of placement; the binding on
    // agentYieldSecondsKey keeps it current.
    addRow(section, claude, QStringLiteral("Card position"), yieldCaption(), placement);
    DSButton* reset = ghostButton(QStringLiteral("Reset"));
    // After removing the stored card position the panel is refreshed at once, so the card moves
    // without waiting for another change.
    connect(reset, &QAbstractButton::clicked, this, [] {
        Preferences::standard().remove(key(PreferenceKeys::agentPanelXKey));
        Preferences::standard().remove(key(PreferenceKeys::agentPanelYKey));
        Services::refreshAgentPanel();
    });
    addRow(section, claude, QStringLiteral("Corner card position"),
           QStringLiteral("Dragged the card somewhere odd? Bring it home."), reset);
    // The reset row applies only to the corner placement, so it is dimmed for the other two.
    m_bindings.insert(key(PreferenceKeys::agentPanelPlacementKey), [this, placement] {
        const QString stored = storedString(PreferenceKeys::agentPanelPlacementKey, QStringLiteral("corner"));
        placement->setValue(stored);
        setRowDimmed(claude, QStringLiteral("Corner card position"), stored != QLatin1String("corner"));
    });
    m_bindings.insert(key(PreferenceKeys::agentYieldSecondsKey),
                      [this] { setCaption(claude, QStringLiteral("Card position"), yieldCaption()); });
}

void SettingsView::buildWhileDictating() {
    QVBoxLayout* section = addSection(dictating);
    // The menu's entries are built in refreshMicrophoneMenu from the device list; each item's data
    // is a device UID, and choosing one stores that UID.
    QComboBox* devices = menu();
    devices->setObjectName(QStringLiteral("microphoneMenu"));
    connect(devices, &QComboBox::activated, this, [devices](int index) {
        Preferences::standard().set(key(PreferenceKeys::inputDeviceUIDKey),
                                    devices->itemData(index).toString().toStdString());
    });
    addRow(section, dictating, QStringLiteral("Microphone"),
           QStringLiteral(
               "Auto-detect follows the system input, except a Bluetooth headset: recording from one "
               "drops it to mono call quality, so the built-in mic wins. Pick the headset here to use it "
               "anyway."),
           devices);
    // A change to the stored device rebuilds the whole menu, since a stored UID missing from the
    // list adds an extra entry.
    m_bindings.insert(key(PreferenceKeys::inputDeviceUIDKey), [this] { refreshMicrophoneMenu(); });
    addRow(section, dictating, QStringLiteral("Duck other audio"),
           QStringLiteral("Music and video drop to a whisper while you speak."),
           makeSwitch(PreferenceKeys::duckOtherAudioKey, true));
    // Continuous slider from 0 to 75 % with a default of 25 %; the label truncates, so it shows
    // whole percents.
    addRow(section, dictating, QStringLiteral("Ducked volume"),
           QStringLiteral("How loud everything else stays."),
           makeSlider(PreferenceKeys::duckLevelKey, 0.25, 0, 0.75, std::nullopt, 36,
                      &SettingsView::percentLabel, QStringLiteral("speaker.fill")));
    // Dims the ducked-volume row when ducking is off, under its own "/dim" key.
    m_bindings.insert(key(PreferenceKeys::duckOtherAudioKey) + QStringLiteral("/dim"), [this] {
        setRowDimmed(dictating, QStringLiteral("Ducked volume"),
                     !storedBool(PreferenceKeys::duckOtherAudioKey, true));
    });
    // 0 to 0.5 s in 0.05 s steps, stored in seconds and shown in milliseconds.
    addRow(section, dictating, QStringLiteral("Hold-Alt delay"),
           QStringLiteral(
               "How long Alt is held alone before recording starts. Raise it if Alt shortcuts open the "
               "mic; lower it if your first syllable is clipped. 150 ms is the default."),
           makeSlider(PreferenceKeys::holdOptionArmDelayKey, 0.15, 0, 0.5, 0.05, 52,
                      &SettingsView::millisecondsLabel));
    // 0.005 to 0.1 in steps of 0.005, 19 positions; the default 0.02 sits at position 3.
    addRow(section, dictating, QStringLiteral("Silence threshold"),
           QStringLiteral(
               "Lower it if quiet speech comes back as “Didn’t catch that”; raise it if room noise gets "
               "transcribed. 0.020 is the default."),
           makeSlider(PreferenceKeys::speechGateLevelKey, 0.02, 0.005, 0.1, 0.005, 52,
                      &SettingsView::thresholdLabel));
}

void SettingsView::buildReadAloud() {
    QVBoxLayout* section = addSection(readAloud);
    auto* voice = hstack({});
    addRow(section, readAloud, QStringLiteral("Voice"), QString(), voice);
    // Looked at each time the section is drawn: a download finishing elsewhere shows on return.
    const bool onDisk = ModelCatalog::isKokoroOnDisk();
    voice->layout()->addWidget(onDisk ? new StatusPill(PillKind::ok, QStringLiteral("Installed"), true)
                                      : new StatusPill(PillKind::warn, QStringLiteral("Needed"), true));
    if (onDisk) {
        setCaption(readAloud, QStringLiteral("Voice"),
                   QStringLiteral("Kokoro · English, on this computer. One voice for now."));
    } else {
        // When the model is missing its size comes from the catalogue row; with no row the size
        // shown is 0.
        const std::optional<CatalogModel> kokoro = kokoroRow();
        setCaption(readAloud, QStringLiteral("Voice"),
                   QStringLiteral("Kokoro is not downloaded yet — a ") +
                       QString::number(kokoro ? kokoro->sizeMB : 0) +
                       QStringLiteral(" MB download under Models."));
        DSButton* models = ghostButton(QStringLiteral("Models"));
        // Switches the main window to the Models section; deepLink skips the write when already
        // there.
        connect(models, &QAbstractButton::clicked, this, [] { deepLink(SidebarSection::models); });
        voice->layout()->addWidget(models);
    }
    // 0.8× to 1.4× in 0.1 steps, six positions; the default 1.0 sits at position 2.
    addRow(section, readAloud, QStringLiteral("Reading speed"),
           QStringLiteral("1× is the voice’s natural pace."),
           makeSlider(PreferenceKeys::readAloudSpeedKey, 1.0, 0.8, 1.4, 0.1, 36, &SettingsView::speedLabel));
}

void SettingsView::buildPrivacy() {
    QVBoxLayout* section = addSection(privacy);
    // One switch, off by default.
    addRow(section, privacy, QStringLiteral("Incognito"),
           QStringLiteral(
               "Dictation still types normally — but nothing is written to disk and nothing is left on "
               "your clipboard."),
           makeSwitch(PreferenceKeys::incognitoModeKey, false));
}

void SettingsView::buildHistory() {
    QVBoxLayout* section = addSection(history);
    QComboBox* retention = menu();
    // Day counts are the item data; 0 stands for keeping everything.
    for (const auto& [label, days] :
         {std::pair{"Forever", 0}, {"90 days", 90}, {"30 days", 30}, {"7 days", 7}})
        retention->addItem(QString::fromUtf8(label), days);
    connect(retention, &QComboBox::activated, this, [retention](int index) {
        // Stored as a 64-bit integer so storedInt reads it back with the same type.
        Preferences::standard().set(key(PreferenceKeys::historyRetentionDaysKey),
                                    qint64(retention->itemData(index).toInt()));
        // The new limit applies at once: older takes go to the Trash now.
        HistoryStore::shared().refresh();
    });
    // Signals are blocked so selecting the stored entry does not write it again or trigger a
    // history refresh.
    m_bindings.insert(key(PreferenceKeys::historyRetentionDaysKey), [retention] {
        const QSignalBlocker quiet(retention);
        // A value outside the menu (-5 from a hand edit) selects nothing and stays as it is.
        retention->setCurrentIndex(
            retention->findData(QVariant::fromValue(storedInt(PreferenceKeys::historyRetentionDaysKey, 0))));
    });
    addRow(section, history, QStringLiteral("Keep dictations"),
           QStringLiteral("Older recordings and transcripts move to the Trash."), retention);
    DSButton* deleteAll = ghostButton(QStringLiteral("Delete All…"), DS::danger);
    // Opens a confirmation; the deletion itself runs only from the dialog's confirm button.
    connect(deleteAll, &QAbstractButton::clicked, this, [this] { askDeleteHistory(); });
    addRow(section, history, QStringLiteral("Delete all history"),
           QStringLiteral("Every recording and transcript, to the Trash."), deleteAll);
}

void SettingsView::buildGeneral() {
    QVBoxLayout* section = addSection(general);
    // Stored values are "system", "light" and "dark", with "system" when the key is absent.
    auto* appearance = new SegmentedPicker({{QStringLiteral("System"), QStringLiteral("system")},
                                            {QStringLiteral("Light"), QStringLiteral("light")},
                                            {QStringLiteral("Dark"), QStringLiteral("dark")}},
                                           210);
    // The application delegate follows the key and repaints every window.
    connect(appearance, &SegmentedPicker::activated, this, [](const QString& value) {
        Preferences::standard().set(key(PreferenceKeys::appearanceKey), value.toStdString());
    });
    m_bindings.insert(key(PreferenceKeys::appearanceKey), [appearance] {
        appearance->setValue(storedString(PreferenceKeys::appearanceKey, QStringLiteral("system")));
    });
    addRow(section, general, QStringLiteral("Appearance"),
           QStringLiteral("System follows your Linux setting."), appearance);
    addRow(section, general, QStringLiteral("Sound effects"),
           QStringLiteral("A soft chime when recording starts and stops."),
           makeSwitch(PreferenceKeys::enableSoundEffectsKey, true));

    // Each item's data is the set's id; the binding selects by id, with "classic" when absent, and
    // an unknown id selects nothing.
    QComboBox* sets = menu();
    for (const SoundSet& set : SoundSet::all())
        sets->addItem(set.name, set.id);
    connect(sets, &QComboBox::activated, this, [sets](int index) {
        const QString id = sets->itemData(index).toString();
        Preferences::standard().set(key(PreferenceKeys::soundSetKey), id.toStdString());
        // Plays the chosen set's success sound right after storing the choice.
        SoundPlayer::preview(SoundSet::named(id).success);
    });
    m_bindings.insert(key(PreferenceKeys::soundSetKey), [sets] {
        const QSignalBlocker quiet(sets);
        sets->setCurrentIndex(
            sets->findData(storedString(PreferenceKeys::soundSetKey, QStringLiteral("classic"))));
    });
    addRow(section, general, QStringLiteral("Sound set"), QStringLiteral("Changing it plays a preview."),
           sets);
    // No value label, so labelWidth is 0 and the label function is nullptr; the two symbols flank
    // the slider instead.
    QWidget* volume = makeSlider(PreferenceKeys::soundEffectsVolumeKey, 0.6, 0, 1, std::nullopt, 0, nullptr,
                                 QStringLiteral("speaker.fill"), QStringLiteral("speaker.wave.3.fill"));
    // Reached through the property makeSlider set, so this connection adds a handler beside the
    // one that stores the value on release.
    auto* volumeSlider = qobject_cast<QSlider*>(volume->property("slider").value<QObject*>());
    // Only the end of a drag plays: moving the knob would otherwise chime at every step.
    connect(volumeSlider, &QSlider::sliderReleased, this,
            [] { SoundPlayer::preview(SoundSet::named(PreferenceKeys::soundSet()).success); });
    addRow(section, general, QStringLiteral("Volume"), std::nullopt, volume);
    // Both rows that only matter with sound effects on are dimmed together.
    m_bindings.insert(key(PreferenceKeys::enableSoundEffectsKey) + QStringLiteral("/dim"), [this] {
        const bool off = !storedBool(PreferenceKeys::enableSoundEffectsKey, true);
        setRowDimmed(general, QStringLiteral("Sound set"), off);
        setRowDimmed(general, QStringLiteral("Volume"), off);
    });

    // Not a preference: its state lives in m_launchOnLogin and the desktop's login entry, so it is
    // set by refreshLogin, not by a binding.
    auto* login = new TechToggle;
    connect(login, &QAbstractButton::toggled, this, [this](bool on) {
        if (!m_syncing)
            setLaunchOnLogin(on);
    });
    addRow(section, general, QStringLiteral("Launch at login"), QStringLiteral("Ready the moment you are."),
           login);

    // A preference switch with an extra handler for the off case.
    QWidget* taskbar = makeSwitch(PreferenceKeys::showApplicationInDockKey, false);
    connect(static_cast<QAbstractButton*>(taskbar), &QAbstractButton::toggled, this, [this](bool on) {
        // The windows follow the key themselves; switching the entry off brings the main window
        // back, on the next turn so the switch finishes its own click first.
        if (!m_syncing && !on)
            QTimer::singleShot(0, qApp, [] { MainWindow::show(); });
    });
    addRow(section, general, QStringLiteral("Show icon in taskbar"),
           QStringLiteral("Off keeps Corvalen tucked into the tray."), taskbar);
    addRow(section, general, QStringLiteral("Check for updates automatically"),
           QStringLiteral("Once a day, quietly — a note only when something new exists."),
           makeSwitch(PreferenceKeys::autoCheckUpdatesKey, true));

    // Fixed at 150 px with AdjustToMinimumContentsLengthWithIcon, so the long accelerator entry
    // does not widen the row.
    QComboBox* compute = menu();
    compute->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    compute->setFixedWidth(150);
    compute->addItem(QStringLiteral("Automatic"), QStringLiteral("auto"));
    compute->addItem(QStringLiteral("Neural accelerator"), QStringLiteral("neuralEngine"));
    compute->addItem(QStringLiteral("CPU & GPU"), QStringLiteral("cpuAndGPU"));
    connect(compute, &QComboBox::activated, this, [compute](int index) {
        Preferences::standard().set(key(PreferenceKeys::computeUnitsKey),
                                    compute->itemData(index).toString().toStdString());
    });
    addRow(section, general, QStringLiteral("Speech model compute"), computeCaption(), compute);
    // Selects the stored unit and rewrites the caption, since computeCaption depends on the same
    // key.
    m_bindings.insert(key(PreferenceKeys::computeUnitsKey), [this, compute] {
        const QSignalBlocker quiet(compute);
        compute->setCurrentIndex(
            compute->findData(storedString(PreferenceKeys::computeUnitsKey, QStringLiteral("auto"))));
        setCaption(general, QStringLiteral("Speech model compute"), computeCaption());
    });

    // Opens the data folder in the desktop's file manager.
    DSButton* reveal = ghostButton(QStringLiteral("Show in File Manager"));
    connect(reveal, &QAbstractButton::clicked, this, [] { Workspace::shared().reveal(Paths::dataRoot()); });
    // The caption is the folder's path, drawn in a monospaced face (the final true).
    addRow(section, general, QStringLiteral("Data folder"),
           QString::fromStdString(Paths::dataRoot().string()), reveal, true);
}

void SettingsView::buildPermissions() {
    QVBoxLayout* section = addSection(permissions);
    // Both permission rows start with empty holders; refreshPermissions fills them with a pill
    // and, where there is one, an action button.
    auto* mic = hstack({});
    addRow(section, permissions, QStringLiteral("Microphone"), QStringLiteral("So Corvalen can hear you."),
           mic);
    auto* access = hstack({});
    addRow(section, permissions, QStringLiteral("Accessibility"),
           QStringLiteral("So Corvalen can type into any app."), access);
    // Opens a confirmation; Permissions::repair runs only if the user confirms.
    DSButton* reset = ghostButton(QStringLiteral("Reset…"));
    connect(reset, &QAbstractButton::clicked, this, [this] { askRepair(); });
    addRow(section, permissions, QStringLiteral("Reset permissions"),
           QStringLiteral("Clears stale grants so you can grant fresh. Rarely needed."), reset);
}

// --- state ---------------------------------------------------------------------------------------

void SettingsView::preferenceChanged(const QString& changed) {
    // A binding runs when its key equals the changed key or begins with it and a slash. For
    // example a change to duckOtherAudioKey runs the switch's binding and "duckOtherAudioKey/dim",
    // but not a binding whose key merely starts with the same letters.
    for (auto it = m_bindings.cbegin(); it != m_bindings.cend(); ++it) {
        const QString& bound = it.key();
        if (bound == changed || bound.startsWith(changed + QLatin1Char('/')))
            it.value()();
    }
    // The global shortcuts key has no binding of its own; a change to it can alter the conflict
    // check, so the warnings are redrawn.
    if (changed == QLatin1String(PreferenceKeys::globalShortcutsKey))
        refreshHotkeyWarning();
}

void SettingsView::refreshBindings() {
    // Iterates a const view so the loop does not detach the container.
    for (const std::function<void()>& refresh : std::as_const(m_bindings))
        refresh();
}

void SettingsView::refreshKeyboardAccess() {
    // Without a reader both the direct-reading switch and the access notice are hidden; with one,
    // the notice row shows only when the reader has something to say.
    const EvdevKeyMonitor* reader = keyboardReader();
    const QString notice = reader ? reader->notice() : QString();
    setRowShown(hotkeys, QStringLiteral("Read keyboards directly"), reader != nullptr);
    setCaption(hotkeys, QStringLiteral("Keyboard access"), notice);
    setRowShown(hotkeys, QStringLiteral("Keyboard access"), !notice.isEmpty());
}

void SettingsView::refreshHotkeyWarning() {
    // Each warning is computed only for a bound shortcut; an unbound shortcut has no conflict and
    // no warning.
    HotkeyRecorder& recorder = HotkeyRecorder::shared();
    const std::optional<Shortcut> toggle = recorder.shortcut(ShortcutName::pushToTalk);
    const std::optional<Shortcut> reading = recorder.shortcut(ShortcutName::readAloud);
    m_hotkeyWarning = toggle ? HotkeyConflicts::check(*toggle) : std::nullopt;
    m_readAloudWarning = reading ? HotkeyConflicts::check(*reading) : std::nullopt;
    // Kept as a member so the constructor's early value is replaced by the recorder's state each
    // time.
    m_toggleUnbound = !toggle.has_value();
    setCaption(hotkeys, QStringLiteral("Hands-free conflict"), m_hotkeyWarning.value_or(QString()));
    setCaption(hotkeys, QStringLiteral("Read-aloud conflict"), m_readAloudWarning.value_or(QString()));
    // Captions are set before the rows are shown, so a row never appears with the previous
    // warning's text.
    setRowShown(hotkeys, QStringLiteral("Hands-free conflict"), m_hotkeyWarning.has_value());
    setRowShown(hotkeys, QStringLiteral("Read-aloud conflict"), m_readAloudWarning.has_value());
    setRowShown(hotkeys, QStringLiteral("No hands-free hotkey"), m_toggleUnbound);
}

void SettingsView::refreshMicrophoneMenu() {
    // The menu is found through its row, so this depends on buildWhileDictating having made that
    // row first.
    auto* devices = control<QComboBox>(dictating, QStringLiteral("Microphone"));
    const QString stored = storedString(PreferenceKeys::inputDeviceUIDKey, QString());
    // Signals are blocked while the list is cleared and refilled, so the intermediate selections
    // are not reported.
    const QSignalBlocker quiet(devices);
    devices->clear();
    devices->addItem(QStringLiteral("Auto-detect"), QString());
    bool present = false;
    // Also checks whether the stored UID is among the listed devices.
    for (const AudioInputDevices::Device& device : m_inputDevices) {
        devices->addItem(device.name, device.uid);
        present = present || device.uid == stored;
    }
    // The stored choice stays selected while its device is away.
    if (!stored.isEmpty() && !present)
        devices->addItem(QStringLiteral("Disconnected device"), stored);
    devices->setCurrentIndex(devices->findData(stored));
}

void SettingsView::refreshPermissions() {
    // Every direct child is deleted and the pill and button built again, so repeated calls never
    // stack widgets.
    auto* mic = control(permissions, QStringLiteral("Microphone"));
    qDeleteAll(mic->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    const bool granted = m_micStatus == MicrophoneAccess::Status::granted;
    mic->layout()->addWidget(granted ? new StatusPill(PillKind::ok, QStringLiteral("Granted"), true)
                                     : new StatusPill(PillKind::warn, QStringLiteral("Needed"), true));
    // Only an undecided status offers a request; a denied one offers the system settings pane, and
    // a granted one neither.
    if (m_micStatus == MicrophoneAccess::Status::notDetermined) {
        DSButton* allow = ghostButton(QStringLiteral("Allow…"));
        connect(allow, &QAbstractButton::clicked, this, [this] {
            // The flag is cleared first, so a click always makes a new request even after the
            // automatic one.
            m_microphoneAsked = false;
            requestMicrophone();
        });
        mic->layout()->addWidget(allow);
    } else if (m_micStatus == MicrophoneAccess::Status::denied) {
        DSButton* open = ghostButton(QStringLiteral("Open Settings"));
        connect(open, &QAbstractButton::clicked, this,
                [] { Permissions::openPane(QStringLiteral("Privacy_Microphone")); });
        mic->layout()->addWidget(open);
    }

    auto* access = control(permissions, QStringLiteral("Accessibility"));
    qDeleteAll(access->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    // The typing permission gets only a pill; no button is offered.
    access->layout()->addWidget(m_axTrusted ? new StatusPill(PillKind::ok, QStringLiteral("Granted"), true)
                                            : new StatusPill(PillKind::warn, QStringLiteral("Needed"), true));
    // No session grants typing on request: where it is missing (Wayland, for now), the caption
    // says why and there is nothing to press.
    setCaption(permissions, QStringLiteral("Accessibility"),
               m_axTrusted ? QStringLiteral("So Corvalen can type into any app.")
                           : inputTrust().untrustedReason());

    // Reset is offered when the microphone is denied, or when the microphone is settled either way
    // and typing is still not allowed. While the microphone is undecided, an untrusted typing
    // state alone does not show it.
    const bool micSettled = m_micStatus != MicrophoneAccess::Status::notDetermined;
    setRowShown(permissions, QStringLiteral("Reset permissions"),
                m_micStatus == MicrophoneAccess::Status::denied || (micSettled && !m_axTrusted));

    // Linux shows no prompt: the sound server answers at once, so the page asks once by itself.
    if (m_micStatus == MicrophoneAccess::Status::notDetermined && !m_microphoneAsked)
        requestMicrophone();
}

void SettingsView::requestMicrophone() {
    // One outstanding request at a time; the Allow button clears the flag before calling.
    if (m_microphoneAsked)
        return;
    m_microphoneAsked = true;
    // Blocks for up to about 2 s when the server does not answer; the poll shows the answer.
    MicrophoneAccess* access = &microphone();
    // The request runs on the utility pool, so the page's thread is not held while it waits.
    Async::utilityPool().start([access] { access->requestAccess(); });
}

void SettingsView::refreshClaude() {
    // The row stays stored under "Connection" even though its shown title changes to the state.
    Row& row = m_rows[claude + QStringLiteral("/Connection")];
    row.row->titleText()->setText(m_claudeConnected ? QStringLiteral("Connected")
                                                    : QStringLiteral("Not connected"));
    // An error from the last connect or disconnect replaces the default caption until a later
    // success clears it.
    setCaption(claude, QStringLiteral("Connection"),
               m_claudeError.value_or(QStringLiteral(
                   "Answer Claude from a Corvalen card instead of switching windows. Adds one entry to "
                   "~/.claude/settings.json, and keeps a backup beside it.")));
    // Exactly one button stays visible: Disconnect when connected, Connect otherwise, matched by
    // button text.
    const QList<DSButton*> buttons = row.trailing->findChildren<DSButton*>();
    for (DSButton* button : buttons)
        button->setVisible((button->text() == QLatin1String("Disconnect")) == m_claudeConnected);
}

void SettingsView::refreshLogin() {
    auto* toggle = control<QAbstractButton>(general, QStringLiteral("Launch at login"));
    // The flag keeps setChecked's toggled signal from calling setLaunchOnLogin and writing the
    // entry again.
    m_syncing = true;
    toggle->setChecked(m_launchOnLogin);
    m_syncing = false;
}

void SettingsView::setLaunchOnLogin(bool enabled) {
    // Set before the write so the next poll does not see a difference and redraw the switch
    // mid-change.
    m_launchOnLogin = enabled;
    const Result<void> written = LoginItem::setEnabled(enabled, QCoreApplication::applicationFilePath());
    // A folder that cannot be written: the switch goes back to what the desktop will really do.
    if (!written) {
        // On failure the value is read back from the desktop and the switch is redrawn to match
        // it.
        m_launchOnLogin = LoginItem::isEnabled();
        refreshLogin();
    }
}

void SettingsView::toggleClaude() {
    AgentBridge& bridge = AgentBridge::shared();
    // Chooses by the page's cached state, which toggleClaude and the refresh calls keep in step
    // with HookInstaller.
    if (m_claudeConnected) {
        const Result<void> removed = HookInstaller::disconnect();
        if (!removed) {
            // The bridge keeps running: the hook may still send requests.
            m_claudeError = QString::fromStdString(removed.error().sentence);
            m_claudeConnected = HookInstaller::isConnected();
            refreshClaude();
            return;
        }
        // Stopped only after the hook is gone.
        bridge.stop();
    } else {
        const Result<void> added = HookInstaller::connect(claudeEvents());
        if (!added) {
            m_claudeError = QString::fromStdString(added.error().sentence);
            m_claudeConnected = HookInstaller::isConnected();
            refreshClaude();
            return;
        }
        // The callback is set before start, so a pending request that arrives at once already
        // refreshes the agent panel.
        bridge.setOnPendingChange([] { Services::refreshAgentPanel(); });
        bridge.start();
    }
    // Success on either path clears any earlier error and reads the state back before redrawing.
    m_claudeError.reset();
    m_claudeConnected = HookInstaller::isConnected();
    refreshClaude();
}

void SettingsView::kindSwitchChanged() {
    // With no hook installed there is nothing to re-register; the switch's stored value is used at
    // the next connect.
    if (!m_claudeConnected)
        return;
    // Connecting again with the current list replaces the registered events; an error stays in the
    // caption and the state is read back either way.
    const Result<void> registered = HookInstaller::connect(claudeEvents());
    if (registered)
        m_claudeError.reset();
    else
        m_claudeError = QString::fromStdString(registered.error().sentence);
    m_claudeConnected = HookInstaller::isConnected();
    refreshClaude();
}

// These accessors expose the open dialogs, or null when none is open.
QMessageBox* SettingsView::deleteHistoryDialog() const {
    return m_deleteHistoryDialog;
}

QMessageBox* SettingsView::repairDialog() const {
    return m_repairDialog;
}

void SettingsView::askDeleteHistory() {
    // While a dialog is held, another click does nothing, so two confirmations cannot be open at
    // once.
    if (m_deleteHistoryDialog)
        return;
    m_deleteHistoryDialog = openDestructiveConfirmation(
        this, QStringLiteral("Delete all dictation history?"),
        QStringLiteral("Everything moves to the Trash — recoverable until you empty it."),
        QStringLiteral("Delete All"), [] { HistoryStore::shared().deleteAll(); });
}

void SettingsView::askRepair() {
    // Same guard as history deletion, for the permissions reset dialog.
    if (m_repairDialog)
        return;
    m_repairDialog = openDestructiveConfirmation(
        this, QStringLiteral("Reset Corvalen's permissions?"),
        QStringLiteral("Shortcuts, key monitors and the microphone are set up again."),
        QStringLiteral("Reset"), [] { Permissions::repair(); });
}

// --- poll ----------------------------------------------------------------------------------------

bool SettingsView::pollOnce() {
    // Nothing is read while the main window is missing, hidden or minimized; the caller then waits
    // longer before asking again.
    MainWindow* window = MainWindow::window();
    if (!window || !window->isVisible() || window->isMinimized())
        return false;
    // Counts the reads that passed the visibility check.
    ++m_pollReads;
    // Each field changes only when its value does, so an unchanged state redraws nothing.
    const MicrophoneAccess::Status mic = microphone().status();
    const bool trusted = inputTrust().isTrusted();
    if (mic != m_micStatus || trusted != m_axTrusted) {
        m_micStatus = mic;
        m_axTrusted = trusted;
        refreshPermissions();
    }
    const bool login = LoginItem::isEnabled();
    if (login != m_launchOnLogin) {
        m_launchOnLogin = login;
        refreshLogin();
    }
    // The device list is compared as a whole, so a rename or reorder also rebuilds the menu.
    std::vector<AudioInputDevices::Device> devices = AudioInputDevices(audioInput()).list();
    if (devices != m_inputDevices) {
        m_inputDevices = std::move(devices);
        refreshMicrophoneMenu();
    }
    return true;
}

QCoro::Task<void> SettingsView::poll(QPointer<SettingsView> page, CancelToken token) {
    if (!page)
        co_return;
    // The conflict warnings are drawn once as the coroutine starts, before the first poll.
    page->refreshHotkeyWarning();
    // The page is checked after each sleep, since it may have been destroyed while the coroutine
    // waited.
    while (!token.isCancelled() && page) {
        const bool read = page->pollOnce();
        // Waits 1.5 s after a read and 2 s after a skipped one; a cancelled sleep returns false
        // and ends the loop.
        if (!co_await Async::sleep(read ? 1500ms : 2000ms, token))
            co_return;
    }
}

// --- rows ----------------------------------------------------------------------------------------

DSRow* SettingsView::row(const QString& section, const QString& title) const {
    // Rows are looked up by "section/title" first.
    auto it = m_rows.constFind(section + QLatin1Char('/') + title);
    if (it == m_rows.cend()) {
        // The connection row is found by the title it shows.
        if (section == claude &&
            (title == QLatin1String("Connected") || title == QLatin1String("Not connected"))) {
            const Row& connection = m_rows[claude + QStringLiteral("/Connection")];
            return connection.row->titleText()->text() == title ? connection.row : nullptr;
        }
        return nullptr;
    }
    return it->row;
}

QWidget* SettingsView::control(const QString& section, const QString& title) const {
    auto it = m_rows.constFind(section + QLatin1Char('/') + title);
    if (it == m_rows.cend()) {
        // Falls back to row's title matching; a found row can only be the connection row, so its
        // trailing widget is returned.
        DSRow* found = row(section, title);
        return found ? m_rows[claude + QStringLiteral("/Connection")].trailing : nullptr;
    }
    return it->trailing;
}

bool SettingsView::isRowShown(const QString& section, const QString& title) const {
    auto it = m_rows.constFind(section + QLatin1Char('/') + title);
    // Uses isHidden, which reflects only an explicit hide, so a row counts as shown even while the
    // page itself is off screen.
    return it != m_rows.cend() && !it->holder->isHidden();
}

bool SettingsView::isRowDimmed(const QString& section, const QString& title) const {
    auto it = m_rows.constFind(section + QLatin1Char('/') + title);
    // Dimming disables the row, so its enabled state is what is reported.
    return it != m_rows.cend() && !it->row->isEnabled();
}

QString SettingsView::valueLabel(const QString& section, const QString& title) const {
    // Goes through control so the connection row's shown titles work here too.
    QWidget* trailing = control(section, title);
    if (!trailing)
        return {};
    // Only makeSlider sets this property; other controls give an empty string.
    auto* label = qobject_cast<QLabel*>(trailing->property("valueLabel").value<QObject*>());
    return label ? label->text() : QString();
}

QStringList SettingsView::shownRows(const QString& section) const {
    QStringList titles;
    // The section list is found by the object name addSection gave it, so the argument is a
    // section title.
    auto* list = content()->findChild<QWidget*>(section);
    if (!list)
        return titles;
    // Walks the holders in layout order, skipping hidden ones, and reports each row's shown title,
    // so the connection row appears as "Connected" or "Not connected".
    for (int i = 0; i < list->layout()->count(); ++i) {
        QWidget* holder = list->layout()->itemAt(i)->widget();
        if (!holder || holder->isHidden())
            continue;
        if (auto* dsRow = holder->findChild<DSRow*>())
            titles << dsRow->titleText()->text();
    }
    return titles;
}

void SettingsView::setRowShown(const QString& section, const QString& title, bool shown) {
    auto it = m_rows.find(section + QLatin1Char('/') + title);
    // An unknown section or title does nothing.
    if (it != m_rows.end())
        it->holder->setVisible(shown);
}

void SettingsView::setRowDimmed(const QString& section, const QString& title, bool dimmed) {
    auto it = m_rows.find(section + QLatin1Char('/') + title);
    if (it == m_rows.end())
        return;
    // Disabling also keeps the row's control from taking input while dimmed.
    it->row->setEnabled(!dimmed);
    // The effect only while dimmed: an effect draws its widget through an offscreen pass, which
    // an undimmed row does not need.
    if (!dimmed) {
        it->row->setGraphicsEffect(nullptr);
        return;
    }
    // The new effect is parented to the row, and setGraphicsEffect deletes any effect already
    // installed, so repeated dimming does not pile up effects.
    auto* effect = new QGraphicsOpacityEffect(it->row);
    effect->setOpacity(0.4);
    it->row->setGraphicsEffect(effect);
}

void SettingsView::setCaption(const QString& section, const QString& title, const QString& caption) {
    auto it = m_rows.find(section + QLatin1Char('/') + title);
    // Rows made without caption text ignore the call, as do unknown rows.
    if (it != m_rows.end() && it->row->captionText())
        it->row->captionText()->setText(caption);
}
