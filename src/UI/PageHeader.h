#pragma once

#include <QWidget>
#include <optional>

// A page's title block: the title in the page-title font, an optional subtitle, 24 below.
class PageHeader : public QWidget {
    Q_OBJECT

public:
    PageHeader(const QString& title, std::optional<QString> subtitle, QWidget* parent = nullptr);
};
