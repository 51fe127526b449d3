#pragma once

#include <QObject>
#include <QString>

// What the user must still set up in this desktop for the keys of dictation to work (empty when
// nothing is missing). Told once at start; the Settings page shows it beside the keyboard rows and
// follows it when the desktop's setting changes while we run. Main thread.
class KeysNotice : public QObject {
    Q_OBJECT

public:
    static KeysNotice& shared();

    QString text() const { return m_text; }
    void setText(const QString& text);

Q_SIGNALS:
    void changed();

private:
    KeysNotice() = default;
    QString m_text;
};
