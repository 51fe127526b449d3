#pragma once

#include <QWidget>

class MainWindowView;

// The main window's content: onboarding until "hasCompletedOnboarding" is set, the sidebar shell
// afterwards. Onboarding has not been built yet, so the shell shows meanwhile. Main thread.
class MainRootView : public QWidget {
    Q_OBJECT

public:
    explicit MainRootView(QWidget* parent = nullptr);

    MainWindowView* shell() const { return m_shell; }

private:
    MainWindowView* m_shell;
};
