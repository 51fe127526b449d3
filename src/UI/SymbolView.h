#pragma once

#include "UI/DS.h"

#include <QWidget>

// One of our symbols at a size, tinted with a token colour resolved while painting.
class SymbolView : public QWidget {
    Q_OBJECT

public:
    SymbolView(const QString& name, int size, DS::Color color, QWidget* parent = nullptr);

    QString name() const { return m_name; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_name;
    DS::Color m_color;
};
