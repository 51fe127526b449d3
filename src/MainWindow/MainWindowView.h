#pragma once

#include "MainWindow/SidebarSection.h"

#include <QPointer>
#include <QWidget>

class QAbstractButton;
class QSplitter;
class DSText;

// The whole content of the main window: the sidebar (wordmark, the seven sections, the active
// mode with its record button, the feedback button) beside the page of AppState's mainSection.
// The selection lives in AppState, so the tray menu, Help's links and the window's commands all
// switch the page by assigning it, also while the window is hidden. Main thread.
class MainWindowView : public QWidget {
    Q_OBJECT

public:
    static constexpr int sidebarMinWidth = 220;
    static constexpr int sidebarIdealWidth = 250;
    static constexpr int sidebarMaxWidth = 280;
    static constexpr QSize minimumContentSize{760, 520};

    explicit MainWindowView(QWidget* parent = nullptr);

    // The page for a section, built afresh with its initial state.
    static QWidget* makePage(SidebarSection section);

    QWidget* page() const { return m_page; }
    QWidget* sidebar() const { return m_sidebar; }
    QSplitter* splitter() const { return m_splitter; }
    // The row of a section; it is checked while its section is the current one.
    QAbstractButton* sidebarRow(SidebarSection section) const;
    QAbstractButton* recordButton() const { return m_record; }
    QAbstractButton* feedbackButton() const { return m_feedback; }
    QWidget* modeCard() const { return m_modeCard; }
    QString activeModeName() const;
    QString activeModeIcon() const;
    // The page area's rounded frame: the page is drawn within it and its corners are covered.
    QRect pageFrame() const;

private:
    void showSection(SidebarSection section);
    void refreshModeCard();

    QSplitter* m_splitter;
    QWidget* m_sidebar;
    QWidget* m_detail;
    QWidget* m_detailOverlay;
    QPointer<QWidget> m_page;
    QList<QAbstractButton*> m_rows;
    QAbstractButton* m_record;
    QAbstractButton* m_feedback;
    QWidget* m_modeCard;
    DSText* m_modeName;
    class ModeIconTile* m_modeIcon;
};
