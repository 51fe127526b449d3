#include "Platform/PortalGlobalShortcuts.h"

#include "Platform/PortalRequest.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>

// One entry of the portal's a(sa{sv}) lists of shortcuts.
struct PortalShortcutEntry {
    QString id;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(PortalShortcutEntry)

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcutEntry& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcutEntry& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

QDBusMessage portalCall(const QString& method) {
    return QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, method);
}

// A session handle arrives as an object path or, from some portals, as a string.
QString pathOf(const QVariant& value) {
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

} // namespace

PortalGlobalShortcuts::PortalGlobalShortcuts(QDBusConnection bus, QObject* parent)
    : GlobalShortcuts(parent), m_bus(std::move(bus)) {
    qDBusRegisterMetaType<PortalShortcutEntry>();
    qDBusRegisterMetaType<QList<PortalShortcutEntry>>();
    m_bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"), this,
                  SLOT(onActivated(QDBusMessage)));
    m_bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Deactivated"), this,
                  SLOT(onDeactivated(QDBusMessage)));
    m_bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("ShortcutsChanged"), this,
                  SLOT(onShortcutsChanged(QDBusMessage)));
}

PortalGlobalShortcuts::~PortalGlobalShortcuts() {
    closeSession();
}

QString PortalGlobalShortcuts::triggerText(const Shortcut& shortcut) {
    QStringList parts;
    if (shortcut.modifiers & KeyModifier::control)
        parts << QStringLiteral("CTRL");
    if (shortcut.modifiers & KeyModifier::alt)
        parts << QStringLiteral("ALT");
    if (shortcut.modifiers & KeyModifier::shift)
        parts << QStringLiteral("SHIFT");
    if (shortcut.modifiers & KeyModifier::super)
        parts << QStringLiteral("LOGO");
    // The stored text ends in the keysym's own name ("space", "s", "F5").
    parts << shortcut.text().section(QLatin1Char('+'), -1);
    return parts.join(QLatin1Char('+'));
}

GlobalShortcuts::KeysDown PortalGlobalShortcuts::keysDown() {
    KeysDown down;
    down.key = !m_down.isEmpty();
    down.modifiers = down.key;
    return down;
}

void PortalGlobalShortcuts::bind(const std::vector<Named>& shortcuts) {
    m_wanted = shortcuts;
    rebind();
}

void PortalGlobalShortcuts::rebind() {
    closeSession();
    ++m_generation;
    const bool hadTriggers = !m_triggers.isEmpty();
    m_triggers.clear();
    m_down.clear();
    if (hadTriggers)
        Q_EMIT bindingsChanged();
    if (!m_wanted.empty())
        createSessionAndBind();
}

QString PortalGlobalShortcuts::triggerDescription(const QString& id) const {
    return m_triggers.value(id);
}

void PortalGlobalShortcuts::closeSession() {
    if (m_session.isEmpty())
        return;
    closeSession(m_session);
    m_session.clear();
}

void PortalGlobalShortcuts::closeSession(const QString& session) {
    m_bus.asyncCall(
        QDBusMessage::createMethodCall(portalService, session, sessionInterface, QStringLiteral("Close")));
}

void PortalGlobalShortcuts::createSessionAndBind() {
    const unsigned generation = m_generation;
    QVariantMap options{{QStringLiteral("session_handle_token"), PortalRequest::newToken()}};
    PortalRequest::send(
        m_bus, portalCall(QStringLiteral("CreateSession")), options, this,
        [this, generation](const PortalRequest::Answer& created) {
            const QString session = pathOf(created.results.value(QStringLiteral("session_handle")));
            if (generation != m_generation) {
                // Bound again meanwhile: this session would hold stale keys for the rest of the run.
                if (!session.isEmpty())
                    closeSession(session);
                return;
            }
            if (!created.granted() || session.isEmpty())
                return;
            m_session = session;
            QList<PortalShortcutEntry> entries;
            for (const Named& named : m_wanted) {
                entries.push_back({named.id,
                                   {{QStringLiteral("description"), named.description},
                                    {QStringLiteral("preferred_trigger"), triggerText(named.preferred)}}});
            }
            QDBusMessage bindCall = portalCall(QStringLiteral("BindShortcuts"));
            bindCall << QVariant::fromValue(QDBusObjectPath(session)) << QVariant::fromValue(entries)
                     << QString();
            PortalRequest::send(m_bus, bindCall, {}, this,
                                [this, generation](const PortalRequest::Answer& bound) {
                                    if (generation != m_generation || !bound.granted())
                                        return;
                                    takeBindings(bound.results.value(QStringLiteral("shortcuts")));
                                });
        });
}

void PortalGlobalShortcuts::takeBindings(const QVariant& shortcuts) {
    QHash<QString, QString> triggers;
    if (shortcuts.userType() == qMetaTypeId<QDBusArgument>()) {
        QList<PortalShortcutEntry> entries;
        shortcuts.value<QDBusArgument>() >> entries;
        for (const PortalShortcutEntry& entry : entries)
            triggers.insert(entry.id,
                            entry.properties.value(QStringLiteral("trigger_description")).toString());
    }
    if (triggers == m_triggers)
        return;
    m_triggers = std::move(triggers);
    Q_EMIT bindingsChanged();
}

void PortalGlobalShortcuts::onActivated(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2 || m_session.isEmpty() || pathOf(arguments.at(0)) != m_session)
        return;
    const QString id = arguments.at(1).toString();
    m_down.insert(id);
    Q_EMIT activated(id);
}

void PortalGlobalShortcuts::onDeactivated(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2 || m_session.isEmpty() || pathOf(arguments.at(0)) != m_session)
        return;
    const QString id = arguments.at(1).toString();
    m_down.remove(id);
    Q_EMIT deactivated(id);
}

void PortalGlobalShortcuts::onShortcutsChanged(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2 || m_session.isEmpty() || pathOf(arguments.at(0)) != m_session)
        return;
    takeBindings(arguments.at(1));
}
