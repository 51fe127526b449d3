#pragma once

#include <QString>

// The Dictionary and Models pages in their states (filled lists; rows installed, downloading,
// failed, custom and unrated; the quality explainer) and the add-model sheet's forms and
// messages, light and dark, as PNG files in the folder.
namespace ModelPagesShots {

void render(const QString& folder);

} // namespace ModelPagesShots
