#pragma once

#include "State/DictationState.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

class HUDCard;
class DSText;
class SignalProgress;

// What the three looks share: the quiet rule (idle without "hudAlwaysVisible" draws nothing), a
// card rebuilt when the state's animation key changes and updated in place otherwise, the timer
// of a recording, and the shadow painted around the card.
class HUDStyleView : public QWidget {
    Q_OBJECT

public:
    explicit HUDStyleView(QWidget* parent = nullptr);

    void setState(const DictationState& state, bool alwaysVisible);
    const DictationState& state() const { return m_state; }
    // The card, or null while the quiet rule draws nothing.
    HUDCard* card() const { return m_card; }
    // The part of the window that shows something (the card); empty when nothing is drawn.
    QRegion visibleShape() const;

protected:
    // Makes the card and its content for the state.
    virtual HUDCard* buildCard(const DictationState& state) = 0;
    // Applies a new state with the same animation key to the existing card: the download
    // progress and its text, the processing text, the error message (those of m_progress and
    // m_text that the card has).
    void updateCard(const DictationState& state);
    // Where the card goes in the window.
    virtual QRect cardGeometry() const = 0;

    // The running-time text of a recording card, refreshed every second while recording.
    void trackTimer(DSText* timer);
    static QString processingText(const DictationState& state);

    // Set by buildCard when the card has them; updated in place by updateCard.
    SignalProgress* m_progress = nullptr;
    DSText* m_text = nullptr;

    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshTimer();

    DictationState m_state;
    bool m_alwaysVisible = false;
    QString m_contentKey;
    HUDCard* m_card = nullptr;
    QPointer<DSText> m_timer;
    QTimer m_tick;
};
