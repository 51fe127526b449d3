/*
 * Tests the language catalogue in the interface language: its English contents and order, names
 * for codes, filtering to the codes an engine supports, fallback names when a locale has none,
 * French order, the C locale, the search rule, and finding a language the engine does not offer.
 * The fixture sets the locale variables and then drops the shared instances, so the next call to
 * all() or name() rebuilds the catalogue in that locale. build(locale) is called directly for
 * other locales and leaves the shared catalogue alone. The helpers look entries up by code: nameIn
 * returns the entry's name and positionOf returns its index.
 */
#include "UI/SpeechLanguages.h"
#include "Engine/CohereEngine.h"
#include "Engine/ParakeetEngine.h"
#include "Harness/TestEnvironment.h"

#include <gtest/gtest.h>

namespace {

// Returns the first entry's name for the code, or "<missing>" when there is none, so a failed
// expectation prints a readable value rather than an empty string.
QString nameIn(const QList<SpeechLanguages::Entry>& entries, const char* code) {
    for (const SpeechLanguages::Entry& entry : entries)
        if (entry.code == QLatin1String(code))
            return entry.name;
    return QStringLiteral("<missing>");
}

// English collation at secondary strength orders "Māori" as "Maori".
QString withoutMarks(const QString& name) {
    QString result;
    // Decomposing to form D splits a marked letter into its base letter and a combining mark, and
    // the loop then drops the nonspacing marks. For example, "Māori" becomes "Maori", which lets a
    // plain case-insensitive compare stand in for the collation order.
    for (const QChar c : name.normalized(QString::NormalizationForm_D))
        if (c.category() != QChar::Mark_NonSpacing)
            result.append(c);
    return result;
}

// Returns the index of the first entry with the code, or -1 when no entry has it.
qsizetype positionOf(const QList<SpeechLanguages::Entry>& entries, const char* code) {
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (entries[i].code == QLatin1String(code))
            return i;
    return -1;
}

// The catalogue is made once per run in the interface language, so each test sets the locale
// variables before the shared instances are dropped and it is built afresh.
class SpeechLanguagesTest : public TestEnvironment {
protected:
    // LC_ALL takes precedence over LANG, and LC_MESSAGES is unset so that nothing else left in the
    // environment can decide the language. The reset must come after the variables are set,
    // because the catalogue is built on the first use that follows it.
    void useLocale(const char* lcAll, const char* lang = "") {
        setenv("LC_ALL", lcAll, 1);
        setenv("LANG", lang, 1);
        unsetenv("LC_MESSAGES");
        resetSharedInstances();
    }
    void SetUp() override {
        TestEnvironment::SetUp();
        // Every test starts in American English, so the expected names do not depend on the
        // machine's own locale.
        useLocale("en_US.UTF-8");
    }
    void TearDown() override {
        TestEnvironment::TearDown();
        unsetenv("LC_ALL");
    }
};

TEST_F(SpeechLanguagesTest, EnglishCatalogueHasOneNamePerCodeInNameOrder) {
    const QList<SpeechLanguages::Entry>& all = SpeechLanguages::all();
    // There are 101 entries: Auto-detect plus the 100 distinct codes counted below.
    ASSERT_EQ(all.size(), 101);
    // Auto-detect has the empty code and comes first, outside the name order. The loop below
    // therefore starts at index 1.
    EXPECT_EQ(all.first(), (SpeechLanguages::Entry{QString(), QStringLiteral("Auto-detect")}));
    EXPECT_EQ(all[1].name, QStringLiteral("Afrikaans"));
    QSet<QString> codes;
    for (qsizetype i = 1; i < all.size(); ++i) {
        codes.insert(all[i].code);
        if (i > 1) {
            // Neighbours are compared from index 2 on. A result of zero is allowed, so names that
            // are equal once their marks are dropped do not fail the order check.
            EXPECT_LE(withoutMarks(all[i - 1].name).compare(withoutMarks(all[i].name), Qt::CaseInsensitive),
                      0)
                << all[i - 1].name.toStdString() << " before " << all[i].name.toStdString();
        }
    }
    // A set of 100 codes from 100 entries means no code appears twice.
    EXPECT_EQ(codes.size(), 100);

    // Codes with several table names show the locale's one name; codes ICU does not name under
    // the table's code (jw) keep the table's.
    const struct {
        const char* code;
        const char* name;
    } rows[] = {{"es", "Spanish"},        {"zh", "Chinese"},       {"ro", "Romanian"}, {"ca", "Catalan"},
                {"nl", "Dutch"},          {"pa", "Punjabi"},       {"ps", "Pashto"},   {"si", "Sinhala"},
                {"ht", "Haitian Creole"}, {"lb", "Luxembourgish"}, {"jw", "Javanese"}, {"haw", "Hawaiian"},
                {"yue", "Cantonese"},     {"pt", "Portuguese"},    {"he", "Hebrew"}};
    // Each row is a code whose shown name is checked in English.
    for (const auto& row : rows)
        EXPECT_EQ(nameIn(all, row.code), QString::fromUtf8(row.name)) << row.code;
    // None of the alias names may appear as a name on any entry, including Auto-detect.
    for (const SpeechLanguages::Entry& entry : all)
        for (const char* alias : {"Castilian", "Mandarin", "Moldovan", "Moldavian", "Valencian", "Flemish"})
            EXPECT_NE(entry.name, QLatin1String(alias));
}

TEST_F(SpeechLanguagesTest, NamesAndOfferedSets) {
    const struct {
        const char* code;
        const char* name;
    } names[] = {{"", "Auto-detect"}, {"pt", "Portuguese"}, {"PT", "PT"}, {"xx", "XX"}, {"haw", "Hawaiian"}};
    for (const auto& row : names)
        EXPECT_EQ(SpeechLanguages::name(QString::fromUtf8(row.code)), QString::fromUtf8(row.name))
            << row.code;

    // No set means no restriction: the whole catalogue, Auto-detect included.
    EXPECT_EQ(SpeechLanguages::offered(std::nullopt), SpeechLanguages::all());
    const QList<SpeechLanguages::Entry> cohere =
        SpeechLanguages::offered(CohereEngine::supportedLanguageCodes());
    EXPECT_EQ(cohere.size(), 14);
    const QList<SpeechLanguages::Entry> parakeet =
        SpeechLanguages::offered(ParakeetEngine::supportedLanguageCodes());
    EXPECT_EQ(parakeet.size(), 28);
    // Both engine sets lack the empty code, so neither list holds Auto-detect. Each pair of
    // neighbours must keep the order the two codes have in the full catalogue.
    for (const auto* list : {&cohere, &parakeet}) {
        EXPECT_EQ(positionOf(*list, ""), -1) << "no Auto-detect without the empty code";
        for (qsizetype i = 1; i < list->size(); ++i)
            EXPECT_LT(positionOf(SpeechLanguages::all(), (*list)[i - 1].code.toLatin1().constData()),
                      positionOf(SpeechLanguages::all(), (*list)[i].code.toLatin1().constData()))
                << "catalogue order";
    }
    // An empty set gives an empty list, unlike no set, which gives everything.
    EXPECT_TRUE(SpeechLanguages::offered(QSet<QString>{}).isEmpty());
    const QList<SpeechLanguages::Entry> withAuto =
        SpeechLanguages::offered(QSet<QString>{QString(), QStringLiteral("fr")});
    ASSERT_EQ(withAuto.size(), 2);
    EXPECT_EQ(withAuto[0].name, QStringLiteral("Auto-detect"));
}

// A locale without names (ICU's root) falls back to the table's names, capitalised; of several
// names for one code the shortest wins, and the first of equal length stays.
TEST_F(SpeechLanguagesTest, FallbackNamesWithoutLocaleNames) {
    // In the root locale the catalogue still has all 101 entries, using the table's names. For
    // example, "ht" shows "Haitian", the shortest of its table names.
    const QList<SpeechLanguages::Entry> root = SpeechLanguages::build(QStringLiteral("und"));
    ASSERT_EQ(root.size(), 101);
    const struct {
        const char* code;
        const char* name;
    } rows[] = {{"es", "Spanish"},       {"ht", "Haitian"},   {"si", "Sinhala"}, {"zh", "Chinese"},
                {"ro", "Romanian"},      {"my", "Myanmar"},   {"ps", "Pashto"},  {"pa", "Punjabi"},
                {"lb", "Luxembourgish"}, {"yue", "Cantonese"}};
    for (const auto& row : rows)
        EXPECT_EQ(nameIn(root, row.code), QString::fromUtf8(row.name)) << row.code;
    EXPECT_EQ(root[1].name, QStringLiteral("Afrikaans"));
}

// French names sort by French collation: accented letters among their base letters, not after z.
TEST_F(SpeechLanguagesTest, FrenchNamesInFrenchOrder) {
    // build uses French names and French collation without changing the shared catalogue.
    const QList<SpeechLanguages::Entry> french = SpeechLanguages::build(QStringLiteral("fr_FR"));
    EXPECT_EQ(nameIn(french, "es"), QStringLiteral("espagnol"));
    EXPECT_EQ(nameIn(french, "he"), QStringLiteral("hébreu"));
    // "hawaïen" comes before "hébreu", which comes before "hindi": é sorts among the e's.
    EXPECT_LT(positionOf(french, "haw"), positionOf(french, "he"));
    EXPECT_LT(positionOf(french, "he"), positionOf(french, "hi"));
    EXPECT_LT(positionOf(french, "de"), positionOf(french, "en")) << "allemand before anglais";
}

TEST_F(SpeechLanguagesTest, TheCLocaleIsAmericanEnglish) {
    // LC_ALL=C overrides LANG, so the names are English even with a French LANG. With LC_ALL
    // empty, LANG applies and the names are French.
    useLocale("C", "fr_FR.UTF-8");
    EXPECT_EQ(SpeechLanguages::name(QStringLiteral("es")), QStringLiteral("Spanish"));
    useLocale("", "fr_FR.UTF-8");
    EXPECT_EQ(SpeechLanguages::name(QStringLiteral("es")), QStringLiteral("espagnol"));
}

TEST_F(SpeechLanguagesTest, SearchRule) {
    const SpeechLanguages::Entry portuguese{QStringLiteral("pt"), QStringLiteral("Portuguese")};
    const struct {
        const char* query;
        bool matches;
    } rows[] = {{"portu", true}, {"PORTU", true}, {"pt", true},  {"PT", true},
                {"p", true},     {"ptg", false},  {"ese", true}, {"uese!", false}};
    // A query matches when it appears anywhere in the name ignoring case ("ese", "PORTU"), or when
    // it is the code ignoring case ("PT"). "ptg" is neither of these.
    for (const auto& row : rows)
        EXPECT_EQ(SpeechLanguages::matches(portuguese, QString::fromUtf8(row.query)), row.matches)
            << row.query;

    // Spaces, tabs, the no-break space and the em space are trimmed from both ends.
    EXPECT_EQ(SpeechLanguages::trimmedQuery(QStringLiteral(" \t por\u00A0\u2003")), QStringLiteral("por"));
    EXPECT_EQ(SpeechLanguages::trimmedQuery(QStringLiteral("\npor\n")), QStringLiteral("\npor\n"))
        << "line breaks are not trimmed";

    // Turkish folds the dotted capital I to a plain i.
    const SpeechLanguages::Entry english{QStringLiteral("en"), QStringLiteral("İngilizce")};
    // The third argument is the locale used to fold case. Azerbaijani folds "İ" the same way
    // Turkish does, while en_US does not, so there "ingiliz" misses "İngilizce".
    EXPECT_TRUE(SpeechLanguages::matches(english, QStringLiteral("ingiliz"), QStringLiteral("tr_TR")));
    EXPECT_TRUE(SpeechLanguages::matches(english, QStringLiteral("İNGİLİZ"), QStringLiteral("az_AZ")));
    EXPECT_FALSE(SpeechLanguages::matches(english, QStringLiteral("ingiliz"), QStringLiteral("en_US")));
}

// unsupportedMatch finds a catalogue language that the query names but the supported set lacks. A
// code match beats an earlier name match, so "sa" finds Sanskrit rather than Hausa. There is no
// result for an offered language, for no set, or for a blank query. An empty set leaves every
// language unsupported.
TEST_F(SpeechLanguagesTest, UnsupportedMatch) {
    const QSet<QString>& cohere = CohereEngine::supportedLanguageCodes();
    const struct {
        const char* name;
        const char* query;
        SpeechLanguages::CodeSet supported;
        const char* expected; // code, or nullptr for none
    } rows[] = {
        {"code", "he", cohere, "he"},
        {"name", "hebrew", cohere, "he"},
        {"code before an earlier name (Hausa holds \"sa\")", "sa", cohere, "sa"},
        {"trimmed", " \the ", cohere, "he"},
        {"offered language", "english", cohere, nullptr},
        {"offered by code", "FR", cohere, nullptr},
        {"no set", "hebrew", std::nullopt, nullptr},
        {"empty search", "   ", cohere, nullptr},
        {"nothing at all", "xyz", cohere, nullptr},
        {"empty set", "en", QSet<QString>{}, "en"},
    };
    // Each row's name is printed with any failure, so a failing case can be picked out of the
    // table.
    for (const auto& row : rows) {
        const std::optional<SpeechLanguages::Entry> match =
            SpeechLanguages::unsupportedMatch(QString::fromUtf8(row.query), row.supported);
        if (row.expected) {
            ASSERT_TRUE(match) << row.name;
            EXPECT_EQ(match->code, QString::fromUtf8(row.expected)) << row.name;
        } else {
            EXPECT_FALSE(match) << row.name;
        }
    }
}

} // namespace
