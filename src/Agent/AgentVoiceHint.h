#pragma once

#include <QWidget>

class DSText;

// The line under a card that can be answered by voice: a hairline, then the Alt key cap and the
// hint ("hold to answer out loud"). Holding Alt and speaking answers the newest request.
class AgentVoiceHint : public QWidget {
    Q_OBJECT

public:
    explicit AgentVoiceHint(const QString& text, QWidget* parent = nullptr);

    QString text() const;

private:
    DSText* m_text;
};
