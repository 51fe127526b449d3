#pragma once

#include "Platform/GlobalShortcuts.h"
#include "Platform/Shortcut.h"

#include <QObject>
#include <QPointer>
#include <array>
#include <functional>
#include <optional>
#include <vector>

// The application's two named global shortcuts.
enum class ShortcutName { pushToTalk, readAloud };

// The named global shortcuts: their defaults, the user's choice (the preference
// "globalShortcuts", an object from name to text such as "Alt+space"; "" is cleared, absent is
// the default), one key-down action per name, and the notice that a recorder control is
// capturing keys, during which nothing is grabbed. Main thread only.
class HotkeyRecorder : public QObject {
    Q_OBJECT

public:
    static HotkeyRecorder& shared();
    HotkeyRecorder();
    ~HotkeyRecorder() override;

    static QString nameKey(ShortcutName name); // "pushToTalk", "readAloud"
    static Shortcut defaultShortcut(ShortcutName name);

    // The system-wide grabs; nothing is grabbed until they are set (no X11 session).
    void setGlobalShortcuts(GlobalShortcuts* shortcuts);
    GlobalShortcuts* globalShortcuts() const { return m_shortcuts; }

    // None when the user cleared it.
    std::optional<Shortcut> shortcut(ShortcutName name) const;
    // The display text, "Ctrl+Alt+Space"; empty when none.
    QString text(ShortcutName name) const;
    // Binding a shortcut to one name clears it from the other, so one press never fires both.
    void setShortcut(ShortcutName name, std::optional<Shortcut> shortcut);
    // False while the name's shortcut could not be grabbed (another program holds it) or the
    // session has no grabs; true when it is held or the name has none.
    bool isGrabbed(ShortcutName name) const;

    void onKeyDown(ShortcutName name, std::function<void()> action);

    // Where the desktop binds the keys by name (its shortcuts portal): the keys it bound to the
    // name, as it words them; empty when it bound none or the keys are ours to grab.
    QString boundTrigger(ShortcutName name) const;
    // The keys that fire the name's action now: our grab of its shortcut, or where the desktop
    // binds by name, the keys it says it bound (the ones asked for when its wording cannot be
    // read). Empty while nothing is grabbed or bound for the name.
    std::vector<Shortcut> activeShortcuts(ShortcutName name) const;
    // Whether the desktop binds the keys by name: the recorder control then asks it to bind
    // again instead of capturing keys itself.
    bool desktopBindsKeys() const { return m_shortcuts && m_shortcuts->bindsByName(); }
    // Drops the desktop's bindings and asks for them again (its dialog settles the keys).
    void rebind();
    // What the desktop's shortcut dialog shows for the name.
    static QString description(ShortcutName name);

    bool isCapturing() const { return m_capturing; }
    // The recorder control's notice: it starts or stops capturing keys.
    void setCapturing(bool capturing);

Q_SIGNALS:
    void shortcutChanged(ShortcutName name);
    void capturingChanged(bool active);
    // The desktop bound other keys to a name (boundTrigger() changed).
    void boundTriggersChanged();

private:
    void applyGrabs();
    void pressed(const Shortcut& shortcut);
    void activated(const QString& id);
    void bindByName();

    QPointer<GlobalShortcuts> m_shortcuts;
    bool m_capturing = false;
    bool m_bound = false;                             // the by-name backend has been given our shortcuts
    std::array<std::optional<Shortcut>, 2> m_known;   // each name's shortcut as last announced
    std::array<std::optional<Shortcut>, 2> m_applied; // what is grabbed for each name
    std::array<bool, 2> m_grabbed{true, true};
    std::array<std::function<void()>, 2> m_actions;
};
