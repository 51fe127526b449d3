#include "UI/DSChip.h"

#include "UI/DS.h"
#include "UI/DSText.h"
#include "UI/Symbols.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace {

// The chip's plain "xmark" remove button.
class RemoveButton : public QAbstractButton {
public:
    explicit RemoveButton(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(9, 9);
        setAccessibleName(QStringLiteral("Remove"));
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        Symbols::paint(painter, QRectF(1, 1, 7, 7), QStringLiteral("xmark"), DS::ink3.resolve());
    }
};

} // namespace

DSChip::DSChip(const QString& text, std::function<void()> onRemove, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(9, 3, 9, 3);
    row->setSpacing(6);
    auto* label = new DSText(this);
    label->setStyle({11.5, QFont::Medium, DS::FontDesign::standard});
    label->setColor({DS::ink2, 1});
    label->setText(text);
    row->addWidget(label);
    if (onRemove) {
        m_remove = new RemoveButton(this);
        connect(m_remove, &QAbstractButton::clicked, this, [onRemove] { onRemove(); });
        row->addWidget(m_remove);
    }
    setAccessibleName(text);
}

void DSChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    QPainterPath capsule;
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.fillPath(capsule, DS::bgSunken.resolve());
    painter.setPen(QPen(DS::line.resolve(), 1));
    const QRectF inner = box.adjusted(0.5, 0.5, -0.5, -0.5);
    painter.drawRoundedRect(inner, inner.height() / 2, inner.height() / 2);
}
