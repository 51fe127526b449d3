#pragma once

#include <QStringList>
#include <QWidget>

// The About window's content: the icon, the name, the version, one line on what the product is,
// and buttons for the acknowledgements and the web site.
class AboutView : public QWidget {
    Q_OBJECT

public:
    static constexpr int contentWidth = 340;

    explicit AboutView(QWidget* parent = nullptr);

    QString versionText() const;
    // The acknowledgements' text: a line for each open-source component the program uses.
    static QString acknowledgements();
    static QStringList components();

protected:
    void paintEvent(QPaintEvent* event) override;
};
