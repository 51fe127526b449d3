#pragma once

#include "Persistence/Replacement.h"

#include <QList>
#include <QString>

// Turns the recogniser's transcript into the text that is delivered. Pure functions with no state
// and no failure: a pattern that cannot be built leaves the text as it was. The patterns are ICU
// regular expressions, so word boundaries, white space and case-insensitivity follow ICU's rules,
// and every "character" count is a user-perceived character (grapheme cluster). Any thread.
namespace TextProcessor {

// Trims, then removes fillers, masks profanity, applies the replacements (always) and capitalises,
// in that order, each switched step only when its switch is on.
QString process(const QString& text, const QList<Replacement>& replacements, bool autocapitalize,
                bool removeFillers, bool filterProfanity);

// Filler words and the filler phrases set off by punctuation, then tidies what the removal leaves.
QString fillersRemoved(const QString& text);

// Each whole-word profanity keeps its first character; the others become "*".
QString profanityMasked(const QString& text);

// Upper-cases the first letter of the text and the first letter after . ! ? and white space.
// Never lower-cases anything.
QString autocapitalized(const QString& text);

// The number of user-perceived characters (grapheme clusters) in the text.
qsizetype characterCount(const QString& text);

} // namespace TextProcessor
