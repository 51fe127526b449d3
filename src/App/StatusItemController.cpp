#include "App/StatusItemController.h"

#include "Agent/HookInstaller.h"
#include "App/ServiceStandIns.h"
#include "Engine/DictationController.h"
#include "Engine/HotkeyRecorder.h"
#include "MainWindow/MainWindow.h"
#include "Persistence/Store.h"
#include "State/AppState.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "UI/AuxWindows.h"
#include "UI/DS.h"
#include "UI/Symbols.h"
#include "Updates/UpdateChecker.h"

#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <QVariantAnimation>
#include <cmath>

namespace {

// The named global shortcut as Qt writes key sequences ("Super" is Qt's "Meta"); empty when none.
QKeySequence keySequenceOf(ShortcutName name) {
    QString text = HotkeyRecorder::shared().text(name);
    text.replace(QLatin1String("Super+"), QLatin1String("Meta+"));
    return QKeySequence::fromString(text, QKeySequence::PortableText);
}

constexpr double canvas = 18;
constexpr double barWidth = 2.4;
constexpr double barPitch = 3.9;
constexpr std::array<double, 5> barHeights{0.28, 0.55, 0.82, 0.45, 0.20};
constexpr std::array<double, 5> barOpacities{0.55, 0.8, 1.0, 0.8, 0.55};

QString iconFor(const DictationState& state) {
    using Kind = DictationState::Kind;
    switch (state.kind()) {
    case Kind::loadingModel:
        return QStringLiteral("arrow.down.circle");
    case Kind::recording:
        return QStringLiteral("mark.recording");
    case Kind::error:
        return QStringLiteral("exclamationmark.triangle");
    case Kind::pasted:
        return QStringLiteral("checkmark.circle");
    default:
        return QStringLiteral("mark");
    }
}

} // namespace

StatusItemController::StatusItemController(AppState& appState, QObject* parent)
    : StatusItemController(appState, Services::readAloud(), parent) {}

StatusItemController::StatusItemController(AppState& appState, ReadAloudService& readAloud, QObject* parent)
    : QObject(parent), m_appState(appState), m_readAloud(readAloud), m_pulseStep(new QVariantAnimation(this)),
      m_blink(new QVariantAnimation(this)) {
    // In the body: building the menu sets item members that are initialised after m_menu.
    m_menu = buildMenu();
    m_pulse.setInterval(800);
    connect(&m_pulse, &QTimer::timeout, this, [this] {
        animateAlpha(m_dim ? 0.45 : 1.0, 750);
        m_dim = !m_dim;
    });
    connect(m_pulseStep, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { setAlpha(v.toDouble()); });
    connect(m_blink, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { setAlpha(v.toDouble()); });

    QPointer<StatusItemController> self(this);
    m_appState.addStateObserver([self](const DictationState& state) {
        if (self)
            self->render(state);
    });
    // When reading starts or ends the icon is drawn anew for the state in effect.
    m_readAloud.setOnSpeakingChange([self] {
        if (self)
            self->render(self->m_appState.dictationState());
    });
}

StatusItemController::~StatusItemController() {
    delete m_tray;
    delete m_menu;
}

QColor StatusItemController::trayForeground(const QString& currentDesktop, bool desktopIsDark) {
    bool gnome = false;
    for (const QString& name : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        gnome = gnome || name.compare(QLatin1String("GNOME"), Qt::CaseInsensitive) == 0;
    return gnome || desktopIsDark ? QColor(0xF2, 0xF2, 0xF2) : QColor(0x20, 0x20, 0x20);
}

void StatusItemController::setDesktopDark(bool dark) {
    if (dark == m_desktopDark)
        return;
    m_desktopDark = dark;
    m_pushedAlpha = -1;
    pushIcon();
}

QImage StatusItemController::markImage(bool recording, int side, const QColor& foreground) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double scale = side / canvas;
    painter.scale(scale, scale);
    for (int i = 0; i < 5; ++i) {
        const double height = canvas * barHeights[static_cast<size_t>(i)];
        const QRectF bar(barPitch * i, (canvas - height) / 2, barWidth, height);
        QColor fill;
        if (recording) {
            fill = (i == 2 ? DS::signalBarPeakNS : DS::signalBarNS).resolve();
        } else {
            fill = foreground;
            fill.setAlphaF(static_cast<float>(barOpacities[static_cast<size_t>(i)]));
        }
        painter.setBrush(fill);
        painter.drawRoundedRect(bar, 1.2, 1.2);
    }
    return image;
}

QImage StatusItemController::iconImage(int side) const {
    return drawIcon(side, m_alpha);
}

QImage StatusItemController::drawIcon(int side, double alpha) const {
    const QColor foreground = trayForeground(qEnvironmentVariable("XDG_CURRENT_DESKTOP"), m_desktopDark);
    QImage full;
    if (m_iconName == QLatin1String("mark") || m_iconName == QLatin1String("mark.recording"))
        full = markImage(m_iconName == QLatin1String("mark.recording"), side, foreground);
    else
        full = Symbols::image(m_iconName, side, foreground);
    if (alpha >= 1)
        return full;
    QImage faded(full.size(), QImage::Format_ARGB32_Premultiplied);
    faded.fill(Qt::transparent);
    QPainter painter(&faded);
    painter.setOpacity(alpha);
    painter.drawImage(0, 0, full);
    return faded;
}

void StatusItemController::render(const DictationState& state) {
    m_pulse.stop();
    m_pulseStep->stop();
    m_dim = true;
    m_alpha = 1;
    using Kind = DictationState::Kind;
    if (m_readAloud.isSpeaking()) {
        m_iconName = QStringLiteral("speaker.wave.2");
        pushIcon();
        return;
    }
    m_iconName = iconFor(state);
    pushIcon();
    if (state.is(Kind::transcribing) || state.is(Kind::postProcessing))
        startPulse();
}

void StatusItemController::startPulse() {
    m_pulse.start();
}

void StatusItemController::animateAlpha(double to, int durationMs, std::function<void()> done) {
    QVariantAnimation* animation = done ? m_blink : m_pulseStep;
    animation->stop();
    animation->setDuration(durationMs);
    animation->setStartValue(m_alpha);
    animation->setEndValue(to);
    if (done)
        connect(animation, &QVariantAnimation::finished, this, std::move(done), Qt::SingleShotConnection);
    animation->start();
}

void StatusItemController::flash(int remaining) {
    if (remaining < 1)
        return;
    QPointer<StatusItemController> self(this);
    animateAlpha(0.25, 180, [self, remaining] {
        if (!self)
            return;
        self->animateAlpha(1.0, 180, [self, remaining] {
            if (self)
                self->flash(remaining - 1);
        });
    });
}

void StatusItemController::setAlpha(double alpha) {
    m_alpha = alpha;
    pushIcon();
}

void StatusItemController::pushIcon() {
    if (!m_tray)
        return;
    // Each change goes to the tray host; steps of 0.05 are as fine as the eye follows there. The
    // icon is drawn at the step itself, so an animation that ends at full opacity shows it.
    const double stepped = std::round(m_alpha * 20) / 20;
    if (stepped == m_pushedAlpha && m_tray->property("iconName").toString() == m_iconName)
        return;
    m_pushedAlpha = stepped;
    m_tray->setProperty("iconName", m_iconName);
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48})
        icon.addPixmap(QPixmap::fromImage(drawIcon(side, stepped)));
    m_tray->setIcon(icon);
}

void StatusItemController::attachTray() {
    if (m_tray)
        return;
    m_tray = new QSystemTrayIcon(this);
    m_tray->setToolTip(QStringLiteral("Corvalen"));
    m_tray->setContextMenu(m_menu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            menuNeedsUpdate();
            m_menu->popup(QCursor::pos());
        }
    });
    m_pushedAlpha = -1;
    pushIcon();
    m_tray->show();
}

QMenu* StatusItemController::buildMenu() {
    auto* menu = new QMenu();
    connect(menu, &QMenu::aboutToShow, this, &StatusItemController::menuNeedsUpdate);
    // Key equivalents of the first two items are the user's global shortcuts, read at each opening.
    m_dictationItem = menu->addAction(QStringLiteral("Start Dictation"), this,
                                      [] { DictationController::shared().toggle(); });
    m_readAloudItem =
        menu->addAction(QStringLiteral("Read Selection Aloud"), this, [this] { m_readAloud.toggle(); });
    menu->addSeparator();
    // A disabled item rather than a section: the tray's menu protocol drops section titles.
    m_modeHeader = menu->addAction(QStringLiteral("Mode"));
    m_modeHeader->setEnabled(false);
    menu->addSeparator();
    m_incognitoItem = menu->addAction(QStringLiteral("Incognito"), this, [] {
        Preferences::standard().set(QString::fromLatin1(PreferenceKeys::incognitoModeKey),
                                    !PreferenceKeys::incognitoMode());
    });
    m_incognitoItem->setCheckable(true);
    menu->addAction(HookInstaller::isConnected() ? QStringLiteral("Claude: Connected")
                                                 : QStringLiteral("Claude: Not connected"),
                    this, [] { MainWindow::show(SidebarSection::settings); });
    menu->addSeparator();
    QAction* open = menu->addAction(QStringLiteral("Open Corvalen"), this, [] { MainWindow::show(); });
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    menu->addAction(QStringLiteral("Settings…"), this, [] { MainWindow::show(SidebarSection::settings); });
    menu->addAction(QStringLiteral("Help"), this, [] { MainWindow::show(SidebarSection::help); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Check for Updates…"), this, [] { UpdateChecker::check(); });
    menu->addAction(QStringLiteral("About Corvalen"), this, [] { AuxWindows::showAbout(); });
    menu->addSeparator();
    // exit(), not quit(): the main window refuses to close (it hides), which would cancel a quit().
    QAction* quit = menu->addAction(QStringLiteral("Quit Corvalen"), qApp, [] { QCoreApplication::exit(0); });
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    for (QAction* action : menu->actions())
        action->setShortcutContext(Qt::WidgetShortcut);
    return menu;
}

void StatusItemController::menuNeedsUpdate() {
    m_dictationItem->setText(m_appState.dictationState().is(DictationState::Kind::recording)
                                 ? QStringLiteral("Stop Dictation")
                                 : QStringLiteral("Start Dictation"));
    m_readAloudItem->setText(m_readAloud.isSpeaking() ? QStringLiteral("Stop Reading")
                                                      : QStringLiteral("Read Selection Aloud"));
    m_incognitoItem->setChecked(PreferenceKeys::incognitoMode());
    // Shown only: the global grabs fire these, the menu's own shortcut context never does.
    m_dictationItem->setShortcut(keySequenceOf(ShortcutName::pushToTalk));
    m_readAloudItem->setShortcut(keySequenceOf(ShortcutName::readAloud));

    for (QAction* action : m_menu->actions()) {
        if (action->property("tag").toInt() == modeTag) {
            m_menu->removeAction(action);
            action->deleteLater();
        }
    }
    const QList<QAction*> actions = m_menu->actions();
    const qsizetype header = actions.indexOf(m_modeHeader);
    if (header < 0 || header + 1 >= actions.size())
        return;
    QAction* before = actions[header + 1];
    const QString active = m_appState.activeModeKey();
    for (const Mode& mode : Store::shared().orderedModes()) {
        auto* item = new QAction(mode.name, m_menu);
        item->setProperty("tag", modeTag);
        item->setData(mode.key);
        item->setCheckable(true);
        item->setChecked(mode.key == active);
        connect(item, &QAction::triggered, this, [this, item] { selectMode(item); });
        m_menu->insertAction(before, item);
    }
}

std::vector<HotkeyConflicts::OwnAction> StatusItemController::ownActions() const {
    std::vector<HotkeyConflicts::OwnAction> actions;
    for (QAction* action : m_menu->actions()) {
        if (action == m_dictationItem || action == m_readAloudItem || action->shortcut().isEmpty())
            continue;
        // Qt writes the Super key "Meta", which the shortcut's text reads as Super too.
        const std::optional<Shortcut> shortcut =
            Shortcut::fromText(action->shortcut().toString(QKeySequence::PortableText));
        if (shortcut)
            actions.push_back({action->text(), *shortcut});
    }
    return actions;
}

void StatusItemController::selectMode(QAction* action) {
    const QVariant key = action->data();
    if (key.typeId() == QMetaType::QString)
        m_appState.setActiveModeKey(key.toString());
}
