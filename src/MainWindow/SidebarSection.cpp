/*
 * Gives each sidebar section a display name and a symbol name, and lists the sections in sidebar
 * order. fromRawValue inverts rawValue by searching allCases, so it only finds sections that
 * allCases lists. The upper and lower groups together hold the same seven sections, in the same
 * order.
 */
#include "MainWindow/SidebarSection.h"

namespace SidebarSections {

// Also the search order for fromRawValue; a section missing here could never be parsed back from
// its name.
QList<SidebarSection> allCases() {
    return {SidebarSection::home,   SidebarSection::history,    SidebarSection::modes,
            SidebarSection::models, SidebarSection::dictionary, SidebarSection::settings,
            SidebarSection::help};
}

QString rawValue(SidebarSection section) {
    switch (section) {
    case SidebarSection::home:
        return QStringLiteral("Home");
    case SidebarSection::history:
        return QStringLiteral("History");
    case SidebarSection::modes:
        return QStringLiteral("Modes");
    case SidebarSection::models:
        return QStringLiteral("Models");
    case SidebarSection::dictionary:
        return QStringLiteral("Dictionary");
    case SidebarSection::settings:
        return QStringLiteral("Settings");
    case SidebarSection::help:
        return QStringLiteral("Help");
    }
    // Reached only for a value outside the listed cases, which then gets an empty string.
    return {};
}

// Exact, case-sensitive match: "Settings" gives settings, "settings" gives nullopt.
std::optional<SidebarSection> fromRawValue(const QString& text) {
    for (SidebarSection section : allCases())
        if (rawValue(section) == text)
            return section;
    return std::nullopt;
}

QString symbol(SidebarSection section) {
    switch (section) {
    case SidebarSection::home:
        return QStringLiteral("house");
    case SidebarSection::history:
        return QStringLiteral("clock");
    case SidebarSection::modes:
        return QStringLiteral("square.grid.2x2");
    case SidebarSection::models:
        return QStringLiteral("cpu");
    case SidebarSection::dictionary:
        return QStringLiteral("character.book.closed");
    case SidebarSection::settings:
        return QStringLiteral("gearshape");
    case SidebarSection::help:
        return QStringLiteral("questionmark.circle");
    }
    return {};
}

QList<SidebarSection> upperGroup() {
    return {SidebarSection::home, SidebarSection::history, SidebarSection::modes, SidebarSection::models,
            SidebarSection::dictionary};
}

// Follows the upper group's five sections, completing allCases.
QList<SidebarSection> lowerGroup() {
    return {SidebarSection::settings, SidebarSection::help};
}

} // namespace SidebarSections
