#include "UI/EmptyStateView.h"

#include "UI/DS.h"
#include "UI/DSText.h"
#include "UI/SymbolView.h"

#include <QVBoxLayout>

EmptyStateView::EmptyStateView(const QString& systemImage, const QString& title, const QString& message,
                               QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 36, 20, 36);
    column->setSpacing(6);
    column->addWidget(new SymbolView(systemImage, 24, DS::ink3, this), 0, Qt::AlignHCenter);
    column->addSpacing(6);
    auto* titleText = new DSText(this);
    titleText->setStyle(DS::Text::headline);
    titleText->setColor({DS::ink, 1});
    titleText->setText(title);
    column->addWidget(titleText, 0, Qt::AlignHCenter);
    auto* messageText = new DSText(this);
    messageText->setStyle({12, QFont::Normal, DS::FontDesign::standard});
    messageText->setColor({DS::ink3, 1});
    messageText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    messageText->setMaxWidth(300);
    messageText->setText(message);
    column->addWidget(messageText, 0, Qt::AlignHCenter);
}
