#include "App/AppDelegate.h"

#include "Agent/AgentBridge.h"
#include "Agent/AgentPanelController.h"
#include "Agent/HookInstaller.h"
#include "App/AppHotkeyGestures.h"
#include "App/ServiceStandIns.h"
#include "App/StatusItemController.h"
#include "App/TestHooks.h"
#include "Engine/AudioDucker.h"
#include "Engine/AudioRecorder.h"
#include "Engine/ComputePolicy.h"
#include "Engine/DictationController.h"
#include "Engine/Formatter.h"
#include "Engine/HotkeyConflicts.h"
#include "Engine/HotkeyManager.h"
#include "Engine/HotkeyRecorder.h"
#include "Engine/KeyboardReadingSwitch.h"
#include "Engine/Paster.h"
#include "Engine/Permissions.h"
#include "Engine/ReadAloud.h"
#include "HUD/HUDController.h"
#include "HUD/WaveformView.h"
#include "MainWindow/MainWindow.h"
#include "Persistence/Paths.h"
#include "Persistence/Store.h"
#include "Platform/DesktopNotification.h"
#include "Platform/EvdevKeyMonitor.h"
#include "Platform/GlobalShortcuts.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyboardPlatform.h"
#include "Platform/KeysNotice.h"
#include "Platform/LocalServerLanguageModel.h"
#include "Platform/MicrophoneAccess.h"
#include "Platform/PortalColorScheme.h"
#include "Platform/PortalRegistry.h"
#include "Platform/TrayHostWatch.h"
#include "Platform/WindowSystem.h"
#include "State/AppState.h"
#include "Support/Async.h"
#include "Support/CVLog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SoundPlayer.h"
#include "UI/Appearance.h"
#include "UI/AuxWindows.h"
#include "UI/DS.h"
#include "Updates/UpdateChecker.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImageReader>
#include <QTimer>
#include <QWidget>

namespace {

AppDelegate* s_shared = nullptr;
bool s_launchedAsLoginItem = false;

void step(int number, const char* name) {
    CVLog::emit(QStringLiteral("launch: %1 %2").arg(number).arg(QLatin1String(name)));
}
void quitStep(const char* name) {
    CVLog::emit(QStringLiteral("quit: %1").arg(QLatin1String(name)));
}

QString key(const char* name) {
    return QString::fromLatin1(name);
}

void repaintEverything() {
    for (QWidget* widget : QApplication::allWidgets())
        widget->update();
}

} // namespace

AppDelegate::AppDelegate(bool launchedAsLoginItem, QObject* parent) : QObject(parent) {
    s_launchedAsLoginItem = launchedAsLoginItem;
}

AppDelegate::~AppDelegate() {
    if (s_shared == this)
        s_shared = nullptr;
    if (m_keyboard)
        HotkeyManager::uninstall();
}

AppDelegate* AppDelegate::shared() {
    return s_shared;
}
bool AppDelegate::launchedAsLoginItem() {
    return s_launchedAsLoginItem;
}

void AppDelegate::applicationDidFinishLaunching() {
    step(1, "appearance");
    applyAppearance();

    step(2, "recoverFromANECrash");
    ComputePolicy::recoverFromANECrash();

    step(3, "store");
    Store::shared();

    step(4, "statusItem");
    m_statusItemController = std::make_unique<StatusItemController>(AppState::shared());
    // A global shortcut equal to one of the menu's own would never reach the menu.
    HotkeyConflicts::setOwnActions(m_statusItemController->ownActions());
    // The icon's colour follows the desktop's scheme, whatever the application's own appearance.
    m_statusItemController->setDesktopDark(m_colorScheme->scheme() == DesktopColorScheme::Scheme::dark);
    connect(m_colorScheme, &DesktopColorScheme::schemeChanged, this, [this] {
        m_statusItemController->setDesktopDark(m_colorScheme->scheme() == DesktopColorScheme::Scheme::dark);
    });
    waitForTrayHost();

    step(5, "hotkeys");
    installHotkeys();

    // Modes with a language model rewrite through a model server on this computer, when one runs.
    auto languageModel =
        std::make_shared<LocalServerLanguageModel>(LocalServerLanguageModel::optionsFromEnvironment());
    languageModel->start();
    Formatter::setSystemModel(std::move(languageModel));

    step(6, "warmUp");
    DictationController::shared().warmUp();

    // Step 7: the taskbar entry. The main window asks before each mapping whether to show one.
    step(7, PreferenceKeys::showApplicationInDock() ? "taskbarEntry" : "trayOnly");

    step(8, "stateObserver");
    AppState::shared().addStateObserver([](const DictationState& state) {
        HUDController::shared().handle(state);
        SoundPlayer::react(state);
    });
    // The sound output's first start would otherwise fall on the first take's start sound.
    SoundPlayer::prepare();

    step(9, "agentBridge");
    if (HookInstaller::isConnected()) {
        AgentBridge::shared().setOnPendingChange([] { AgentPanelController::shared().refresh(); });
        AgentBridge::shared().start();
    }

    step(10, "hud");
    // The recorder the takes use fills this ring; the waveform reads it while a take records.
    WaveformView::setLevelSource(&DictationController::shared().recorder().levels());
    HUDController::shared().prewarm();
    HUDController::shared().handle(AppState::shared().dictationState());

    step(11, "updateChecks");
    UpdateChecker::startAutomaticChecks();

    step(12, "duckerRecovery");
    AudioDucker::shared().recoverAfterCrash();

    step(13, "shared");
    s_shared = this;
    MainWindow::setOnHide([] { flashStatusItemOnFirstHide(); });

    // What the keys of a Wayland desktop lack is known once its portal has answered. The answer is
    // logged after the user has been told, so a line after it finds everything it led to.
    if (m_keyboard && m_keyboard->isWayland())
        m_keyboard->whenPortalsAnswer([this] {
            tellWhenGlobalKeysCannotWork();
            CVLog::emit(QStringLiteral("portal: answered (shortcuts: %1, keystrokes: %2)")
                            .arg(m_keyboard->shortcuts() ? QStringLiteral("yes") : QStringLiteral("no"),
                                 m_keyboard->injector() ? QStringLiteral("yes") : QStringLiteral("no")));
        });
    else
        tellWhenGlobalKeysCannotWork();

    step(14, "loginItem");
    CVLog::emit(QStringLiteral("launch: at login = %1")
                    .arg(s_launchedAsLoginItem ? QStringLiteral("true") : QStringLiteral("false")));

    if (s_launchedAsLoginItem && PreferenceKeys::hasCompletedOnboarding()) {
        step(15, "background");
        showWhatsNewIfNeeded();
        return;
    }
    step(16, "mainWindow");
    bringMainWindowForward();
    showWhatsNewIfNeeded();
}

void AppDelegate::applyAppearance() {
    // The widgets' palette follows "appearance"; the design tokens resolve against the same
    // choice at each paint, so both are told when the desktop's scheme or the preference changes.
    // The portal learns who we are before our first call to it, so its dialogs name Corvalen.
    PortalRegistry::registerApp(QDBusConnection::sessionBus(), QString::fromLatin1(Paths::bundleIdentifier));
    m_colorScheme = new PortalColorScheme(QDBusConnection::sessionBus(), this);
    m_appearance = new Appearance(*m_colorScheme, this);
    m_appearance->apply();
    DS::setSystemPrefersDark(m_colorScheme->scheme() == DesktopColorScheme::Scheme::dark);
    connect(m_colorScheme, &DesktopColorScheme::schemeChanged, this, [this] {
        DS::setSystemPrefersDark(m_colorScheme->scheme() == DesktopColorScheme::Scheme::dark);
        repaintEverything();
    });
    connect(&Preferences::standard(), &Preferences::changed, this, [this](const QString& changed) {
        if (changed == key(PreferenceKeys::appearanceKey)) {
            m_appearance->apply();
            repaintEverything();
        }
    });
}

void AppDelegate::tellWhenGlobalKeysCannotWork() {
    // Grabs and synthetic keystrokes reach other windows only through X11 for now; elsewhere the
    // shortcuts do nothing, so the user hears it once at start instead of pressing keys in vain.
    if (KeyboardPlatform::sessionIsX11())
        return;
    if (const QString notice = m_keyboard ? m_keyboard->startNotice() : QString(); !notice.isEmpty()) {
        CVLog::emit(QStringLiteral("hotkeys: ") + notice);
        DesktopNotification::show(QStringLiteral("Keys for dictation"), notice);
        return;
    }
    // Nothing missing that the user could add, and some keys of ours work (KDE's Xwayland
    // monitor, once allowed): nothing to tell.
    if (m_keyboard && (m_keyboard->shortcuts() || m_keyboard->monitor() || m_keyboard->injector()))
        return;
    CVLog::emit(QStringLiteral("hotkeys: global shortcuts and paste need an X11 session — none registered"));
    DesktopNotification::show(
        QStringLiteral("Shortcuts need an X11 session"),
        QStringLiteral("Corvalen can’t use its keyboard shortcuts or paste into other windows in this "
                       "session. Start dictation from the tray menu; the text is left on the clipboard."));
}

void AppDelegate::waitForTrayHost() {
    m_trayHost = new TrayHostWatch(this);
    connect(m_trayHost, &TrayHostWatch::hostAppeared, this, [this] {
        CVLog::emit(QStringLiteral("tray: host found"));
        m_statusItemController->attachTray();
    });
    m_trayHost->start();
    if (m_trayHost->found())
        return;
    CVLog::emit(QStringLiteral("tray: no system tray yet — waiting for one"));
    // A login launch that stays in the background would leave no way in without a tray.
    const int waitMs = TestHooks::trayHostWaitMs(10000);
    QTimer::singleShot(waitMs, this, [this, waitMs] {
        // A window already up (onboarding) keeps the way in; raising it again would take the focus.
        const MainWindow* window = MainWindow::window();
        if (!m_trayHost->found() && s_launchedAsLoginItem && !(window && window->isVisible())) {
            CVLog::emit(
                QStringLiteral("tray: none after %1 s — showing the main window").arg(waitMs / 1000.0));
            bringMainWindowForward();
        }
    });
}

void AppDelegate::installHotkeys() {
    // Qt's clipboard is the session's only when the application itself is on X11 or Wayland.
    const QString platform = QGuiApplication::platformName();
    m_keyboard = platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"))
                     ? KeyboardPlatform::forSession({}, std::chrono::milliseconds(TestHooks::portalWaitMs(int(
                                                            KeyboardPlatform::defaultPortalWait.count()))))
                     : KeyboardPlatform::withoutX11();
    Paster::useBackends(
        {m_keyboard->clipboard(), m_keyboard->injector(), m_keyboard->frontWindow(), m_keyboard->trust()});
    // Every paste reads the clipboard's formats to put it back afterwards; the first reading finds
    // and loads Qt's image-format plugins. The plugin loader may be used from any thread, so that
    // happens now on the pool rather than in the first take's paste.
    Async::utilityPool().start([] { (void)QImageReader::supportedImageFormats(); });
    m_gestures = std::make_unique<AppHotkeyGestures>(DictationController::shared(), AgentBridge::shared());
    // Before the monitor starts, so a switch left on opens the keyboards with it.
    if (EvdevKeyMonitor* reader = m_keyboard->keyboardReader())
        new KeyboardReadingSwitch(*reader, this);
    HotkeyManager::install({m_keyboard->shortcuts(), m_keyboard->monitor(), m_keyboard->injector(),
                            m_keyboard->trust(), m_gestures.get()});
    // Settings shows what is still missing beside its keyboard rows, and follows the desktop's
    // setting (KDE's kwinrc) when the user changes it while we run.
    KeysNotice::shared().setText(m_keyboard->startNotice());
    m_keyboard->whenNoticeChanges(
        [keyboard = m_keyboard.get()] { KeysNotice::shared().setText(keyboard->startNotice()); });
    // The desktop portal's shortcuts, when it answers that it has them, take over the named ones.
    if (m_keyboard->isWayland())
        m_keyboard->whenPortalsAnswer([keyboard = m_keyboard.get()] {
            GlobalShortcuts* shortcuts = keyboard->shortcuts();
            if (shortcuts && shortcuts != HotkeyRecorder::shared().globalShortcuts())
                HotkeyManager::useShortcuts(shortcuts);
        });
    // The repair asks the sound server again; the request blocks, so it runs on the pool.
    Permissions::setMicrophoneRequest(
        [] { Async::utilityPool().start([] { MicrophoneAccess::standard().requestAccess(); }); });
}

void AppDelegate::bringMainWindowForward() {
    MainWindow::show();
}

void AppDelegate::showWhatsNewIfNeeded() {
    const QString current = QCoreApplication::applicationVersion().isEmpty()
                                ? QStringLiteral("0")
                                : QCoreApplication::applicationVersion();
    const std::optional<QString> previous = PreferenceKeys::lastSeenVersion();
    Preferences::standard().set(key(PreferenceKeys::lastSeenVersionKey), current.toStdString());
    if (!PreferenceKeys::hasCompletedOnboarding() || PreferenceKeys::whatsNewNeverShow())
        return;
    if (!previous || *previous == current)
        return;
    CVLog::emit(QStringLiteral("launch: what's new for %1 in 0.6 s").arg(current));
    QTimer::singleShot(600, qApp, [] { AuxWindows::showWhatsNew(); });
}

void AppDelegate::applicationShouldHandleReopen() {
    CVLog::emit(QStringLiteral("app: reopen"));
    MainWindow* window = MainWindow::window();
    // A second start over a visible but buried window still brings it forward.
    if (window && window->isVisible()) {
        WindowSystem::shared().activate(window);
        return;
    }
    bringMainWindowForward();
}

void AppDelegate::applicationWillTerminate() {
    quitStep("restoreVolume");
    AudioDucker::shared().restore();
    AudioDucker::shared().waitForWork();
    // No key may start a take while the saves are awaited below.
    quitStep("stopHotkeys");
    HotkeyManager::uninstall();
    // A reading under way lets its sound output go while the application still exists.
    ReadAloud::shared().stop();
    // No take is cut mid-write; the read-ahead of model files is not worth waiting for.
    quitStep("stopPrefetch");
    DictationController::shared().stopPrefetch();
    quitStep("waitForSaves");
    QCoro::waitFor(DictationController::shared().waitForSaves());
    quitStep("stopAgentBridge");
    AgentBridge::shared().stop();
    quitStep("removeLoadMarker");
    Preferences::standard().remove(key(PreferenceKeys::aneLoadAttemptInFlightKey));
}

void AppDelegate::flashStatusItemOnFirstHide() {
    if (PreferenceKeys::hasSeenBackgroundNotice())
        return;
    Preferences::standard().set(key(PreferenceKeys::hasSeenBackgroundNoticeKey), true);
    if (s_shared && s_shared->m_statusItemController)
        s_shared->m_statusItemController->flash(3);
}

InputTrust* AppDelegate::inputTrust() const {
    return m_keyboard ? m_keyboard->trust() : nullptr;
}

EvdevKeyMonitor* AppDelegate::keyboardReader() {
    return s_shared && s_shared->m_keyboard ? s_shared->m_keyboard->keyboardReader() : nullptr;
}

InputTrust& AppDelegate::sessionInputTrust() {
    if (s_shared)
        if (InputTrust* trust = s_shared->inputTrust())
            return *trust;
    static SessionInputTrust session(KeyboardPlatform::sessionIsX11());
    return session;
}
