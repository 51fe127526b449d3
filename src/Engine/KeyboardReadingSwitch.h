#pragma once

#include <QObject>

class EvdevKeyMonitor;

// The user's "linuxReadKeyboards" switch applied to the keyboard reader: it may read while the
// preference is on, from the moment the switch is made, and a change takes effect at once (off
// closes every device). Logs what the reader can reach, never a key. Main thread.
class KeyboardReadingSwitch : public QObject {
    Q_OBJECT

public:
    explicit KeyboardReadingSwitch(EvdevKeyMonitor& reader, QObject* parent = nullptr);

private:
    void apply();
    void logAccess();

    EvdevKeyMonitor& m_reader;
};
