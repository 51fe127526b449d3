#include "UI/DSRow.h"

#include "UI/DS.h"
#include "UI/DSText.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

DSRow::DSRow(const QString& title, std::optional<QString> caption, bool captionMono, QWidget* trailing,
             QWidget* parent)
    : QWidget(parent), m_title(new DSText(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 16, 20, 16);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    m_title->setStyle(DS::Text::headline);
    m_title->setColor({DS::ink, 1});
    m_title->setText(title);
    texts->addWidget(m_title);
    if (caption) {
        m_caption = new DSText(this);
        m_caption->setStyle(captionMono ? DS::TextStyle{11, QFont::Normal, DS::FontDesign::monospaced}
                                        : DS::Text::caption);
        m_caption->setColor({DS::ink3, 1});
        m_caption->setText(*caption);
        texts->addWidget(m_caption);
    }
    // A text's own minimum is its whole width on one line; the layout would then measure the
    // row's height at that width, and a caption wrapping in a narrower page would be drawn over by
    // the next row. The texts wrap instead, down to the trailing control.
    m_title->setMinimumWidth(1);
    if (m_caption)
        m_caption->setMinimumWidth(1);
    row->addLayout(texts, 1);
    if (trailing) {
        trailing->setParent(this);
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    }
}
