#include "HUD/HUDRootView.h"

#include "HUD/HUDStyleView.h"
#include "HUD/NotchHUDView.h"
#include "HUD/PanelHUDView.h"
#include "HUD/PillHUDView.h"
#include "State/AppState.h"
#include "State/DictationState.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

#include <QImage>
#include <memory>

HUDRootView::HUDRootView(AppState& appState, QWidget* parent) : QWidget(parent), m_appState(appState) {
    setAttribute(Qt::WA_TranslucentBackground);
    connect(&appState, &AppState::dictationStateChanged, this, &HUDRootView::refresh);
    connect(&Preferences::standard(), &Preferences::changed, this, [this](const QString& key) {
        if (key == QLatin1String(PreferenceKeys::hudStyleKey) ||
            key == QLatin1String(PreferenceKeys::hudAlwaysVisibleKey))
            refresh();
    });
    refresh();
}

void HUDRootView::refresh() {
    const HUDStyle style = HUDStyles::current();
    if (!m_view || style != m_style) {
        delete m_view;
        m_style = style;
        m_view = makeView(style, this);
        connect(m_view, &HUDStyleView::shapeChanged, this, &HUDRootView::shapeChanged);
        m_view->setGeometry(rect());
        m_view->show();
    }
    m_view->setState(m_appState.dictationState(), PreferenceKeys::hudAlwaysVisible());
}

HUDStyleView* HUDRootView::makeView(HUDStyle style, QWidget* parent) {
    switch (style) {
    case HUDStyle::pill:
        return new PillHUDView(parent);
    case HUDStyle::panel:
        return new PanelHUDView(parent);
    case HUDStyle::notch:
        return new NotchHUDView(parent);
    }
    return new PillHUDView(parent);
}

void HUDRootView::rehearse() {
    const std::unique_ptr<HUDStyleView> scratch(makeView(HUDStyles::current(), nullptr));
    scratch->resize(size().isEmpty() ? QSize(320, 120) : size());
    QImage image(scratch->size(), QImage::Format_ARGB32_Premultiplied);
    const DictationState states[] = {
        DictationState::loadingModel(0.5),
        DictationState::recording(DictationState::Clock::now()),
        DictationState::transcribing(),
        DictationState::postProcessing(),
        DictationState::pasted(),
        DictationState::noSpeech(),
        DictationState::error(QStringLiteral("Still preparing the model — try again shortly.")),
    };
    for (const DictationState& state : states) {
        scratch->setState(state, false);
        scratch->render(&image);
    }
}

void HUDRootView::resizeEvent(QResizeEvent*) {
    if (m_view)
        m_view->setGeometry(rect());
}
