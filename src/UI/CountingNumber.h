#pragma once

#include <QObject>

class QVariantAnimation;

// A whole number on screen that counts to each new value with DS.Motion.state instead of
// jumping to it, from whatever it shows at that moment (mid-count included). The spring's
// overshoot is not shown: the number stays between where it started and its target. Main thread.
class CountingNumber : public QObject {
    Q_OBJECT

public:
    explicit CountingNumber(qint64 value, QObject* parent = nullptr);

    // Counts to `value`, or shows it at once when not `animated`.
    void setValue(qint64 value, bool animated);
    qint64 value() const { return m_target; }
    // What is on screen now.
    qint64 shown() const { return m_shown; }
    QVariantAnimation* animation() const { return m_animation; }

Q_SIGNALS:
    void shownChanged(qint64 shown);

private:
    void show(qint64 value);

    qint64 m_target;
    qint64 m_shown;
    qint64 m_from = 0;
    QVariantAnimation* m_animation;
};
