#pragma once

#include "State/DictationState.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

class HUDCard;
class DSText;
class QVariantAnimation;
class SignalProgress;

// What the three looks share: the quiet rule (idle without "hudAlwaysVisible" draws nothing), a
// card rebuilt when the state's animation key changes and updated in place otherwise, the timer
// of a recording, and the shadow painted around the card.
//
// A new key animates under the state motion (DS::Motion::state): the old content leaves and the
// new one enters, each piece fading (some also scaling about their centre), while the card's
// surface passes from the old size to the new. A card that comes or goes as a whole fades in the
// pill and notch looks and comes or goes at once in the panel look.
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

    // The change from one content to the next; tests pause it and set its time.
    QVariantAnimation* transition() const { return m_transition; }
    // The card whose content is leaving, while a change runs.
    HUDCard* leavingCard() const;
    // Where the card's surface is drawn now: between the two sizes during a change.
    QRectF surfaceRect() const;

Q_SIGNALS:
    // The visible shape moved or changed size (the window's mask follows it).
    void shapeChanged();

protected:
    // Makes the card and its content for the state.
    virtual HUDCard* buildCard(const DictationState& state) = 0;
    // Applies a new state with the same animation key to the existing card: the download
    // progress and its text, the processing text, the error message (those of m_progress and
    // m_text that the card has).
    void updateCard(const DictationState& state);
    // Where the card goes in the window.
    virtual QRect cardGeometry() const = 0;
    // Whether the whole card fades as it comes and goes.
    virtual bool cardFades() const { return true; }
    // A piece of content that enters from this scale about its centre, and leaves to it, as it fades.
    static void setEntryScale(QWidget* content, double scale);
    // The pasted check mark grows from (almost) nothing; the recording waveform from 0.9.
    static constexpr double checkEntryScale = 0.00001;
    static constexpr double recordingWaveEntryScale = 0.9;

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
    void beginTransition(HUDCard* old, const QRect& from);
    void stepTransition(double value);
    void finishTransition();
    const HUDCard* shownCard() const;

    DictationState m_state;
    bool m_alwaysVisible = false;
    QString m_contentKey;
    HUDCard* m_card = nullptr;
    QPointer<DSText> m_timer;
    QTimer m_tick;

    bool m_hasShownState = false;
    QVariantAnimation* m_transition;
    QPointer<HUDCard> m_leaving;
    QList<QPointer<QWidget>> m_entering;
    QList<QPointer<QWidget>> m_leavingParts;
    bool m_morphing = false; // the surface passes between two sizes
    QRect m_from;
    QRect m_to;
    double m_value = 1;
};
