#include "Platform/ReducedMotion.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QStandardPaths>
#include <sstream>
#include <string>

namespace ReducedMotion {

namespace {

std::optional<bool> answer;

// The portal answers Read with a variant holding a variant.
QVariant unwrapped(QVariant value) {
    for (int depth = 0; depth < 4; ++depth) {
        if (value.userType() == qMetaTypeId<QDBusVariant>())
            value = qvariant_cast<QDBusVariant>(value).variant();
        else if (value.userType() == qMetaTypeId<QDBusArgument>()) {
            QDBusVariant inner;
            qvariant_cast<QDBusArgument>(value) >> inner;
            value = inner.variant();
        } else
            break;
    }
    return value;
}

bool portalAnimationsOff() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage read = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    read << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations");
    // A portal that does not answer at once must not hold a window's first paint.
    const QDBusMessage reply = bus.call(read, QDBus::Block, 300);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    const QVariant value = unwrapped(reply.arguments().constFirst());
    return value.userType() == QMetaType::Bool && !value.toBool();
}

bool kdeSettingOff() {
    const QString path =
        QStandardPaths::locate(QStandardPaths::GenericConfigLocation, QStringLiteral("kdeglobals"));
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return kdeAnimationsOff(file.read(1 << 20).toStdString());
}

} // namespace

bool isOn() {
    if (!answer)
        answer = kdeSettingOff() || portalAnimationsOff();
    return *answer;
}

void setForTesting(std::optional<bool> on) {
    answer = on;
}

bool kdeAnimationsOff(std::string_view kdeglobals) {
    std::istringstream lines{std::string(kdeglobals)};
    std::string line;
    bool inKDE = false;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inKDE = line == "[KDE]";
            continue;
        }
        constexpr std::string_view key = "AnimationDurationFactor=";
        if (inKDE && line.rfind(key, 0) == 0) {
            // Read in the C locale: "0.5" is never a zero.
            bool ok = false;
            const double factor = QByteArray::fromStdString(line.substr(key.size())).trimmed().toDouble(&ok);
            return ok && factor == 0;
        }
    }
    return false;
}

} // namespace ReducedMotion
