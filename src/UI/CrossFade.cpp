#include "UI/CrossFade.h"

#include "UI/DS.h"

#include <QEvent>
#include <QPainter>
#include <QVariantAnimation>

CrossFade* CrossFade::begin(QWidget* target) {
    CrossFade* running = over(target);
    if (!target->isVisible()) {
        delete running;
        return nullptr;
    }
    // The picture includes a fade still running, so a quick second change blends from what the
    // user saw, not from the content before the first.
    const QPixmap oldLook = target->grab();
    delete running;
    return new CrossFade(target, oldLook);
}

CrossFade* CrossFade::over(QWidget* target) {
    return target->findChild<CrossFade*>(QString(), Qt::FindDirectChildrenOnly);
}

CrossFade::CrossFade(QWidget* target, const QPixmap& oldLook)
    : QWidget(target), m_oldLook(oldLook), m_animation(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(target->rect());
    target->installEventFilter(this);
    const DS::Motion& motion = DS::Motion::reveal();
    m_animation->setStartValue(1.0);
    m_animation->setEndValue(0.0);
    m_animation->setDuration(motion.durationMs);
    m_animation->setEasingCurve(motion.curve);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_opacity = value.toDouble();
        update();
    });
    connect(m_animation, &QVariantAnimation::finished, this, &QObject::deleteLater);
    raise();
    show();
    m_animation->start();
}

bool CrossFade::eventFilter(QObject*, QEvent* event) {
    // The content's own children are laid out after the change; stay on top of them.
    if (event->type() == QEvent::ChildAdded || event->type() == QEvent::Resize)
        QMetaObject::invokeMethod(
            this,
            [this] {
                setGeometry(parentWidget()->rect());
                raise();
            },
            Qt::QueuedConnection);
    return false;
}

void CrossFade::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setOpacity(m_opacity);
    painter.drawPixmap(rect(), m_oldLook);
}
