#include "Engine/Paster.h"

#include "Engine/HotkeyManager.h"
#include "Engine/HotkeyRecorder.h"
#include "Platform/GlobalShortcuts.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyInjector.h"
#include "Support/Async.h"
#include "Support/CVLog.h"
#include "Support/CancelToken.h"
#include "Support/SharedInstances.h"

#include <QCoreApplication>
#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int pasteTicks = 16;   // 1.6 s
constexpr int copiedTicks = 300; // 30 s
constexpr auto tick = 100ms;
constexpr auto chordReleaseLimit = 1000ms;
constexpr auto chordReleaseCheck = 10ms;
constexpr auto offerLimit = 1000ms;
constexpr auto offerCheck = 10ms;

struct PasterState {
    Paster::Backends backends;
    ClipboardSnapshot pendingSnapshot;
    std::optional<Paster::Disposition> pendingAction;
    long pendingChangeCount = 0;
    Clock::time_point pendingDeadline{};
    CancelToken restoreTask;
    // The change count right after our latest transcript write: while the clipboard still has
    // it, the clipboard holds that transcript and not something of the user's.
    std::optional<long> transcriptChangeCount;
    bool holdsSelection = false;
};

std::unique_ptr<PasterState>& stateSlot() {
    static std::unique_ptr<PasterState> instance;
    return instance;
}

PasterState& state() {
    auto& slot = stateSlot();
    if (!slot) {
        slot = std::make_unique<PasterState>();
        SharedInstances::registerReset([] {
            if (stateSlot())
                stateSlot()->restoreTask.cancel();
            stateSlot().reset();
        });
    }
    return *slot;
}

QString copiedOnlyReason(const QString& reason, bool incognito) {
    return reason + (incognito
                         ? QStringLiteral(" — text copied, and cleared from the clipboard in 30 seconds.")
                         : QStringLiteral(" — text copied to clipboard."));
}

void cancelRestoreTask(PasterState& s) {
    s.restoreTask.cancel();
    s.restoreTask = CancelToken();
}

void releaseSelection(PasterState& s) {
    if (s.holdsSelection && s.backends.clipboard)
        s.backends.clipboard->releaseSelection();
    s.holdsSelection = false;
}

void writeNoted(PasterState& s, const QString& text, bool concealed) {
    Paster::writeTranscript(text, *s.backends.clipboard, concealed);
    s.transcriptChangeCount = s.backends.clipboard->changeCount();
}

QCoro::Task<void> cleanupTask(Clipboard* clipboard, ClipboardSnapshot snapshot, bool clearOnly, int ticks,
                              long expected, CancelToken token) {
    // Ticks keep to their schedule, so the event loop's own delays do not add up over 300 of them.
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < ticks; ++i) {
        const auto due =
            std::chrono::duration_cast<std::chrono::milliseconds>(start + (i + 1) * tick - Clock::now());
        co_await Async::sleep(std::max(due, 0ms), token);
        if (token.isCancelled())
            co_return;
        if (clipboard->changeCount() != expected) {
            // Someone copied meanwhile: the clipboard is theirs now.
            PasterState& s = state();
            s.pendingAction.reset();
            releaseSelection(s);
            co_return;
        }
    }
    PasterState& s = state();
    if (clearOnly)
        clipboard->clear();
    else
        clipboard->write(snapshot);
    releaseSelection(s);
    s.pendingSnapshot.clear();
    s.pendingAction.reset();
}

void scheduleCleanup(PasterState& s, const ClipboardSnapshot& snapshot, int ticks) {
    s.pendingAction = snapshot.empty() ? Paster::Disposition::clear : Paster::Disposition::restore;
    s.pendingChangeCount = s.transcriptChangeCount.value_or(s.backends.clipboard->changeCount());
    s.pendingDeadline = Clock::now() + ticks * tick;
    cancelRestoreTask(s);
    cleanupTask(s.backends.clipboard, snapshot, snapshot.empty(), ticks, s.pendingChangeCount, s.restoreTask);
}

// An ordinary take on an empty clipboard leaves the transcript there; anything else is put back.
void scheduleCleanupIfNeeded(PasterState& s, const ClipboardSnapshot& snapshot, bool incognito, int ticks) {
    if (!snapshot.empty() || incognito) {
        scheduleCleanup(s, snapshot, ticks);
    } else {
        s.pendingSnapshot.clear();
        s.pendingAction.reset();
    }
}

// A take ended by the toggle shortcut may be ready before the user lets go of it. While the
// shortcut's key is down its grab has the keyboard, and a paste typed then reaches us instead of
// the window in front. Waits until the user's keys of the chord are up, at most about a second;
// false when the grab still has the keyboard.
QCoro::Task<bool> waitForShortcutKeysUp() {
    const auto keysDown = [] {
        GlobalShortcuts* shortcuts = HotkeyRecorder::shared().globalShortcuts();
        return shortcuts ? shortcuts->keysDown() : GlobalShortcuts::KeysDown{};
    };
    if (!keysDown().key)
        co_return true;
    const Clock::time_point deadline = Clock::now() + chordReleaseLimit;
    while (Clock::now() < deadline) {
        co_await Async::sleep(chordReleaseCheck);
        const GlobalShortcuts::KeysDown down = keysDown();
        if (!down.key && !down.modifiers)
            co_return true;
    }
    // Modifiers still down are lifted around the keystroke; a key still down would swallow it.
    co_return !keysDown().key;
}

// GNOME hands our X11 selections on to Wayland programs a moment after each write: a paste typed
// before that would insert what was there before, the user's earlier clipboard. Waits until the
// clipboard says the text is offered, at most about a second; after that the keys go anyway.
QCoro::Task<void> waitForClipboardOffered() {
    const Clock::time_point deadline = Clock::now() + offerLimit;
    while (Clock::now() < deadline) {
        const Clipboard* clipboard = state().backends.clipboard;
        if (!clipboard || clipboard->isOffered())
            co_return;
        co_await Async::sleep(offerCheck);
    }
}

bool isFrontmost(PasterState& s, const RunningApplication& application) {
    if (!s.backends.frontWindow)
        return false;
    const std::optional<RunningApplication> front = s.backends.frontWindow->frontmost();
    if (!front)
        return false;
    if (application.pid > 0)
        return front->pid == application.pid;
    return front->window == application.window;
}

} // namespace

void Paster::useBackends(Backends backends) {
    PasterState& s = state();
    cancelRestoreTask(s);
    s = PasterState();
    s.backends = backends;
}

Clipboard* Paster::clipboard() {
    return state().backends.clipboard;
}

InputTrust* Paster::trust() {
    return state().backends.trust;
}

QString Paster::transientType() {
    return QStringLiteral("org.nspasteboard.TransientType");
}
QString Paster::autoGeneratedType() {
    return QStringLiteral("org.nspasteboard.AutoGeneratedType");
}
QString Paster::concealedType() {
    return QStringLiteral("org.nspasteboard.ConcealedType");
}

void Paster::writeTranscript(const QString& text, Clipboard& clipboard, bool concealed) {
    ClipboardSnapshot formats{{QStringLiteral("text/plain"), text.toUtf8()},
                              {transientType(), QByteArrayLiteral("1")},
                              {autoGeneratedType(), QByteArrayLiteral("1")}};
    if (concealed) {
        formats.emplace_back(concealedType(), QByteArrayLiteral("1"));
        // What KDE's clipboard manager reads to keep a password out of its history.
        formats.emplace_back(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    }
    clipboard.write(formats);
}

ClipboardSnapshot Paster::rawItems(Clipboard& clipboard) {
    return clipboard.snapshot();
}

std::optional<RunningApplication> Paster::currentTarget() {
    PasterState& s = state();
    if (!s.backends.frontWindow)
        return std::nullopt;
    std::optional<RunningApplication> front = s.backends.frontWindow->frontmost();
    if (front && front->pid == QCoreApplication::applicationPid())
        return std::nullopt;
    return front;
}

QCoro::Task<PasteOutcome> Paster::deliver(QString text, bool incognito,
                                          std::optional<RunningApplication> target) {
    PasterState& s = state();
    if (!s.backends.clipboard || !s.backends.trust)
        co_return PasteOutcome::copiedOnly(
            copiedOnlyReason(QStringLiteral("Couldn’t send the paste keystroke"), incognito));
    Clipboard& clipboard = *s.backends.clipboard;
    cancelRestoreTask(s);

    // The clipboard still holding our previous transcript means its clean-up has not run: the
    // user's own clipboard is the one that delivery saved.
    ClipboardSnapshot snapshot;
    if (s.transcriptChangeCount && clipboard.changeCount() == *s.transcriptChangeCount)
        snapshot = s.pendingSnapshot;
    else
        snapshot = rawItems(clipboard);
    s.pendingSnapshot = snapshot;
    releaseSelection(s);

    if (!s.backends.trust->isTrusted()) {
        writeNoted(s, text, false);
        scheduleCleanupIfNeeded(s, snapshot, incognito, copiedTicks);
        s.backends.trust->requestTrust();
        HotkeyManager::armTrustWatcher();
        co_return PasteOutcome::copiedOnly(copiedOnlyReason(s.backends.trust->untrustedReason(), incognito));
    }

    bool cameForward = true;
    if (target && !isFrontmost(s, *target)) {
        cameForward = false;
        if (s.backends.frontWindow && !s.backends.frontWindow->isTerminated(*target)) {
            s.backends.frontWindow->activate(*target);
            for (int check = 0; check < 10; ++check) {
                co_await Async::sleep(50ms);
                if (isFrontmost(state(), *target)) {
                    cameForward = true;
                    break;
                }
            }
        }
    }
    PasterState& now = state();

    if (!cameForward) {
        const QString name = target->name.isEmpty() ? QStringLiteral("That app") : target->name;
        if (!incognito)
            CVLog::emit(name + QStringLiteral(" wouldn’t come forward — the take stayed on the clipboard"),
                        true);
        writeNoted(now, text, false);
        scheduleCleanupIfNeeded(now, snapshot, incognito, copiedTicks);
        co_return PasteOutcome::copiedOnly(
            copiedOnlyReason(name + QStringLiteral(" didn’t come back to the front"), incognito));
    }

    if (now.backends.trust->isSecureInputActive()) {
        writeNoted(now, text, true);
        scheduleCleanup(now, snapshot, copiedTicks);
        co_return PasteOutcome::copiedOnly(QStringLiteral(
            "Secure input field active — text copied, and cleared from the clipboard in 30 seconds."));
    }

    const KeyChord chord = now.backends.injector ? now.backends.injector->pasteChord() : KeyChord::controlV;
    writeNoted(now, text, false);
    if (chord == KeyChord::shiftInsert && now.backends.clipboard) {
        // XTerm and URxvt paste the PRIMARY selection with Shift+Insert.
        now.backends.clipboard->setSelectionText(text);
        now.holdsSelection = true;
    }
    co_await waitForClipboardOffered();
    const bool keysUp = co_await waitForShortcutKeysUp();
    PasterState& typing = state();
    const bool sent = keysUp && typing.backends.injector && typing.backends.injector->send(chord);
    if (sent) {
        scheduleCleanupIfNeeded(typing, snapshot, incognito, pasteTicks);
        co_return PasteOutcome::pasted();
    }
    CVLog::emit(std::string_view("could not synthesize Ctrl+V — text left on the clipboard"), true);
    scheduleCleanupIfNeeded(typing, snapshot, incognito, copiedTicks);
    co_return PasteOutcome::copiedOnly(
        copiedOnlyReason(QStringLiteral("Couldn’t send the paste keystroke"), incognito));
}

QCoro::Task<void> Paster::settleCleanup() {
    PasterState& s = state();
    if (!s.pendingAction || !s.backends.clipboard)
        co_return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.pendingDeadline - Clock::now());
    if (left > 0ms)
        co_await Async::sleep(std::min<std::chrono::milliseconds>(left, pasteTicks * tick), s.restoreTask);
    PasterState& now = state();
    if (!now.pendingAction || !now.backends.clipboard)
        co_return;
    cancelRestoreTask(now);
    Clipboard& clipboard = *now.backends.clipboard;
    if (clipboard.changeCount() == now.pendingChangeCount) {
        if (*now.pendingAction == Disposition::restore)
            clipboard.write(now.pendingSnapshot);
        else
            clipboard.clear();
    }
    releaseSelection(now);
    now.pendingAction.reset();
    now.pendingSnapshot.clear();
}

bool Paster::isCleanupPending() {
    return state().pendingAction.has_value();
}

std::optional<Paster::Disposition> Paster::pendingAction() {
    return state().pendingAction;
}

QCoro::Task<Paster::Selection> Paster::captureSelection() {
    co_await settleCleanup();
    PasterState& s = state();
    if (!s.backends.clipboard || !s.backends.trust || s.backends.trust->isSecureInputActive())
        co_return Selection{};
    Clipboard& clipboard = *s.backends.clipboard;
    Selection result;
    if (!clipboard.types().contains(concealedType()))
        result.existing = clipboard.text();

    // X11 keeps the highlighted text in PRIMARY; a copy keystroke is needed only without it.
    const std::optional<QString> highlighted = clipboard.selectionText();
    if (highlighted && !highlighted->isEmpty()) {
        result.copied = highlighted;
        co_return result;
    }

    // Read-aloud's own shortcut may still be down, and its grab would take the copy keystroke.
    if (!co_await waitForShortcutKeysUp())
        co_return result;
    PasterState& copying = state();
    const ClipboardSnapshot saved = rawItems(clipboard);
    const long noted = clipboard.changeCount();
    if (!copying.backends.injector ||
        !copying.backends.injector->send(copying.backends.injector->copyChord()))
        co_return result;
    bool changed = clipboard.changeCount() != noted;
    for (int wait = 0; wait < 120 && !changed; ++wait) {
        co_await Async::sleep(10ms);
        changed = clipboard.changeCount() != noted;
    }
    if (!changed)
        co_return result;
    result.copied = clipboard.text().value_or(QString());
    clipboard.clear();
    if (!saved.empty())
        clipboard.write(saved);
    co_return result;
}
