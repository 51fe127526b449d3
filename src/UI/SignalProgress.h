#pragma once

#include <QWidget>
#include <optional>

class QVariantAnimation;

// A thin accent bar, 3 high, filling the width it is given. With a fraction it grows to it (at
// least 4 wide); without one a 35 %-wide bar sweeps left to right every 1.4 s.
class SignalProgress : public QWidget {
    Q_OBJECT

public:
    explicit SignalProgress(QWidget* parent = nullptr);

    // A fraction that is not a finite number shows as no progress.
    void setFraction(std::optional<double> fraction);
    std::optional<double> fraction() const { return m_fraction; }

    // The bar as painted now, in the widget's coordinates (before the clip to the track).
    QRectF barRect() const;
    bool isSweeping() const;

    QSize sizeHint() const override { return {60, 3}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateSweep();

    std::optional<double> m_fraction;
    double m_shownWidth = 0; // determinate bar width, animated
    QVariantAnimation* m_grow;
    QVariantAnimation* m_sweep;
};
