/*
 * Answers the test commands that arrive as text lines. `run` splits a line at its first space into
 * a command word and the rest, then dispatches on the word. Each branch either reads one of the
 * program's shared objects or drives it: the dictation controller's recorder, the HUD and agent
 * panels, the main window, Help, the first-run flow, or the app state. It returns a text answer:
 * "ok", a report, or a line that starts with "error: ". `run` does not check `enabled()` itself,
 * so its caller decides whether hooks are on. `shortenedMs` lets two launch waits be overridden
 * only when hooks are on.
 */
#include "App/TestHooks.h"

#include "Agent/AgentCardView.h"
#include "Agent/AgentPanel.h"
#include "Agent/AgentPanelController.h"
#include "Agent/AgentPanelRootView.h"
#include "Agent/AgentScrollBlock.h"
#include "Agent/HookInstaller.h"
#include "Engine/AudioRecorder.h"
#include "Engine/DictationController.h"
#include "Engine/HotkeyConflicts.h"
#include "Engine/LevelBuffer.h"
#include "HUD/HUDController.h"
#include "HUD/OverlayPanel.h"
#include "HUD/WaveformView.h"
#include "MainWindow/HelpView.h"
#include "MainWindow/MainWindow.h"
#include "Onboarding/OnboardingView.h"
#include "State/AppState.h"
#include "Support/Diagnostics.h"
#include "UI/AuxWindows.h"
#include "UI/DSButton.h"
#include "UI/DSText.h"
#include "Updates/UpdateInstaller.h"

#include <QAbstractButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QToolTip>
#include <algorithm>
#include <array>

namespace TestHooks {

// Only the exact value "1" turns the hooks on; "true", "yes", an empty value or an unset variable
// leave them off.
bool enabled() {
    return qEnvironmentVariable("CORVALEN_TEST_HOOKS") == QLatin1String("1");
}

namespace {

// Falls back to `normalMs` unless the hooks are on and the variable parses as a positive integer:
// "250" gives 250, while "0", "-5", "abc" or an unset variable give `normalMs`.
int shortenedMs(const char* variable, int normalMs) {
    if (!enabled())
        return normalMs;
    bool ok = false;
    const int shortened = qEnvironmentVariableIntValue(variable, &ok);
    // `ok` rejects text that doesn't parse, and the positive check rejects zero and negatives, so
    // a bad value can never remove the wait entirely.
    return ok && shortened > 0 ? shortened : normalMs;
}

} // namespace

int trayHostWaitMs(int normalMs) {
    return shortenedMs("CORVALEN_TEST_TRAY_WAIT_MS", normalMs);
}

int portalWaitMs(int normalMs) {
    return shortenedMs("CORVALEN_TEST_PORTAL_WAIT_MS", normalMs);
}

namespace {

// The origin is the widget's top-left mapped to global screen coordinates; width and height are
// the widget's own size.
QString rectText(const QWidget* widget) {
    const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
    return QStringLiteral("%1 %2 %3 %4")
        .arg(origin.x())
        .arg(origin.y())
        .arg(widget->width())
        .arg(widget->height());
}

// "<visible> <x> <y> <width> <height> <window id>", then for each button, well and selectable
// text of the card shown a tab, its name, a tab and its global rectangle; a well adds its scroll
// position.
QString agentPanelReport() {
    const AgentPanelController& controller = AgentPanelController::shared();
    const AgentPanel* panel = controller.panel();
    const QRect frame = panel->geometry();
    QString answer = QStringLiteral("%1 %2 %3 %4 %5 %6")
                         .arg(panel->isVisible() ? 1 : 0)
                         .arg(frame.x())
                         .arg(frame.y())
                         .arg(frame.width())
                         .arg(frame.height())
                         .arg(panel->winId());
    // A missing card or a hidden panel leaves the answer as the header alone, with no per-widget
    // entries.
    const AgentCardView* card = controller.rootView()->card();
    if (!card || !panel->isVisible())
        return answer;
    answer += QStringLiteral("\tcard\t") + rectText(card);
    // `findChildren` searches recursively. `isVisibleTo(card)` asks whether the widget would be
    // shown along with the card, so widgets on hidden parts of the card are skipped.
    for (const QWidget* widget : card->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(card))
            continue;
        // Each widget is reported as the first kind it matches, checked in this order; widgets of
        // other types add nothing. A button with an empty accessible name yields two tabs in a
        // row.
        if (const auto* well = qobject_cast<const AgentScrollBlock*>(widget))
            answer += QStringLiteral("\twell\t") + rectText(well) + QLatin1Char(' ') +
                      QString::number(well->verticalScrollBar()->value());
        else if (qobject_cast<const QTextEdit*>(widget))
            answer += QStringLiteral("\ttext\t") + rectText(widget);
        else if (qobject_cast<const QAbstractButton*>(widget))
            answer += QLatin1Char('\t') + widget->accessibleName() + QLatin1Char('\t') + rectText(widget);
    }
    return answer;
}

// The names are used both ways: `run` looks a word up to set a state, and looks a kind up to name
// the current state. A kind missing from this table would answer "error: a state without a name".
constexpr std::array<std::pair<const char*, DictationState::Kind>, 8> kindNames{{
    {"idle", DictationState::Kind::idle},
    {"recording", DictationState::Kind::recording},
    {"transcribing", DictationState::Kind::transcribing},
    {"postProcessing", DictationState::Kind::postProcessing},
    {"pasted", DictationState::Kind::pasted},
    {"noSpeech", DictationState::Kind::noSpeech},
    {"error", DictationState::Kind::error},
    {"loadingModel", DictationState::Kind::loadingModel},
}};

// The first-run flow as the main window shows it: its page and the take's text on the last page,
// or a press of one of its buttons (the page's or the footer's) by title, as a click does; a
// disabled button refuses.
QString onboarding(const QString& rest) {
    // The main window may not exist yet; in that case the flow is null and the answer is "none".
    const MainWindow* window = MainWindow::window();
    OnboardingView* flow = window ? window->findChild<OnboardingView*>() : nullptr;
    if (!flow || !flow->isVisible())
        return QStringLiteral("none");
    // With no argument, the result text is looked up by the object name "result" on the current
    // page. It counts only while it is visible within the flow, so a page that shows no result
    // gives, for example, "2 5\t" with nothing after the tab.
    if (rest.isEmpty()) {
        const DSText* result =
            flow->page() ? flow->page()->findChild<DSText*>(QStringLiteral("result")) : nullptr;
        const QString shown = result && result->isVisibleTo(flow) ? result->text() : QString();
        return QStringLiteral("%1 %2\t%3").arg(flow->step()).arg(flow->steps()).arg(shown);
    }
    if (!rest.startsWith(QLatin1String("press ")))
        return QStringLiteral("error: onboarding, or onboarding press <title>");
    // The prefix "press " is six characters long, so the title keeps any spaces of its own:
    // "onboarding press Get started" gives the title "Get started".
    const QString title = rest.mid(6);
    // The first visible button whose text matches exactly, case included, is used. If that button
    // is disabled, the call refuses without looking further.
    for (DSButton* button : flow->findChildren<DSButton*>()) {
        if (!button->isVisibleTo(flow) || button->text() != title)
            continue;
        if (!button->isEnabled())
            return QStringLiteral("error: ") + title + QStringLiteral(" is disabled");
        button->click();
        return QStringLiteral("ok");
    }
    return QStringLiteral("error: the flow shows no button ") + title;
}

} // namespace

QString run(const QString& line) {
    // "state error mic lost" splits into the command "state" and the rest "error mic lost". A line
    // with no space leaves `rest` empty.
    const QString command = line.section(QLatin1Char(' '), 0, 0);
    const QString rest = line.section(QLatin1Char(' '), 1);
    if (command == QLatin1String("level")) {
        bool ok = false;
        const float level = rest.toFloat(&ok);
        if (!ok)
            return QStringLiteral("error: level needs a number");
        // The same level is pushed three times, so the newest three entries in the recorder's
        // level ring all hold it. No range check is made on the number.
        for (int i = 0; i < 3; ++i)
            DictationController::shared().recorder().levels().push(level);
        return QStringLiteral("ok");
    }
    // The take's recorder on its own, without a model: what the waveform reads while it records.
    if (command == QLatin1String("record")) {
        AudioRecorder& recorder = DictationController::shared().recorder();
        if (rest == QLatin1String("stop")) {
            recorder.stop();
            return QStringLiteral("ok");
        }
        if (rest != QLatin1String("start"))
            return QStringLiteral("error: record start or record stop");
        const Result<void> started = recorder.start();
        return started ? QStringLiteral("ok")
                       : QStringLiteral("error: ") + QString::fromStdString(started.error().sentence);
    }
    // The loudest of the newest levels the HUD's waveform reads.
    if (command == QLatin1String("wave")) {
        const LevelBuffer* source = WaveformView::levelSource();
        // Reports the largest of the newest six levels; "none" while the waveform has no source.
        return source ? QString::number(source->recentMax(6)) : QStringLiteral("none");
    }
    if (command == QLatin1String("hud")) {
        const RecordingPanel* panel = HUDController::shared().panel();
        const QRect frame = panel->geometry();
        return QStringLiteral("%1 %2 %3 %4 %5 %6")
            .arg(panel->isVisible() ? 1 : 0)
            .arg(frame.x())
            .arg(frame.y())
            .arg(frame.width())
            .arg(frame.height())
            .arg(panel->winId());
    }
    if (command == QLatin1String("agent"))
        return agentPanelReport();
    if (command == QLatin1String("tooltip"))
        return QToolTip::isVisible() ? QToolTip::text() : QStringLiteral("none");
    if (command == QLatin1String("conflict")) {
        const std::optional<Shortcut> shortcut = Shortcut::fromText(rest);
        if (!shortcut)
            return QStringLiteral("error: conflict needs a shortcut such as Ctrl+q");
        // `check` yields a sentence only when the shortcut conflicts; otherwise the answer is
        // "none".
        return HotkeyConflicts::check(*shortcut).value_or(QStringLiteral("none"));
    }
    if (command == QLatin1String("signature")) {
        // The diagnostics report's signature line, as a support mail would carry it.
        const QString report = QCoro::waitFor(Diagnostics::report());
        // The first line with the prefix is returned whole, prefix included.
        for (const QString& reportLine : report.split(QLatin1Char('\n')))
            if (reportLine.startsWith(QLatin1String("Signature: ")))
                return reportLine;
        return QStringLiteral("error: the report has no signature line");
    }
    if (command == QLatin1String("update-refusal")) {
        const std::optional<UpdateInstaller::Refusal> refusal = UpdateInstaller::shared().replaceRefusal();
        return refusal ? refusal->sentence : QStringLiteral("none");
    }
    if (command == QLatin1String("connect")) {
        // Connects the coding agent's hooks as Settings does, to the helper this program finds.
        const Result<void> connected = HookInstaller::connect(HookInstaller::allEvents());
        return connected ? QStringLiteral("ok")
                         : QStringLiteral("error: ") + QString::fromStdString(connected.error().sentence);
    }
    if (command == QLatin1String("window")) {
        // "visible x y width height id" of the main window; "0" before it is made.
        const MainWindow* window = MainWindow::window();
        if (!window)
            return QStringLiteral("0");
        const QRect frame = window->geometry();
        return QStringLiteral("%1 %2 %3 %4 %5 %6")
            .arg(window->isVisible() ? 1 : 0)
            .arg(frame.x())
            .arg(frame.y())
            .arg(frame.width())
            .arg(frame.height())
            .arg(window->winId());
    }
    // Shows the main window on Help and presses the button of the row (or footer button) with
    // this title, as a click does: the links, copies and windows it opens are the real ones.
    if (command == QLatin1String("help")) {
        // Shows the window first, so that the window and its Help view exist before the lookup.
        MainWindow::show(SidebarSection::help);
        const HelpView* help = MainWindow::window()->findChild<HelpView*>();
        // The button is looked up by its title through `HelpView`; an unknown title gives an error
        // without clicking anything.
        DSButton* button = help ? help->button(rest) : nullptr;
        if (!button)
            return QStringLiteral("error: Help has no button ") + rest;
        button->click();
        return QStringLiteral("ok");
    }
    if (command == QLatin1String("aux")) {
        // "visible id" of a secondary window ("about", "whatsnew", …); "0" while there is none.
        const QWidget* window = AuxWindows::window(rest);
        if (!window)
            return QStringLiteral("0");
        return QStringLiteral("%1 %2").arg(window->isVisible() ? 1 : 0).arg(window->winId());
    }
    if (command == QLatin1String("onboarding"))
        return onboarding(rest);
    if (command != QLatin1String("state"))
        return QStringLiteral("error: unknown command");
    // A second split: "error mic lost" gives the kind "error" and the payload "mic lost".
    const QString kind = rest.section(QLatin1Char(' '), 0, 0);
    const QString payload = rest.section(QLatin1Char(' '), 1);
    using Kind = DictationState::Kind;
    // A bare "state" names the current kind by searching the table backwards.
    if (kind.isEmpty()) {
        const Kind now = AppState::shared().dictationState().kind();
        for (const auto& [name, value] : kindNames)
            if (value == now)
                return QLatin1String(name);
        return QStringLiteral("error: a state without a name");
    }
    // A linear, case-sensitive match over the eight names, so "Idle" counts as an unknown state.
    const auto named = std::ranges::find_if(
        kindNames, [&](const auto& entry) { return kind == QLatin1String(entry.first); });
    if (named == kindNames.end())
        return QStringLiteral("error: unknown state");
    // Only `error` and `loadingModel` use the payload; the other kinds ignore any text after their
    // name.
    DictationState state;
    switch (named->second) {
    case Kind::idle:
        state = DictationState::idle();
        break;
    case Kind::recording:
        // The recording state is stamped with the current time, as if a take had just begun.
        state = DictationState::recording(DictationState::Clock::now());
        break;
    case Kind::transcribing:
        state = DictationState::transcribing();
        break;
    case Kind::postProcessing:
        state = DictationState::postProcessing();
        break;
    case Kind::pasted:
        state = DictationState::pasted();
        break;
    case Kind::noSpeech:
        state = DictationState::noSpeech();
        break;
    case Kind::error:
        state = DictationState::error(payload);
        break;
    case Kind::loadingModel:
        // "state loadingModel" carries no fraction, while "state loadingModel 0.4" carries 0.4.
        // Text that does not parse converts to 0.
        state = payload.isEmpty() ? DictationState::loadingModel()
                                  : DictationState::loadingModel(payload.toDouble());
        break;
    }
    // Replaces the shared dictation state directly, without going through the dictation
    // controller.
    AppState::shared().setDictationState(state);
    return QStringLiteral("ok");
}

} // namespace TestHooks
