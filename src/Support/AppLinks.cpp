#include "Support/AppLinks.h"

#include <QString>
#include <cstdlib>

namespace {

constexpr char supportEmail[] = "support@corvalen.app";
// The support contact's number in international form, digits only, as the messenger's links want it.
constexpr char supportPhoneDigits[] = "15550100";
constexpr char supportPhoneWritten[] = "+1 555 0100";

const AppLinks::Addresses& addresses() {
    static const AppLinks::Addresses built =
        AppLinks::forService(AppLinks::serviceURL(std::getenv(AppLinks::serviceURLVariable)));
    return built;
}

QUrl withPath(const QUrl& service, const char* path) {
    QUrl url = service;
    QString prefix = service.path();
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    url.setPath(prefix + QLatin1String(path));
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

} // namespace

namespace AppLinks {

QUrl serviceURL(const char* configured) {
    if (configured && *configured) {
        const QUrl url(QString::fromUtf8(configured), QUrl::StrictMode);
        const QString scheme = url.scheme();
        if (url.isValid() && !url.host().isEmpty() &&
            (scheme == QLatin1String("https") || scheme == QLatin1String("http")))
            return url;
    }
    return QUrl(QString::fromLatin1(builtInServiceURL));
}

Addresses forService(const QUrl& service) {
    Addresses a;
    a.site = withPath(service, "/");
    a.download = withPath(service, "/download");
    a.versionJSON = withPath(service, "/version.json");
    a.feedback = withPath(service, "/api/feedback");
    a.support = QUrl(QStringLiteral("mailto:") + QLatin1String(supportEmail));
    a.whatsapp = QUrl(QStringLiteral("https://wa.me/") + QLatin1String(supportPhoneDigits));
    return a;
}

QString supportPhone() {
    return QLatin1String(supportPhoneWritten);
}

const QUrl& site() {
    return addresses().site;
}
const QUrl& download() {
    return addresses().download;
}
const QUrl& versionJSON() {
    return addresses().versionJSON;
}
const QUrl& feedback() {
    return addresses().feedback;
}
const QUrl& support() {
    return addresses().support;
}
const QUrl& whatsapp() {
    return addresses().whatsapp;
}

} // namespace AppLinks
