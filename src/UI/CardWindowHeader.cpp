#include "UI/CardWindowHeader.h"

#include "UI/AppIconTile.h"
#include "UI/DS.h"
#include "UI/DSText.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

CardWindowHeader::CardWindowHeader(const QString& title, const QString& subtitle, QWidget* trailing,
                                   QWidget* parent)
    : QWidget(parent), m_title(new DSText(this)), m_subtitle(new DSText(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    row->addWidget(new AppIconTile(58, this), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    m_title->setStyle(DS::Text::title);
    m_title->setColor({DS::ink, 1});
    m_title->setText(title);
    m_subtitle->setStyle(DS::Text::bodyS);
    m_subtitle->setColor({DS::ink2, 1});
    m_subtitle->setText(subtitle);
    // The texts wrap to the free width rather than widening the window.
    m_title->setMinimumWidth(1);
    m_subtitle->setMinimumWidth(1);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);
    if (trailing) {
        trailing->setParent(this);
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    }
}
