#pragma once

#include "HUD/HUDStyle.h"
#include "State/DictationState.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QTimer>
#include <optional>

class AppState;
class HUDRootView;
class QScreen;
class QVariantAnimation;
class RecordingPanel;

// The one owner of the recording HUD window. It gets every dictation state (the second state
// observer), decides whether the window shows, stays, fades or hides after a delay, sizes and
// places it for the style, remembers where the panel look came to rest, and follows the three HUD
// preferences at once. Delayed work checks the show generation, so a newer state always wins.
// Main thread only.
class HUDController : public QObject {
    Q_OBJECT

public:
    static HUDController& shared();

    explicit HUDController(AppState& appState);
    ~HUDController() override;

    // The preference "recordingViewEnabled"; true when absent. Read at each call.
    static bool isEnabled();

    void handle(const DictationState& state);
    // Renders the window once, invisibly, so the first real show is quick.
    void prewarm();

    RecordingPanel* panel() const { return m_panel; }
    HUDRootView* rootView() const { return m_root; }
    int showGeneration() const { return m_showGeneration; }
    bool isFading() const;
    // The rise-and-fade-in of a show and the fades; tests pause them and set their time.
    QVariantAnimation* showAnimation() const { return m_rise; }
    QVariantAnimation* fadeAnimation() const { return m_fade; }

    // The screen the pointer is on, else the primary screen, else the first; none without screens.
    // The agent panel places itself on the same screen.
    static QScreen* screenUnderMouse();

    // Placement rules, in Qt's top-left, y-down coordinates.
    static QSize contentSize(HUDStyle style, int notchCapsuleWidth);
    // The capsule width beside a camera housing whose two side areas are given; 120 without one.
    struct AuxiliaryAreas {
        double screenWidth = 0;
        double leftWidth = 0;
        double rightWidth = 0;
    };
    static int notchCapsuleWidth(std::optional<AuxiliaryAreas> areas);
    // A remembered panel origin from before the 320-wide panel moves 10 left once.
    struct StoredOrigin {
        double x = 0;
        double y = 0;
        bool shifted320 = false;
    };
    static StoredOrigin migrated(StoredOrigin stored);
    static QPointF origin(HUDStyle style, const QRectF& screen, const QRectF& available, const QSizeF& size,
                          StoredOrigin stored);

private:
    void configureForStyle();
    void position();
    void show();
    void fadeOut();
    void postShowCheck(int generation);
    void rememberPanelPlace();
    void applyMask();
    void setMaskToShape();
    bool eventFilter(QObject* watched, QEvent* event) override;

    AppState& m_appState;
    RecordingPanel* m_panel;
    HUDRootView* m_root;
    QTimer m_hideTimer;
    QTimer m_remember;
    QVariantAnimation* m_rise;
    QVariantAnimation* m_fade;
    QRect m_target;
    int m_showGeneration = 0;
    bool m_masked = false; // cut to the card's shape (no compositor)
};
