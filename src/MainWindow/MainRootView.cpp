#include "MainWindow/MainRootView.h"

#include "App/ServiceStandIns.h"
#include "MainWindow/MainWindowView.h"
#include "Support/PreferenceKeys.h"

#include <QVBoxLayout>

MainRootView::MainRootView(QWidget* parent) : QWidget(parent), m_shell(new MainWindowView(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_shell);
    if (!PreferenceKeys::hasCompletedOnboarding())
        Services::notBuiltYet(QStringLiteral("OnboardingView"));
}
