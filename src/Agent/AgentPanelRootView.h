#pragma once

#include <QPointer>
#include <QRegion>
#include <QString>
#include <QWidget>
#include <map>

class AgentBridge;
class AgentCardView;

// The agent panel's content: one card for one pending request of the bridge, normally the
// newest; the user can step back through the queue. rebuild() reads the queue; the card is made
// anew only when the request shown changes, so an unchanged queue costs nothing. Question choices
// are kept per request, so stepping away from a half-answered question and back keeps them.
class AgentPanelRootView : public QWidget {
    Q_OBJECT

public:
    AgentPanelRootView(AgentBridge& bridge, QWidget* parent = nullptr);

    void rebuild();

    int stepsBack() const { return m_stepsBack; }
    AgentCardView* card() const;
    // The card's rounded outline in this view's coordinates (empty without a card).
    QRegion cardShape() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

Q_SIGNALS:
    // The card shown was replaced or changed its size without the queue changing (a step).
    void cardChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void showCard(bool force);
    void step(int stepsBack);
    void fadeIn(AgentCardView* card);

    AgentBridge& m_bridge;
    int m_stepsBack = 0;
    size_t m_count = 0;
    bool m_seenQueue = false;
    QPointer<AgentCardView> m_card;
    QString m_shownId;
    std::map<QString, std::map<QString, QString>> m_choices;
};
