#include "UI/ShortcutRecorder.h"

#include "UI/DS.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

KeyModifiers modifiersOf(Qt::KeyboardModifiers qt) {
    KeyModifiers modifiers = KeyModifier::none;
    if (qt & Qt::ControlModifier)
        modifiers |= KeyModifier::control;
    if (qt & Qt::AltModifier)
        modifiers |= KeyModifier::alt;
    if (qt & Qt::ShiftModifier)
        modifiers |= KeyModifier::shift;
    if (qt & Qt::MetaModifier)
        modifiers |= KeyModifier::super;
    return modifiers;
}

// The key's first level, so Shift+1 records "1" and not "exclam". Without the session's keyboard
// map (no X11 grabs) the keysym the event carries is all there is.
std::uint32_t keysymOf(const QKeyEvent* event) {
    if (GlobalShortcuts* shortcuts = HotkeyRecorder::shared().globalShortcuts())
        if (const std::uint32_t keysym = shortcuts->keysymOfKeycode(event->nativeScanCode()))
            return keysym;
    return event->nativeVirtualKey();
}

QFont capsuleFont() {
    return DS::Text::caption.font();
}

} // namespace

ShortcutRecorder::ShortcutRecorder(ShortcutName name, std::function<void()> onChange, QWidget* parent)
    : QWidget(parent), m_name(name), m_onChange(std::move(onChange)) {
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Shortcut"));
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleTimeoutMs);
    connect(&m_idle, &QTimer::timeout, this, [this] { finish(); });
    connect(&HotkeyRecorder::shared(), &HotkeyRecorder::shortcutChanged, this, [this] {
        updateGeometry();
        update();
    });
    connect(&HotkeyRecorder::shared(), &HotkeyRecorder::boundTriggersChanged, this, [this] {
        updateGeometry();
        update();
    });
}

ShortcutRecorder::~ShortcutRecorder() {
    // Gone mid-capture without a hide (a parent deleted while shown): the grabs still come back,
    // but the owner of onChange may already be half destroyed, so it is not called.
    if (m_capturing) {
        m_capturing = false;
        releaseKeyboard();
        HotkeyRecorder::shared().setCapturing(false);
    }
}

QString ShortcutRecorder::displayText() const {
    if (m_capturing)
        return QStringLiteral("Type shortcut…");
    HotkeyRecorder& recorder = HotkeyRecorder::shared();
    // The desktop's own words for the keys it bound; until it has, the keys we asked for.
    if (recorder.desktopBindsKeys() && !recorder.boundTrigger(m_name).isEmpty())
        return recorder.boundTrigger(m_name);
    const QString text = recorder.text(m_name);
    return text.isEmpty() ? QStringLiteral("Record Shortcut") : text;
}

QSize ShortcutRecorder::sizeHint() const {
    const QFontMetrics metrics(capsuleFont());
    const int textWidth = std::max(metrics.horizontalAdvance(QStringLiteral("Type shortcut…")),
                                   metrics.horizontalAdvance(displayText()));
    // The recorder's own padding (10 × 4) inside the 4 × 2 the row gives it.
    return {4 + 10 + textWidth + 10 + 4, 2 + 4 + metrics.height() + 4 + 2};
}

void ShortcutRecorder::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(capsule, DS::bgSunken.resolve());
    painter.setPen(QPen(m_capturing ? DS::ink.resolve() : DS::line.resolve(), 1));
    painter.drawPath(capsule);
    painter.setFont(capsuleFont());
    const bool placeholder = m_capturing || HotkeyRecorder::shared().text(m_name).isEmpty();
    painter.setPen(placeholder ? DS::ink3.resolve() : DS::ink.resolve());
    painter.drawText(rect().adjusted(14, 0, -14, 0), Qt::AlignCenter, displayText());
}

void ShortcutRecorder::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    if (m_capturing || !isEnabled())
        return;
    // Where the desktop binds the keys, its own dialog chooses them.
    if (HotkeyRecorder::shared().desktopBindsKeys()) {
        HotkeyRecorder::shared().rebind();
        return;
    }
    startCapturing();
}

void ShortcutRecorder::startCapturing() {
    if (m_capturing)
        return;
    m_capturing = true;
    // Our own grabs go first: the chord the user is about to press may be one of them.
    HotkeyRecorder::shared().setCapturing(true);
    setFocus(Qt::MouseFocusReason);
    grabKeyboard();
    m_idle.start();
    updateGeometry();
    update();
}

void ShortcutRecorder::keyPressEvent(QKeyEvent* event) {
    if (!m_capturing) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    const KeyModifiers modifiers = modifiersOf(event->modifiers());
    if (event->key() == Qt::Key_Escape && modifiers == KeyModifier::none) {
        finish();
        return;
    }
    if ((event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) &&
        modifiers == KeyModifier::none) {
        HotkeyRecorder::shared().setShortcut(m_name, std::nullopt);
        finish();
        return;
    }
    const std::optional<Shortcut> shortcut = Shortcut::recorded(keysymOf(event), modifiers);
    if (!shortcut) {
        // A modifier on its way to a chord, or a key no shortcut can be: keep listening.
        m_idle.start();
        return;
    }
    // Stored while capturing, so the grab of the new chord is made when the grabs come back.
    HotkeyRecorder::shared().setShortcut(m_name, *shortcut);
    finish();
}

void ShortcutRecorder::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // The keyboard grab itself moves focus around on some platforms; only a real loss counts.
    if (m_capturing && event->reason() != Qt::PopupFocusReason)
        finish();
}

void ShortcutRecorder::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (m_capturing) {
        finish();
        return;
    }
    if (m_onChange)
        m_onChange();
}

void ShortcutRecorder::finish() {
    if (!m_capturing)
        return;
    m_capturing = false;
    m_idle.stop();
    releaseKeyboard();
    HotkeyRecorder::shared().setCapturing(false);
    updateGeometry();
    update();
    if (m_onChange)
        m_onChange();
}
