#pragma once

#include <QObject>

class QVariantAnimation;
class QWidget;

// The pressed look's progress (0 released, 1 pressed) of a button, following the press spring.
// The button repaints on every step.
class PressAnimation : public QObject {
    Q_OBJECT

public:
    explicit PressAnimation(QWidget* button);

    void setPressed(bool pressed);
    double value() const { return m_value; }

private:
    QWidget* m_button;
    QVariantAnimation* m_animation;
    double m_value = 0;
};
