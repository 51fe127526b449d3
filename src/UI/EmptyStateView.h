#pragma once

#include <QWidget>

// A placeholder for an empty list: a symbol, a title and a centred message of at most 300 wide.
class EmptyStateView : public QWidget {
    Q_OBJECT

public:
    EmptyStateView(const QString& systemImage, const QString& title, const QString& message,
                   QWidget* parent = nullptr);
};
