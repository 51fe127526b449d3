#include "Engine/KeyboardReadingSwitch.h"

#include "Platform/EvdevKeyMonitor.h"
#include "Support/CVLog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

KeyboardReadingSwitch::KeyboardReadingSwitch(EvdevKeyMonitor& reader, QObject* parent)
    : QObject(parent), m_reader(reader) {
    connect(&Preferences::standard(), &Preferences::changed, this, [this](const QString& key) {
        if (key == QLatin1String(PreferenceKeys::linuxReadKeyboardsKey))
            apply();
    });
    connect(&m_reader, &EvdevKeyMonitor::accessChanged, this, &KeyboardReadingSwitch::logAccess);
    apply();
}

void KeyboardReadingSwitch::apply() {
    m_reader.setReadingAllowed(PreferenceKeys::linuxReadKeyboards());
}

void KeyboardReadingSwitch::logAccess() {
    using Access = EvdevKeyMonitor::Access;
    switch (m_reader.access()) {
    case Access::off:
        CVLog::emit(std::string_view("hotkeys: keyboard devices closed"));
        break;
    case Access::reading:
        CVLog::emit(std::string_view("hotkeys: reading the keyboard devices for hold-Alt and Esc"));
        break;
    case Access::denied:
        CVLog::emit(
            std::string_view("hotkeys: no permission to read the keyboard devices (not in the input group)"));
        break;
    case Access::noKeyboards:
        CVLog::emit(std::string_view("hotkeys: no keyboard device found"));
        break;
    }
}
