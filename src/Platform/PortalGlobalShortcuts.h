#pragma once

#include "Platform/GlobalShortcuts.h"

#include <QDBusConnection>
#include <QHash>
#include <QSet>

class QDBusMessage;

// Global shortcuts through the desktop portal's GlobalShortcuts interface (KDE Plasma 5.27+,
// GNOME 48+, Hyprland): one portal session holds the named shortcuts, the desktop's dialog
// settles their keys and any conflict, and the portal reports each press and release by id.
// Another program's keys are not ours to probe. Main thread only.
class PortalGlobalShortcuts : public GlobalShortcuts {
    Q_OBJECT

public:
    explicit PortalGlobalShortcuts(QDBusConnection bus, QObject* parent = nullptr);
    ~PortalGlobalShortcuts() override;

    // "CTRL+ALT+space": the portal's wording of a preferred trigger.
    static QString triggerText(const Shortcut& shortcut);

    bool grab(const Shortcut&) override { return true; }
    void release(const Shortcut&) override {}
    bool isTakenElsewhere(const Shortcut&) override { return false; }
    // The key of a shortcut counts as down from its activation to its deactivation.
    KeysDown keysDown() override;

    bool bindsByName() const override { return true; }
    void bind(const std::vector<Named>& shortcuts) override;
    void rebind() override;
    QString triggerDescription(const QString& id) const override;

private Q_SLOTS:
    void onActivated(const QDBusMessage& message);
    void onDeactivated(const QDBusMessage& message);
    void onShortcutsChanged(const QDBusMessage& message);

private:
    void closeSession();
    void closeSession(const QString& session);
    void createSessionAndBind();
    void takeBindings(const QVariant& shortcuts);

    QDBusConnection m_bus;
    std::vector<Named> m_wanted;
    QString m_session;
    // Each bind starts a generation; answers of an older one are dropped.
    unsigned m_generation = 0;
    QHash<QString, QString> m_triggers;
    QSet<QString> m_down;
};
