#pragma once

#include <QWidget>

// The sunken tray that holds cards: DS.bgSunken in a 22-point rounded rectangle with a 1-point
// DS.line border drawn inside its edge.
class CardTray : public QWidget {
    Q_OBJECT

public:
    static constexpr double radius = 22;

    explicit CardTray(QWidget* content, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

CardTray* cardTray(QWidget* content, QWidget* parent = nullptr);
