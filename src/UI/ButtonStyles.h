#pragma once

#include "UI/DS.h"

#include <variant>

// The looks of the application's text buttons, set where a button is made. Every call site
// names its values.
struct PrimaryButtonStyle {
    bool small = false;
};
struct GhostButtonStyle {
    bool small = false;
    DS::Color tint = DS::ink; // DS.danger for destructive actions
};
struct QuietButtonStyle {
    bool small = false;
};
// A borderless symbol button; `tint` is the symbol's resting colour.
struct IconButtonStyle {
    DS::Color tint = DS::ink3;
};

using TextButtonStyle = std::variant<PrimaryButtonStyle, GhostButtonStyle, QuietButtonStyle>;
