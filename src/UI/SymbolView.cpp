#include "UI/SymbolView.h"

#include "UI/Symbols.h"

#include <QPainter>

SymbolView::SymbolView(const QString& name, int size, DS::Color color, QWidget* parent)
    : QWidget(parent), m_name(name), m_color(color) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(size, size);
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    Symbols::paint(painter, QRectF(rect()), m_name, m_color.resolve());
}
