#pragma once

#include <QWidget>

// One key of a shortcut: at least 34 × 24, a raised face with a strong border and a 1-point
// lower edge.
class Keycap : public QWidget {
    Q_OBJECT

public:
    explicit Keycap(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};
