#pragma once

#include <QList>
#include <QString>
#include <optional>

// The main window's sections, in sidebar order. The raw value is the title.
enum class SidebarSection { home, history, modes, models, dictionary, settings, help };

namespace SidebarSections {

QList<SidebarSection> allCases();
QString rawValue(SidebarSection section);
// The section whose raw value is exactly the text, or nothing.
std::optional<SidebarSection> fromRawValue(const QString& rawValue);
// The row's symbol.
QString symbol(SidebarSection section);
// The sidebar's fixed groups: the upper rows stand at the top, the lower ones above the footer.
QList<SidebarSection> upperGroup();
QList<SidebarSection> lowerGroup();

} // namespace SidebarSections
