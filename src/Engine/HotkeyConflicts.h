#pragma once

#include "Platform/Shortcut.h"

#include <QString>
#include <optional>
#include <vector>

// Why a global shortcut the user recorded may not fire: a well-known desktop shortcut, a
// default of the running desktop, one of this program's own window actions, or a grab another
// program holds. Main thread only.
class HotkeyConflicts {
public:
    struct OwnAction {
        QString title;
        Shortcut shortcut;
    };

    // The sentence of the first test that finds a conflict, or none.
    static std::optional<QString> check(const Shortcut& shortcut);

    // The window actions with key equivalents that the interface offers; set by the windows
    // that own them.
    static void setOwnActions(std::vector<OwnAction> actions);
};
