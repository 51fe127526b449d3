#include "Engine/HotkeyRecorder.h"

#include "Platform/GlobalShortcuts.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SharedInstances.h"

#include <memory>

namespace {

std::unique_ptr<HotkeyRecorder>& sharedInstance() {
    static std::unique_ptr<HotkeyRecorder> instance;
    return instance;
}

constexpr std::array<ShortcutName, 2> allNames{ShortcutName::pushToTalk, ShortcutName::readAloud};

QString preferenceKey() {
    return QString::fromLatin1(PreferenceKeys::globalShortcutsKey);
}

} // namespace

HotkeyRecorder& HotkeyRecorder::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<HotkeyRecorder>();
        SharedInstances::registerReset([] { sharedInstance().reset(); });
    }
    return *instance;
}

HotkeyRecorder::HotkeyRecorder() {
    m_known = {shortcut(ShortcutName::pushToTalk), shortcut(ShortcutName::readAloud)};
    // Settings, or another process, may rewrite the preference; grabs follow it.
    connect(&Preferences::standard(), &Preferences::changed, this, [this](const QString& key) {
        if (key == preferenceKey())
            applyGrabs();
    });
}

HotkeyRecorder::~HotkeyRecorder() {
    if (m_shortcuts) {
        for (const std::optional<Shortcut>& applied : m_applied) {
            if (applied)
                m_shortcuts->release(*applied);
        }
    }
}

QString HotkeyRecorder::nameKey(ShortcutName name) {
    return name == ShortcutName::pushToTalk ? QStringLiteral("pushToTalk") : QStringLiteral("readAloud");
}

Shortcut HotkeyRecorder::defaultShortcut(ShortcutName name) {
    // Alt+Space, the toggle's first choice, belongs to the window manager on every common
    // desktop, so its grab would fail out of the box.
    return *Shortcut::fromText(name == ShortcutName::pushToTalk ? QStringLiteral("Ctrl+Alt+space")
                                                                : QStringLiteral("Ctrl+Alt+s"));
}

void HotkeyRecorder::setGlobalShortcuts(GlobalShortcuts* shortcuts) {
    const bool boundByName = desktopBindsKeys();
    if (m_shortcuts) {
        disconnect(m_shortcuts, nullptr, this, nullptr);
        if (m_shortcuts->bindsByName())
            m_shortcuts->bind({});
        for (std::optional<Shortcut>& applied : m_applied) {
            if (applied && !m_shortcuts->bindsByName())
                m_shortcuts->release(*applied);
            applied.reset();
        }
    }
    m_shortcuts = shortcuts;
    m_bound = false;
    if (m_shortcuts) {
        connect(m_shortcuts, &GlobalShortcuts::pressed, this, &HotkeyRecorder::pressed);
        connect(m_shortcuts, &GlobalShortcuts::activated, this, &HotkeyRecorder::activated);
        connect(m_shortcuts, &GlobalShortcuts::bindingsChanged, this, &HotkeyRecorder::boundTriggersChanged);
    }
    applyGrabs();
    // The recorder controls show the desktop's bindings, or ours, from now on.
    if (desktopBindsKeys() != boundByName)
        Q_EMIT boundTriggersChanged();
}

std::optional<Shortcut> HotkeyRecorder::shortcut(ShortcutName name) const {
    auto stored = [](ShortcutName which) -> std::optional<Shortcut> {
        const std::optional<Preferences::Json> all = Preferences::standard().value(preferenceKey());
        const std::string key = nameKey(which).toStdString();
        if (!all || !all->is_object() || !all->contains(key) || !(*all)[key].is_string())
            return defaultShortcut(which);
        const QString text = QString::fromStdString((*all)[key].get<std::string>());
        if (text.isEmpty())
            return std::nullopt;
        // Text we cannot read binds what an absent entry binds.
        return Shortcut::fromText(text).value_or(defaultShortcut(which));
    };
    const std::optional<Shortcut> own = stored(name);
    // A hand-edited file may give both names one shortcut; the toggle keeps it.
    if (name == ShortcutName::readAloud && own && own == stored(ShortcutName::pushToTalk))
        return std::nullopt;
    return own;
}

QString HotkeyRecorder::text(ShortcutName name) const {
    const std::optional<Shortcut> current = shortcut(name);
    return current ? current->displayText() : QString();
}

void HotkeyRecorder::setShortcut(ShortcutName name, std::optional<Shortcut> shortcut) {
    std::optional<Preferences::Json> stored = Preferences::standard().value(preferenceKey());
    Preferences::Json all = stored && stored->is_object() ? *stored : Preferences::Json::object();
    all[nameKey(name).toStdString()] = shortcut ? shortcut->text().toStdString() : std::string();
    for (ShortcutName other : allNames) {
        if (other != name && shortcut && this->shortcut(other) == shortcut)
            all[nameKey(other).toStdString()] = std::string();
    }
    Preferences::standard().set(preferenceKey(), std::move(all));
    applyGrabs();
}

bool HotkeyRecorder::isGrabbed(ShortcutName name) const {
    if (!shortcut(name))
        return true;
    return m_shortcuts && m_grabbed[size_t(name)];
}

void HotkeyRecorder::onKeyDown(ShortcutName name, std::function<void()> action) {
    m_actions[size_t(name)] = std::move(action);
}

void HotkeyRecorder::setCapturing(bool capturing) {
    if (capturing == m_capturing)
        return;
    m_capturing = capturing;
    // While the user records a new shortcut, the keys must reach the recorder, not us.
    applyGrabs();
    Q_EMIT capturingChanged(capturing);
}

void HotkeyRecorder::applyGrabs() {
    std::vector<ShortcutName> changedNames;
    for (ShortcutName name : allNames) {
        const size_t index = size_t(name);
        const std::optional<Shortcut> current = shortcut(name);
        if (current != m_known[index]) {
            m_known[index] = current;
            changedNames.push_back(name);
        }
        if (!m_shortcuts) {
            m_applied[index].reset();
            m_grabbed[index] = false;
            continue;
        }
        if (m_shortcuts->bindsByName())
            continue;
        const std::optional<Shortcut> wanted = m_capturing ? std::nullopt : current;
        if (wanted != m_applied[index]) {
            if (m_applied[index])
                m_shortcuts->release(*m_applied[index]);
            m_applied[index] = wanted;
        }
    }
    if (m_shortcuts && m_shortcuts->bindsByName()) {
        bindByName();
    } else if (m_shortcuts) {
        // Grab after all releases: a name released above may have shared its key with the
        // other's new shortcut. Grabbing a held shortcut again costs nothing.
        for (ShortcutName name : allNames) {
            const size_t index = size_t(name);
            m_grabbed[index] = m_applied[index] ? m_shortcuts->grab(*m_applied[index]) : true;
        }
    }
    for (ShortcutName name : changedNames)
        Q_EMIT shortcutChanged(name);
}

void HotkeyRecorder::bindByName() {
    // The desktop holds the keys and settles conflicts in its own dialog; our shortcuts are what
    // it is asked for first. The user's keys are fixed there, so recording here captures nothing.
    std::vector<GlobalShortcuts::Named> named;
    bool changed = false;
    for (ShortcutName name : allNames) {
        const size_t index = size_t(name);
        const std::optional<Shortcut> current = shortcut(name);
        changed = changed || current != m_applied[index] || !m_bound;
        m_applied[index] = current;
        m_grabbed[index] = true;
        if (current)
            named.push_back({nameKey(name), description(name), *current});
    }
    if (!changed)
        return;
    m_bound = true;
    m_shortcuts->bind(named);
}

void HotkeyRecorder::rebind() {
    if (desktopBindsKeys())
        m_shortcuts->rebind();
}

QString HotkeyRecorder::description(ShortcutName name) {
    return name == ShortcutName::pushToTalk ? QStringLiteral("Start or stop dictation")
                                            : QStringLiteral("Read the selected text aloud");
}

QString HotkeyRecorder::boundTrigger(ShortcutName name) const {
    if (!m_shortcuts || !m_shortcuts->bindsByName())
        return {};
    return m_shortcuts->triggerDescription(nameKey(name));
}

std::vector<Shortcut> HotkeyRecorder::activeShortcuts(ShortcutName name) const {
    if (!m_shortcuts)
        return {};
    const std::optional<Shortcut>& applied = m_applied[size_t(name)];
    if (!m_shortcuts->bindsByName())
        return applied && m_grabbed[size_t(name)] ? std::vector<Shortcut>{*applied} : std::vector<Shortcut>{};
    const QString trigger = boundTrigger(name);
    if (trigger.isEmpty())
        return {};
    std::vector<Shortcut> bound = Shortcut::fromTriggerDescription(trigger);
    if (bound.empty() && applied)
        bound.push_back(*applied);
    return bound;
}

void HotkeyRecorder::activated(const QString& id) {
    if (m_capturing)
        return;
    for (ShortcutName name : allNames) {
        const size_t index = size_t(name);
        if (nameKey(name) == id && m_applied[index] && m_actions[index]) {
            m_actions[index]();
            return;
        }
    }
}

void HotkeyRecorder::pressed(const Shortcut& shortcut) {
    if (m_capturing)
        return;
    for (ShortcutName name : allNames) {
        const size_t index = size_t(name);
        if (m_applied[index] == shortcut && m_actions[index]) {
            m_actions[index]();
            return;
        }
    }
}
