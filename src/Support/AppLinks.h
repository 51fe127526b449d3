#pragma once

#include <QUrl>

// The fixed addresses the application opens or calls. The four web addresses share the host of
// the product's web service: the environment variable CORVALEN_SERVICE_URL when it holds an
// http(s) address (tests point it at a local server), else the built-in one. Each address is
// built once, on first use, and stays the same for the rest of the run. Any thread.
namespace AppLinks {

struct Addresses {
    QUrl site;        // the root of the product's web site
    QUrl download;    // "/download": the package of the latest version
    QUrl versionJSON; // "/version.json": the update manifest
    QUrl feedback;    // "/api/feedback": the feedback endpoint
    QUrl support;     // a "mailto:" link to the support e-mail address
    QUrl whatsapp;    // a chat with support in the WhatsApp messenger
};

inline constexpr char builtInServiceURL[] = "https://corvalen.app";
inline constexpr char serviceURLVariable[] = "CORVALEN_SERVICE_URL";

// The web service's base address for a configured value (the environment variable's): the value
// when it is an http(s) address with a host, else the built-in address.
QUrl serviceURL(const char* configured);

// The addresses for a web service at this base address (its path, if any, is kept as a prefix).
Addresses forService(const QUrl& service);

const QUrl& site();
// The support contact's phone number as people write it: "+", the country code and the groups.
QString supportPhone();
const QUrl& download();
const QUrl& versionJSON();
const QUrl& feedback();
const QUrl& support();
const QUrl& whatsapp();

} // namespace AppLinks
