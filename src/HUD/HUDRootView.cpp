#include "HUD/HUDRootView.h"

#include "HUD/HUDStyleView.h"
#include "HUD/NotchHUDView.h"
#include "HUD/PanelHUDView.h"
#include "HUD/PillHUDView.h"
#include "State/AppState.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"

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
        switch (style) {
        case HUDStyle::pill:
            m_view = new PillHUDView(this);
            break;
        case HUDStyle::panel:
            m_view = new PanelHUDView(this);
            break;
        case HUDStyle::notch:
            m_view = new NotchHUDView(this);
            break;
        }
        connect(m_view, &HUDStyleView::shapeChanged, this, &HUDRootView::shapeChanged);
        m_view->setGeometry(rect());
        m_view->show();
    }
    m_view->setState(m_appState.dictationState(), PreferenceKeys::hudAlwaysVisible());
}

void HUDRootView::resizeEvent(QResizeEvent*) {
    if (m_view)
        m_view->setGeometry(rect());
}
