#pragma once

#include <QAbstractButton>

class QVariantAnimation;

// The compact switch: a 34 × 20 track (DS.ink when on, DS.lineStrong when off) with a 16-point
// knob 2 points from its end; knob and track move together on the state spring. Its label is not
// drawn (it is the accessible name).
class TechToggle : public QAbstractButton {
    Q_OBJECT

public:
    explicit TechToggle(QWidget* parent = nullptr);

    QSize sizeHint() const override { return {34, 20}; }
    // The knob's rectangle now.
    QRectF knobRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation* m_slide;
    double m_position = 0; // 0 off, 1 on
};
