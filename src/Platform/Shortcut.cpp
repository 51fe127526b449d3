#include "Platform/Shortcut.h"

#include <QStringList>
#include <algorithm>
#include <array>
#include <xkbcommon/xkbcommon.h>

namespace {

struct ModifierName {
    KeyModifiers bit;
    const char* name;
};

// The order in which modifiers are written.
constexpr std::array<ModifierName, 4> modifierOrder{{
    {KeyModifier::control, "Ctrl"},
    {KeyModifier::alt, "Alt"},
    {KeyModifier::shift, "Shift"},
    {KeyModifier::super, "Super"},
}};

std::optional<KeyModifiers> modifierNamed(const QString& name) {
    const QString lower = name.toLower();
    if (lower == QLatin1String("ctrl") || lower == QLatin1String("control"))
        return KeyModifier::control;
    if (lower == QLatin1String("alt"))
        return KeyModifier::alt;
    if (lower == QLatin1String("shift"))
        return KeyModifier::shift;
    if (lower == QLatin1String("super") || lower == QLatin1String("meta"))
        return KeyModifier::super;
    return std::nullopt;
}

// Keys that cannot be the key of a shortcut: they are the modifiers. Lock keys can be named,
// so the conflict check can explain why they make poor shortcuts.
bool isModifierKey(xkb_keysym_t keysym) {
    const bool lock = keysym == XKB_KEY_Caps_Lock || keysym == XKB_KEY_Shift_Lock;
    return (keysym >= XKB_KEY_Shift_L && keysym <= XKB_KEY_Hyper_R && !lock) ||
           keysym == XKB_KEY_ISO_Level3_Shift || keysym == XKB_KEY_ISO_Level5_Shift ||
           keysym == XKB_KEY_Mode_switch;
}

QString keysymName(std::uint32_t keysym) {
    char buffer[64];
    const int length = xkb_keysym_get_name(keysym, buffer, sizeof buffer);
    if (length <= 0)
        return QString();
    return QString::fromLatin1(buffer, std::min<int>(length, int(sizeof buffer) - 1));
}

} // namespace

std::optional<Shortcut> Shortcut::fromText(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('+'));
    if (parts.isEmpty())
        return std::nullopt;
    Shortcut shortcut;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const std::optional<KeyModifiers> bit = modifierNamed(parts[i].trimmed());
        if (!bit || (shortcut.modifiers & *bit))
            return std::nullopt;
        shortcut.modifiers |= *bit;
    }
    const QByteArray keyName = parts.last().trimmed().toLatin1();
    if (keyName.isEmpty())
        return std::nullopt;
    xkb_keysym_t keysym = xkb_keysym_from_name(keyName.constData(), XKB_KEYSYM_NO_FLAGS);
    if (keysym == XKB_KEY_NoSymbol)
        keysym = xkb_keysym_from_name(keyName.constData(), XKB_KEYSYM_CASE_INSENSITIVE);
    if (keysym == XKB_KEY_NoSymbol || isModifierKey(keysym))
        return std::nullopt;
    shortcut.keysym = xkb_keysym_to_lower(keysym);
    return shortcut;
}

std::vector<Shortcut> Shortcut::fromTriggerDescription(const QString& description) {
    std::vector<Shortcut> shortcuts;
    for (const QString& alternative : description.split(QLatin1String(", "), Qt::SkipEmptyParts)) {
        QStringList parts = alternative.split(QLatin1Char('+'));
        QStringList named;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            const QString part = parts[i].trimmed();
            const bool modifier = i + 1 < parts.size();
            if (modifier && part.compare(QLatin1String("NUM"), Qt::CaseInsensitive) == 0)
                continue;
            named << (modifier && part.compare(QLatin1String("LOGO"), Qt::CaseInsensitive) == 0
                          ? QStringLiteral("Super")
                          : part);
        }
        const std::optional<Shortcut> shortcut = fromText(named.join(QLatin1Char('+')));
        if (shortcut && std::find(shortcuts.begin(), shortcuts.end(), *shortcut) == shortcuts.end())
            shortcuts.push_back(*shortcut);
    }
    return shortcuts;
}

std::optional<Shortcut> Shortcut::recorded(std::uint32_t keysym, KeyModifiers modifiers) {
    if (keysym == XKB_KEY_NoSymbol || isModifierKey(keysym))
        return std::nullopt;
    const bool chord = modifiers & (KeyModifier::control | KeyModifier::alt | KeyModifier::super);
    const bool functionKey = keysym >= XKB_KEY_F1 && keysym <= XKB_KEY_F24;
    if (!chord && !(functionKey && modifiers == KeyModifier::none))
        return std::nullopt;
    return Shortcut{xkb_keysym_to_lower(keysym), modifiers};
}

QString Shortcut::text() const {
    QString result;
    for (const ModifierName& modifier : modifierOrder) {
        if (modifiers & modifier.bit)
            result += QLatin1String(modifier.name) + QLatin1Char('+');
    }
    return result + keysymName(keysym);
}

QString Shortcut::displayText() const {
    QString key = keysymName(keysym);
    if (!key.isEmpty())
        key[0] = key[0].toUpper();
    QString result;
    for (const ModifierName& modifier : modifierOrder) {
        if (modifiers & modifier.bit)
            result += QLatin1String(modifier.name) + QLatin1Char('+');
    }
    return result + key;
}
