/*
 * Builds the main window's content as one vertical layout holding the sidebar shell and, while the
 * first-run flag is unset, the onboarding flow with the shell hidden. It listens to every
 * preference change and reacts only to the completed-onboarding key: once that key reads true, the
 * flow is removed and the shell fades in.
 */
#include "MainWindow/MainRootView.h"

#include "MainWindow/MainWindowView.h"
#include "Onboarding/OnboardingView.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "UI/DS.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QVBoxLayout>

MainRootView::MainRootView(QWidget* parent) : QWidget(parent), m_shell(new MainWindowView(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_shell);
    // The window keeps the shell's minimum while the smaller first-run flow shows.
    setMinimumSize(m_shell->minimumSize());
    if (!PreferenceKeys::hasCompletedOnboarding()) {
        m_shell->hide();
        m_onboarding = new OnboardingView(4, this);
        layout->addWidget(m_onboarding);
    }
    connect(&Preferences::standard(), &Preferences::changed, this, [this](const QString& key) {
        if (key == QLatin1String(PreferenceKeys::hasCompletedOnboardingKey))
            followOnboardingFlag();
    });
}

void MainRootView::followOnboardingFlag() {
    // Returns when the flow is already gone, for example on a repeated change (the QPointer reads
    // null after deletion), or when the key changed but the flag still reads false.
    if (!m_onboarding || !PreferenceKeys::hasCompletedOnboarding())
        return;
    // The finishing button is inside the flow: it goes once its click is over.
    m_onboarding->hide();
    m_onboarding->deleteLater();
    m_onboarding = nullptr;
    // The shell starts fully transparent before it is shown, so it never flashes at full opacity
    // before the animation begins.
    auto* fade = new QGraphicsOpacityEffect(m_shell);
    fade->setOpacity(0);
    m_shell->setGraphicsEffect(fade);
    m_shell->show();
    auto* animation = new QPropertyAnimation(fade, "opacity", m_shell);
    animation->setDuration(DS::Motion::reveal().durationMs);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // The effect is dropped once the fade ends, so the shell paints without it from then on; the
    // shell is the connection's context, so the slot cannot outlive it.
    connect(animation, &QPropertyAnimation::finished, m_shell,
            [shell = m_shell] { shell->setGraphicsEffect(nullptr); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}
