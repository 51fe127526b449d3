#pragma once

#include <QObject>
#include <QPointF>
#include <QRect>
#include <QTimer>
#include <optional>

class AgentBridge;
class AgentPanel;
class AgentPanelRootView;
class QVariantAnimation;

// Owns the coding agent's card window and keeps it in step with the bridge's queue: shown while
// something is pending, hidden when nothing is, as high as its card (within bounds), placed by
// "agentPanelPlacement" on the screen under the pointer, and, in the corner placement,
// remembering where the user last dragged it. refresh() is its one entry point; the bridge calls
// it after every change of its queue. Main thread only.
class AgentPanelController : public QObject {
    Q_OBJECT

public:
    static AgentPanelController& shared();

    explicit AgentPanelController(AgentBridge& bridge);
    ~AgentPanelController() override;

    // Rebuilds the card from the bridge's queue, fits the height and shows the panel, or hides it
    // when nothing is pending.
    void refresh();

    AgentPanel* panel() const { return m_panel; }
    AgentPanelRootView* rootView() const { return m_root; }
    // The appearance's rise and the fades; tests pause them and set their time.
    QVariantAnimation* riseAnimation() const { return m_rise; }
    QVariantAnimation* fadeOutAnimation() const { return m_fadeOut; }
    bool isFadingOut() const;

    static constexpr int panelWidth = 360;
    static constexpr int minimumHeight = 120;
    static constexpr int maximumHeight = 460;
    static constexpr int riseOffset = 8;

    // Pure placement, in Qt's y-down global coordinates. `placement` and `hudStyle` are the
    // stored strings (nothing when absent); `stored` is ("agentPanelX", "agentPanelY"): the left
    // edge and the bottom edge, (0, 0) meaning nothing remembered. Returns the top-left corner.
    static QPoint origin(const std::optional<QString>& placement, const std::optional<QString>& hudStyle,
                         const QRect& screen, const QRect& available, const QSize& size, QPointF stored);
    static int fittedHeight(int measured);
    // The frame after a height change: a visible panel in the corner placement keeps its bottom
    // edge (it grows upwards), every other keeps its top edge.
    static QRect resized(const QRect& frame, int height, bool visible, bool keepBottomEdge);
    // Whether the placement is the corner one that is remembered: "corner" itself, or absent. A
    // value outside the three is placed like the corner but neither remembered nor anchored there.
    static bool isRememberedCorner(const std::optional<QString>& placement);

private:
    void show();
    void hide();
    void resize();
    void position();
    void applyMask();
    void remember(const QRect& frame);
    bool eventFilter(QObject* watched, QEvent* event) override;

    AgentBridge& m_bridge;
    AgentPanel* m_panel;
    AgentPanelRootView* m_root;
    QVariantAnimation* m_rise;
    QVariantAnimation* m_fadeIn;
    QVariantAnimation* m_fadeOut;
    QTimer m_remember;
    QRect m_target; // where the running rise ends
};
