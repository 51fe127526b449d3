#pragma once

#include <QObject>

// Whether the desktop prefers a dark or a light look, and when that changes. Main thread.
class DesktopColorScheme : public QObject {
    Q_OBJECT

public:
    enum class Scheme { noPreference, dark, light };

    using QObject::QObject;

    virtual Scheme scheme() const = 0;

Q_SIGNALS:
    void schemeChanged();
};
