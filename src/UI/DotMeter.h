#pragma once

#include <QWidget>

// A label and ten small bars, the first `value` of them filled; one element for assistive
// technologies, read as "<value> of 10".
class DotMeter : public QWidget {
    Q_OBJECT

public:
    DotMeter(const QString& label, int value, QWidget* parent = nullptr);

    // Bar i's rectangle, relative to the first bar.
    static QRectF barRect(int i) { return {i * 8.0, 0, 6, 3}; }
    // Bar i's rectangle in the widget.
    QRectF placedBarRect(int i) const { return barRect(i).translated(barsLeft(), (height() - 3) / 2.0); }
    int filledBars() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double barsLeft() const;
    QString m_label;
    int m_value;
};
