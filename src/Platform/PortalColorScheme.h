#pragma once

#include "Platform/DesktopColorScheme.h"

#include <QDBusConnection>

class QDBusVariant;

// The desktop portal's "color-scheme" setting (namespace "org.freedesktop.appearance"): read
// once without blocking, then followed through the portal's SettingChanged signal. Without a
// portal, or with a value it does not know, the scheme is noPreference.
class PortalColorScheme final : public DesktopColorScheme {
    Q_OBJECT

public:
    explicit PortalColorScheme(QDBusConnection bus = QDBusConnection::sessionBus(),
                               QObject* parent = nullptr);

    Scheme scheme() const override { return m_scheme; }

private Q_SLOTS:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void setScheme(Scheme scheme);

    QDBusConnection m_bus;
    Scheme m_scheme = Scheme::noPreference;
};
