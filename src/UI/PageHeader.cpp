#include "UI/PageHeader.h"

#include "UI/DS.h"
#include "UI/DSText.h"

#include <QVBoxLayout>

PageHeader::PageHeader(const QString& title, std::optional<QString> subtitle, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 24);
    column->setSpacing(4);
    auto* titleText = new DSText(this);
    titleText->setStyle(DS::Text::title);
    titleText->setColor({DS::ink, 1});
    titleText->setText(title);
    column->addWidget(titleText);
    if (subtitle) {
        auto* sub = new DSText(this);
        sub->setStyle(DS::Text::bodyS);
        sub->setColor({DS::ink3, 1});
        sub->setText(*subtitle);
        column->addWidget(sub);
    }
}
