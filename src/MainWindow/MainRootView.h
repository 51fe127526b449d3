#pragma once

#include "Onboarding/OnboardingView.h"

#include <QPointer>
#include <QWidget>

class MainWindowView;

// The main window's content: the first-run flow until "hasCompletedOnboarding" is set, the
// sidebar shell afterwards. The flag can be set by the flow or by another process writing the
// preferences; either way the flow goes and the shell fades in. Main thread.
class MainRootView : public QWidget {
    Q_OBJECT

public:
    explicit MainRootView(QWidget* parent = nullptr);

    MainWindowView* shell() const { return m_shell; }
    // The first-run flow while it shows; null once it is done.
    OnboardingView* onboarding() const { return m_onboarding; }

private:
    void followOnboardingFlag();

    MainWindowView* m_shell;
    QPointer<OnboardingView> m_onboarding;
};
