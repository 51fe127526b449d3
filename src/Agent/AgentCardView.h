#pragma once

#include "Agent/AgentRequest.h"
#include "HUD/HUDCard.h"

#include <QElapsedTimer>
#include <map>

class AgentBridge;
class DSText;
class IconButton;

// One pending request as a card: a header with the project, its branch and (with two or more
// waiting) a stepper through the queue, then a body by the request's kind with the buttons that
// answer it. A button answers this card's own request, which may be older than the newest.
//
// A card can be replaced under a pointer that is about to click. So that a click meant for one
// request never answers another, a button that answers acts only on a press that began on this
// card at least pressDelayMs after the card was shown.
class AgentCardView : public HUDCard {
    Q_OBJECT

public:
    static constexpr int pressDelayMs = 400;

    AgentCardView(const AgentRequest& request, int stepsBack, int total, AgentBridge& bridge,
                  std::map<QString, QString>& picked, QWidget* parent = nullptr);

    const AgentRequest& request() const { return m_request; }
    // The queue changed but this card's request is still the one shown.
    void setPosition(int stepsBack, int total);
    QString positionText() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

Q_SIGNALS:
    void stepRequested(int stepsBack);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makeHeader();
    QWidget* makeBody();
    void answer(const AgentDecision& decision);

    AgentRequest m_request;
    AgentBridge& m_bridge;
    std::map<QString, QString>& m_picked;
    int m_stepsBack;
    int m_total;
    QWidget* m_stepper = nullptr;
    IconButton* m_older = nullptr;
    IconButton* m_newer = nullptr;
    DSText* m_position = nullptr;
    QElapsedTimer m_shown;
};
