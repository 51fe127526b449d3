#include "Engine/HotkeyManager.h"

#include "Engine/HotkeyGestures.h"
#include "Engine/HotkeyRecorder.h"
#include "Platform/GlobalShortcuts.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyInjector.h"
#include "Platform/KeyMonitor.h"
#include "State/AppState.h"
#include "Support/Async.h"
#include "Support/CVLog.h"
#include "Support/PreferenceKeys.h"
#include "Support/SharedInstances.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <memory>
#include <vector>

namespace {

constexpr auto trustInterval = std::chrono::seconds(30);

struct ManagerState {
    HotkeyManager::Facilities facilities;
    bool suspended = false;
    bool wasTrusted = false;
    bool tappedThisTake = false;
    std::unique_ptr<QTimer> trustWatcher;
    // Owns every connection install() made, so dropping it disconnects them all.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
};

std::unique_ptr<ManagerState>& state() {
    static std::unique_ptr<ManagerState> instance;
    return instance;
}

HotkeyGestures* gestures() {
    return state() ? state()->facilities.gestures : nullptr;
}

// Every action runs later on the main thread, after the handler has returned, and only while
// the installation that posted it is still the current one.
void post(void (*action)(HotkeyGestures&)) {
    HotkeyGestures* target = gestures();
    if (!target)
        return;
    Async::postToMain([target, action] {
        if (gestures() == target)
            action(*target);
    });
}

void endPushToTalk(HotkeyGestures& g) {
    g.clearOptionPress();
    if (g.isPushToTalkSession())
        g.cancelDictation();
}

// The keys of our shortcuts as grabbed or bound now (under the desktop's shortcuts portal, the
// ones the user chose in its dialog, not the ones we asked for). Their keys are on their way to
// the shortcut: pressed while Alt is held, they neither cancel nor end a hold-Alt take, and the
// shortcut then acts on it (the toggle makes it a toggle take).
std::vector<Shortcut> grabbedShortcuts() {
    std::vector<Shortcut> grabbed;
    HotkeyRecorder& recorder = HotkeyRecorder::shared();
    for (ShortcutName name : {ShortcutName::pushToTalk, ShortcutName::readAloud}) {
        const std::vector<Shortcut> active = recorder.activeShortcuts(name);
        grabbed.insert(grabbed.end(), active.begin(), active.end());
    }
    return grabbed;
}

// The modifiers held so far could still become one of our shortcuts.
bool isOnTheWayToAShortcut(KeyModifiers held) {
    for (const Shortcut& shortcut : grabbedShortcuts()) {
        if ((held & ~shortcut.modifiers) == 0)
            return true;
    }
    return false;
}

// The key, with the modifiers held, is one of our shortcuts.
bool completesAShortcut(std::uint32_t keysym, KeyModifiers held) {
    for (const Shortcut& shortcut : grabbedShortcuts()) {
        if (keysym && shortcut.keysym == keysym && shortcut.modifiers == held)
            return true;
    }
    return false;
}

void modifiersChanged(KeyModifiers held, bool altKey) {
    if (!state() || state()->suspended)
        return;
    if (held == KeyModifier::alt) {
        // Shift released while Alt stays down is not a new Alt press.
        if (!HotkeyManager::holdOptionEnabled() || !altKey)
            return;
        post([](HotkeyGestures& g) { g.optionDown(); });
    } else if (held & (KeyModifier::shift | KeyModifier::control | KeyModifier::super)) {
        if (isOnTheWayToAShortcut(held))
            return;
        // An Alt chord never starts push-to-talk and ends one at once.
        post(endPushToTalk);
    } else if (held == KeyModifier::none) {
        post([](HotkeyGestures& g) { g.optionUp(); });
    }
}

void escapePressed(HotkeyGestures& g) {
    g.stopReadAloud();
    g.dismissCurrentAgentCard();
    using Kind = DictationState::Kind;
    switch (AppState::shared().dictationState().kind()) {
    case Kind::loadingModel:
    case Kind::recording:
    case Kind::transcribing:
    case Kind::postProcessing:
        g.cancelDictation();
        break;
    case Kind::idle:
    case Kind::error:
    case Kind::pasted:
    case Kind::noSpeech:
        // A hold-Alt take still inside its arm delay.
        endPushToTalk(g);
        break;
    }
}

void keyPressed(bool escape, std::uint32_t keysym) {
    if (!state() || state()->suspended)
        return;
    if (escape) {
        post(escapePressed);
        return;
    }
    const KeyMonitor* monitor = state()->facilities.monitor;
    if (monitor && completesAShortcut(keysym, monitor->heldModifiers()))
        return;
    post(endPushToTalk);
}

// Firefox, LibreOffice and Electron applications open their menu bar when Alt is released
// alone, and the paste would land in the menu. One Ctrl tap while Alt is down makes the
// release part of a chord.
void dictationStateChanged() {
    ManagerState* s = state().get();
    if (!s)
        return;
    const bool recording = AppState::shared().dictationState().is(DictationState::Kind::recording);
    if (!recording) {
        s->tappedThisTake = false;
        return;
    }
    if (s->tappedThisTake || !s->facilities.gestures || !s->facilities.gestures->isPushToTalkSession())
        return;
    if (s->facilities.monitor && s->facilities.injector && s->facilities.monitor->isAltHeld()) {
        s->tappedThisTake = true;
        s->facilities.injector->send(KeyChord::controlTap);
    }
}

void addMonitors() {
    ManagerState* s = state().get();
    if (!s->facilities.monitor)
        return;
    QObject::connect(s->facilities.monitor, &KeyMonitor::modifiersChanged, s->context.get(),
                     &modifiersChanged);
    QObject::connect(s->facilities.monitor, &KeyMonitor::keyPressed, s->context.get(), &keyPressed);
    s->facilities.monitor->start();
}

void removeMonitors() {
    ManagerState* s = state().get();
    if (!s->facilities.monitor)
        return;
    QObject::disconnect(s->facilities.monitor, nullptr, s->context.get(), nullptr);
    s->facilities.monitor->stop();
}

} // namespace

void HotkeyManager::install(Facilities facilities) {
    uninstall();
    state() = std::make_unique<ManagerState>();
    state()->facilities = facilities;
    SharedInstances::registerReset([] { HotkeyManager::uninstall(); });
    QObject* context = state()->context.get();
    HotkeyRecorder& recorder = HotkeyRecorder::shared();
    if (facilities.shortcuts)
        recorder.setGlobalShortcuts(facilities.shortcuts);

    if (!recorder.shortcut(ShortcutName::pushToTalk))
        CVLog::emit(std::string_view("no toggle shortcut bound — hold-Alt is the only way to dictate"));
    recorder.onKeyDown(ShortcutName::pushToTalk, [] {
        if (!suspended())
            post([](HotkeyGestures& g) { g.toggleDictation(); });
    });
    recorder.onKeyDown(ShortcutName::readAloud, [] {
        if (!suspended())
            post([](HotkeyGestures& g) { g.toggleReadAloud(); });
    });
    QObject::connect(&recorder, &HotkeyRecorder::capturingChanged, context,
                     [](bool active) { setSuspended(active); });
    QObject::connect(&AppState::shared(), &AppState::dictationStateChanged, context, &dictationStateChanged);
    addMonitors();
    armTrustWatcher();
}

void HotkeyManager::uninstall() {
    if (!state())
        return;
    removeMonitors();
    state().reset();
}

void HotkeyManager::useShortcuts(GlobalShortcuts* shortcuts) {
    if (!state())
        return;
    state()->facilities.shortcuts = shortcuts;
    HotkeyRecorder::shared().setGlobalShortcuts(shortcuts);
}

bool HotkeyManager::holdOptionEnabled() {
    return PreferenceKeys::holdOptionToTalk();
}

bool HotkeyManager::suspended() {
    return state() && state()->suspended;
}

void HotkeyManager::setSuspended(bool suspended) {
    if (!state() || state()->suspended == suspended)
        return;
    state()->suspended = suspended;
    if (suspended)
        post([](HotkeyGestures& g) { g.cancelDictation(); });
}

void HotkeyManager::armTrustWatcher() {
    ManagerState* s = state().get();
    if (!s)
        return;
    s->wasTrusted = s->facilities.trust && s->facilities.trust->isTrusted();
    s->trustWatcher = std::make_unique<QTimer>();
    s->trustWatcher->setTimerType(Qt::CoarseTimer);
    s->trustWatcher->setInterval(trustInterval);
    QObject::connect(s->trustWatcher.get(), &QTimer::timeout, [] {
        ManagerState* current = state().get();
        if (!current)
            return;
        const bool trusted = current->facilities.trust && current->facilities.trust->isTrusted();
        if (trusted != current->wasTrusted) {
            CVLog::emit(QStringLiteral("Accessibility %1 — reinstalling key monitors")
                            .arg(trusted ? QStringLiteral("granted") : QStringLiteral("revoked")));
            removeMonitors();
            addMonitors();
        }
        current->wasTrusted = trusted;
    });
    s->trustWatcher->start();
}

void HotkeyManager::perform(HotkeyCommand command) {
    if (!state() || state()->suspended)
        return;
    switch (command) {
    case HotkeyCommand::toggle:
        post([](HotkeyGestures& g) { g.toggleDictation(); });
        break;
    case HotkeyCommand::readAloud:
        post([](HotkeyGestures& g) { g.toggleReadAloud(); });
        break;
    case HotkeyCommand::cancel:
        post(escapePressed);
        break;
    case HotkeyCommand::hold:
        modifiersChanged(KeyModifier::alt, true);
        break;
    case HotkeyCommand::release:
        modifiersChanged(KeyModifier::none, true);
        break;
    }
}

std::optional<HotkeyCommand> HotkeyManager::commandNamed(const QString& word) {
    static const std::pair<const char*, HotkeyCommand> names[] = {
        {"toggle", HotkeyCommand::toggle},   {"read-aloud", HotkeyCommand::readAloud},
        {"cancel", HotkeyCommand::cancel},   {"hold", HotkeyCommand::hold},
        {"release", HotkeyCommand::release},
    };
    for (const auto& [name, command] : names)
        if (word == QLatin1String(name))
            return command;
    return std::nullopt;
}

void HotkeyManager::reinstall() {
    if (!state())
        return;
    HotkeyRecorder& recorder = HotkeyRecorder::shared();
    GlobalShortcuts* shortcuts = recorder.globalShortcuts();
    recorder.setGlobalShortcuts(nullptr);
    recorder.setGlobalShortcuts(shortcuts);
    removeMonitors();
    addMonitors();
}
