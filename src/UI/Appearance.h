#pragma once

#include "Platform/DesktopColorScheme.h"
#include "Support/AppAppearance.h"

#include <QObject>
#include <QPalette>

// Applies the "appearance" preference to the whole application: the Fusion style with a light or
// a dark palette, so every window changes at once. "system" follows the desktop's colour scheme,
// also when the desktop changes it later; with no preference from the desktop it is light.
// The application applies it at launch, the Settings page each time the user picks a value.
// Main thread; needs a QApplication.
class Appearance : public QObject {
    Q_OBJECT

public:
    explicit Appearance(DesktopColorScheme& desktop, QObject* parent = nullptr);

    // Reads AppAppearance::current() now and sets the application's style and palette.
    void apply();

    // Whether the look in effect (after following the desktop) is dark.
    bool isDark() const { return m_dark; }

    static QPalette lightPalette();
    static QPalette darkPalette();

private:
    DesktopColorScheme& m_desktop;
    bool m_dark = false;
};
