#pragma once

// Doubles of the keyboard, paste and front-window facilities: they record what was asked of them
// and let a test play the other side.

#include "Platform/Clipboard.h"
#include "Platform/FrontWindow.h"
#include "Platform/GlobalShortcuts.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyInjector.h"
#include "Platform/KeyMonitor.h"

#include <QStringList>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <vector>

class FakeGlobalShortcuts : public GlobalShortcuts {
public:
    std::vector<Shortcut> held;
    std::vector<Shortcut> takenElsewhere; // grabs of these fail, probes find them
    std::vector<Shortcut> probed;

    bool grab(const Shortcut& shortcut) override {
        if (std::find(takenElsewhere.begin(), takenElsewhere.end(), shortcut) != takenElsewhere.end())
            return false;
        if (!isHeld(shortcut))
            held.push_back(shortcut);
        return true;
    }
    void release(const Shortcut& shortcut) override { std::erase(held, shortcut); }
    bool isTakenElsewhere(const Shortcut& shortcut) override {
        probed.push_back(shortcut);
        return !isHeld(shortcut) &&
               std::find(takenElsewhere.begin(), takenElsewhere.end(), shortcut) != takenElsewhere.end();
    }
    bool isHeld(const Shortcut& shortcut) const {
        return std::find(held.begin(), held.end(), shortcut) != held.end();
    }
    KeysDown down;
    KeysDown keysDown() override { return down; }
    // The user presses the shortcut; only held ones reach us.
    void press(const Shortcut& shortcut) {
        if (isHeld(shortcut))
            Q_EMIT pressed(shortcut);
    }
};

// Shortcuts the desktop binds by name (its shortcuts portal): records each binding, and the
// test settles the keys as the desktop's dialog would.
class FakeNamedShortcuts : public GlobalShortcuts {
public:
    std::vector<std::vector<Named>> binds;
    int rebinds = 0;
    std::map<QString, QString> triggers;

    bool grab(const Shortcut&) override { return true; }
    void release(const Shortcut&) override {}
    bool isTakenElsewhere(const Shortcut&) override { return false; }
    KeysDown keysDown() override { return {}; }
    bool bindsByName() const override { return true; }
    void bind(const std::vector<Named>& shortcuts) override { binds.push_back(shortcuts); }
    void rebind() override { ++rebinds; }
    QString triggerDescription(const QString& id) const override {
        const auto found = triggers.find(id);
        return found == triggers.end() ? QString() : found->second;
    }
    void settle(const QString& id, const QString& trigger) {
        triggers[id] = trigger;
        Q_EMIT bindingsChanged();
    }
};

class FakeKeyMonitor : public KeyMonitor {
public:
    bool running = false;
    int starts = 0;
    KeyModifiers held = KeyModifier::none; // as the last report left them
    bool altHeld = false;                  // Alt down whatever the reports said

    void start() override {
        if (!running)
            ++starts;
        running = true;
    }
    void stop() override { running = false; }
    bool isRunning() const override { return running; }
    KeyModifiers heldModifiers() const override {
        return KeyModifiers(held | (altHeld ? KeyModifier::alt : KeyModifier::none));
    }

    void modifiers(KeyModifiers now, bool altKey) {
        if (!running)
            return;
        held = now;
        Q_EMIT modifiersChanged(now, altKey);
    }
    void key(bool escape = false, std::uint32_t keysym = 0) {
        if (running)
            Q_EMIT keyPressed(escape, keysym);
    }
};

class FakeKeyInjector : public KeyInjector {
public:
    KeyChord paste = KeyChord::controlV;
    KeyChord copy = KeyChord::controlC;
    bool fails = false;
    std::vector<KeyChord> sent;
    std::function<void(KeyChord)> onSend; // plays the target application's reaction

    KeyChord pasteChord() override { return paste; }
    KeyChord copyChord() override { return copy; }
    bool send(KeyChord chord) override {
        if (fails)
            return false;
        sent.push_back(chord);
        if (onSend)
            onSend(chord);
        return true;
    }
};

class FakeFrontWindow : public FrontWindow {
public:
    std::optional<RunningApplication> front;
    std::set<std::int64_t> terminated;
    bool obeysActivation = true;
    std::vector<std::int64_t> activated;

    std::optional<RunningApplication> frontmost() override { return front; }
    void activate(const RunningApplication& application) override {
        activated.push_back(application.pid);
        if (obeysActivation)
            front = application;
    }
    bool isTerminated(const RunningApplication& application) override {
        return terminated.count(application.pid) != 0;
    }
};

class FakeInputTrust : public InputTrust {
public:
    bool trusted = true;
    bool secureInput = false;
    int requests = 0;

    bool isTrusted() override { return trusted; }
    QString untrustedReason() const override { return QStringLiteral("Accessibility permission needed"); }
    void requestTrust() override { ++requests; }
    bool isSecureInputActive() override { return secureInput; }
};

// The clipboard with its change count, as another program and this one see it.
class FakeClipboard : public Clipboard {
public:
    ClipboardSnapshot content;
    long count = 0;
    std::optional<QString> selection;
    bool ownsSelection = false;
    // Whether the desktop offers our writes to other programs yet; unset: at once.
    std::function<bool()> offered;

    long changeCount() const override { return count; }
    bool isOffered() const override { return !offered || offered(); }
    QStringList types() const override {
        QStringList result;
        for (const auto& format : content)
            result << format.first;
        return result;
    }
    std::optional<QString> text() const override {
        for (const auto& [format, bytes] : content) {
            if (format == QLatin1String("text/plain"))
                return QString::fromUtf8(bytes);
        }
        return std::nullopt;
    }
    ClipboardSnapshot snapshot() const override { return content; }
    void write(const ClipboardSnapshot& formats) override {
        content = formats;
        ++count;
    }
    void clear() override {
        content.clear();
        ++count;
    }
    std::optional<QString> selectionText() const override { return selection; }
    void setSelectionText(const QString& text) override {
        selection = text;
        ownsSelection = true;
    }
    void releaseSelection() override {
        if (ownsSelection)
            selection.reset();
        ownsSelection = false;
    }

    // Another program copies.
    void copyElsewhere(const ClipboardSnapshot& formats) {
        content = formats;
        ++count;
    }
};
