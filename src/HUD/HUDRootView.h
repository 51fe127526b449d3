#pragma once

#include "HUD/HUDStyle.h"

#include <QWidget>

class AppState;
class HUDStyleView;

// The HUD window's content: the look chosen by "hudStyle", showing AppState's current state. It
// follows the state, the style and "hudAlwaysVisible" by itself.
class HUDRootView : public QWidget {
    Q_OBJECT

public:
    explicit HUDRootView(AppState& appState, QWidget* parent = nullptr);

    HUDStyle style() const { return m_style; }
    HUDStyleView* styleView() const { return m_view; }
    // Re-reads the style and the state now.
    void refresh();
    // Lays out and renders every state's card once, in a scratch view of the current style that
    // is never shown: the fonts, text layouts and accessibility bridge the cards need then exist
    // before the first take instead of being made on the main thread as it starts.
    void rehearse();

Q_SIGNALS:
    // The style's visible shape moved or changed size.
    void shapeChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    static HUDStyleView* makeView(HUDStyle style, QWidget* parent);

    AppState& m_appState;
    HUDStyle m_style = HUDStyle::pill;
    HUDStyleView* m_view = nullptr;
};
