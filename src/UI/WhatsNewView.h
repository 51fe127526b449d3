#pragma once

#include <QWidget>

class CardTray;
class CardWindowHeader;
class DSButton;
class IconButton;
class QCheckBox;
class QScrollArea;
class QVBoxLayout;

// The What's New window's content: one release of the release notes at a time, buttons to step
// to older and newer releases, "Never Show Again" bound to its preference and "Continue", which
// hides the window and leaves it registered so that it comes back on the same release.
class WhatsNewView : public QWidget {
    Q_OBJECT

public:
    static constexpr int contentWidth = 560;
    static constexpr int trayHeight = 440;

    explicit WhatsNewView(QWidget* parent = nullptr);

    int index() const { return m_index; }
    void setIndex(int index);

    CardWindowHeader* header() const { return m_header; }
    IconButton* olderButton() const { return m_older; }
    IconButton* newerButton() const { return m_newer; }
    QCheckBox* neverShow() const { return m_neverShow; }
    DSButton* continueButton() const { return m_continue; }
    QScrollArea* tray() const { return m_tray; }
    // The rounded tray around it, which cross-fades when the release changes.
    CardTray* framedTray() const { return m_framedTray; }
    // The cards of the release shown.
    QList<QWidget*> cards() const;
    QString noteText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();

    int m_index;
    QVBoxLayout* m_headerHolder;
    CardWindowHeader* m_header = nullptr;
    IconButton* m_older = nullptr;
    IconButton* m_newer = nullptr;
    QScrollArea* m_tray;
    CardTray* m_framedTray;
    QWidget* m_cards = nullptr;
    QCheckBox* m_neverShow;
    DSButton* m_continue;
};
