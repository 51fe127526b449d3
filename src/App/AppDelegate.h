#pragma once

#include <QObject>
#include <memory>

class AppHotkeyGestures;
class EvdevKeyMonitor;
class Appearance;
class InputTrust;
class KeyboardPlatform;
class PortalColorScheme;
class StatusItemController;
class TrayHostWatch;

// Wires every subsystem together when the application has started, in a fixed order, and undoes
// process-wide side effects at quit. Each step logs "launch: N name" / "quit: name". Main thread.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    explicit AppDelegate(bool launchedAsLoginItem, QObject* parent = nullptr);
    ~AppDelegate() override;

    static AppDelegate* shared();
    static bool launchedAsLoginItem();

    void applicationDidFinishLaunching();
    // A second launch, or the tray's "Open": brings the main window forward unless it shows.
    void applicationShouldHandleReopen();
    void applicationWillTerminate();

    // The first time the main window is hidden, the tray item blinks three times (once per user).
    static void flashStatusItemOnFirstHide();

    StatusItemController* statusItemController() const { return m_statusItemController.get(); }
    // Whether this session lets us type into other windows; null before launch has finished.
    InputTrust* inputTrust() const;
    // The running application's trust, or, before launch or without an application (pages shown
    // on their own), the trust of this kind of session.
    static InputTrust& sessionInputTrust();
    // The running application's keyboard reader (see KeyboardPlatform), or null.
    static EvdevKeyMonitor* keyboardReader();

private:
    void applyAppearance();
    void showWhatsNewIfNeeded();
    void bringMainWindowForward();
    void waitForTrayHost();
    void tellWhenGlobalKeysCannotWork();
    void installHotkeys();

    std::unique_ptr<StatusItemController> m_statusItemController;
    PortalColorScheme* m_colorScheme = nullptr;
    Appearance* m_appearance = nullptr;
    TrayHostWatch* m_trayHost = nullptr;
    // The session's keyboard, paste and front-window facilities, and what the keys reach.
    std::unique_ptr<KeyboardPlatform> m_keyboard;
    std::unique_ptr<AppHotkeyGestures> m_gestures;
};
