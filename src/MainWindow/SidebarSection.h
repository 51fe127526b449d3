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

} // namespace SidebarSections
