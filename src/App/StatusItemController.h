#pragma once

#include "Engine/HotkeyConflicts.h"
#include "State/DictationState.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QSystemTrayIcon>
#include <functional>

class AppState;
class QAction;
class QMenu;
class QVariantAnimation;
class ReadAloudService;

// The application's tray item: its icon follows the dictation state and read-aloud (which
// overrides every state while it speaks), pulses while a take is processed, blinks on request;
// its menu holds the dictation and read-aloud commands, the modes, incognito, the coding-agent
// line, the windows and Quit. The icon and menu exist from construction; the tray item itself is
// made only once a tray host exists (attachTray). Main thread.
class StatusItemController : public QObject {
    Q_OBJECT

public:
    static constexpr int modeTag = 61709;

    // Read-aloud is the application's own (for now its stand-in).
    explicit StatusItemController(AppState& appState, QObject* parent = nullptr);
    // Takes over read-aloud's speaking-change callback.
    StatusItemController(AppState& appState, ReadAloudService& readAloud, QObject* parent = nullptr);
    ~StatusItemController() override;

    // Makes the tray item (once).
    void attachTray();
    QSystemTrayIcon* tray() const { return m_tray; }

    void flash(int remaining);
    void render(const DictationState& state);
    // The menu's refresh, run each time it is about to open.
    void menuNeedsUpdate();

    QMenu* menu() const { return m_menu; }
    // The menu's items with a key shortcut of their own (not the two showing the global
    // shortcuts), for the shortcut conflict check.
    std::vector<HotkeyConflicts::OwnAction> ownActions() const;
    // What the icon shows: "mark", "mark.recording" or a symbol name.
    QString iconName() const { return m_iconName; }
    double alpha() const { return m_alpha; }
    bool isPulsing() const { return m_pulse.isActive(); }
    // The icon as drawn now at a side length.
    QImage iconImage(int side) const;

    // The five-bar mark on a transparent side × side canvas: recording in the signal colours,
    // else in `foreground` at the bars' opacities.
    static QImage markImage(bool recording, int side, const QColor& foreground);
    // Tray hosts on Linux draw icons as given, so the icon picks its own colour: light on GNOME
    // (whose panel is dark whatever the scheme) or on a dark desktop, else dark. `currentDesktop`
    // is XDG_CURRENT_DESKTOP (a colon-separated list).
    static QColor trayForeground(const QString& currentDesktop, bool desktopIsDark);
    // The desktop's colour scheme, not the application's own appearance: the panel is the
    // desktop's. Redraws the icon when it changes.
    void setDesktopDark(bool dark);

private:
    QImage drawIcon(int side, double alpha) const;
    QMenu* buildMenu();
    void startPulse();
    void setAlpha(double alpha);
    void animateAlpha(double to, int durationMs, std::function<void()> done = {});
    void pushIcon();
    void selectMode(QAction* action);

    AppState& m_appState;
    ReadAloudService& m_readAloud;
    bool m_desktopDark = false;
    QMenu* m_menu = nullptr;
    QPointer<QSystemTrayIcon> m_tray;
    QString m_iconName = QStringLiteral("mark");
    double m_alpha = 1;
    double m_pushedAlpha = -1;
    QTimer m_pulse;
    bool m_dim = true;
    QVariantAnimation* m_pulseStep;
    QVariantAnimation* m_blink;
    QAction* m_dictationItem = nullptr;
    QAction* m_readAloudItem = nullptr;
    QAction* m_incognitoItem = nullptr;
    QAction* m_modeHeader = nullptr;
};
