/*
 * Holds the one process-wide notice text and signals only when it actually changes.
 */
#include "Platform/KeysNotice.h"

KeysNotice& KeysNotice::shared() {
    static KeysNotice notice;
    return notice;
}

void KeysNotice::setText(const QString& text) {
    if (text == m_text)
        return;
    m_text = text;
    Q_EMIT changed();
}
