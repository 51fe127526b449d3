#pragma once

#include "UI/DSText.h"

// A section heading: its text in the label look (upper case, spaced) in DS.ink3, full width.
class SectionLabel : public DSText {
    Q_OBJECT

public:
    explicit SectionLabel(const QString& text, QWidget* parent = nullptr) : DSText(parent) {
        setLabelLook(DS::ink3);
        setText(text);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
};
