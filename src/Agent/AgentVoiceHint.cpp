#include "Agent/AgentVoiceHint.h"

#include "UI/DS.h"
#include "UI/DSText.h"
#include "UI/Keycap.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {

class Hairline : public QWidget {
public:
    explicit Hairline(QWidget* parent = nullptr) : QWidget(parent) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DS::line.resolve()); }
};

} // namespace

AgentVoiceHint::AgentVoiceHint(const QString& text, QWidget* parent) : QWidget(parent), m_text(new DSText) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(new Hairline);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(new Keycap(QStringLiteral("Alt")), 0, Qt::AlignVCenter);
    m_text->setText(text);
    m_text->setStyle(DS::Text::caption);
    m_text->setColor({DS::ink3, 1});
    row->addWidget(m_text, 1, Qt::AlignVCenter);
    column->addLayout(row);
}

QString AgentVoiceHint::text() const {
    return m_text->text();
}
