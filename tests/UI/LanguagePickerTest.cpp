#include "UI/LanguagePicker.h"
#include "Engine/CohereEngine.h"
#include "Harness/TestEnvironment.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class LanguagePickerTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        setenv("LC_ALL", "en_US.UTF-8", 1);
        resetSharedInstances();
    }
    void TearDown() override {
        TestEnvironment::TearDown();
        unsetenv("LC_ALL");
    }
};

TEST_F(LanguagePickerTest, RowsAndMessagesForASearch) {
    const QSet<QString>& cohere = CohereEngine::supportedLanguageCodes();
    EXPECT_EQ(LanguagePicker::matches(QStringLiteral(" \t "), std::nullopt).size(), 101)
        << "spaces match everything";
    EXPECT_EQ(LanguagePicker::matches(QString(), cohere).size(), 14);
    const QList<SpeechLanguages::Entry> pt = LanguagePicker::matches(QStringLiteral("PT"), std::nullopt);
    ASSERT_EQ(pt.size(), 1);
    EXPECT_EQ(pt.first().name, QStringLiteral("Portuguese"));
    EXPECT_TRUE(LanguagePicker::matches(QStringLiteral("he"), cohere).isEmpty());

    const QString hebrew =
        QStringLiteral("Cohere Transcribe can\u2019t transcribe Hebrew \u2014 use a Whisper model for it.");
    const struct {
        const char* name;
        const char* query;
        SpeechLanguages::CodeSet supported;
        std::optional<QString> modelName;
        QString message;
    } rows[] = {
        {"code of a language the model lacks", "he", cohere, QStringLiteral("Cohere Transcribe"), hebrew},
        {"its name", "hebrew", cohere, QStringLiteral("Cohere Transcribe"), hebrew},
        {"no model name", "he", cohere, std::nullopt,
         QStringLiteral("This model can\u2019t transcribe Hebrew \u2014 use a Whisper model for it.")},
        {"every language offered", "hebrew-ish", std::nullopt, std::nullopt,
         QStringLiteral("No language matches \u201Chebrew-ish\u201D.")},
        {"spaces kept in the message", " xyz ", std::nullopt, std::nullopt,
         QStringLiteral("No language matches \u201C xyz \u201D.")},
        {"empty set, empty search", "", QSet<QString>{}, QStringLiteral("Cohere Transcribe"),
         QStringLiteral("No language matches \u201C\u201D.")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(LanguagePicker::emptyMessage(QString::fromUtf8(row.query), row.supported, row.modelName),
                  row.message)
            << row.name;
}

TEST_F(LanguagePickerTest, SearchPickAndReopen) {
    LanguagePicker picker(QStringLiteral("fr"), CohereEngine::supportedLanguageCodes(),
                          QStringLiteral("Cohere Transcribe"));
    picker.show();
    EXPECT_EQ(picker.text(), QStringLiteral("French"));
    EXPECT_EQ(picker.width(), 170);
    QSignalSpy picked(&picker, &LanguagePicker::codePicked);

    QTest::mouseClick(&picker, Qt::LeftButton);
    ASSERT_TRUE(picker.isShowing());
    EXPECT_EQ(picker.popover()->size(), QSize(260, 320));
    EXPECT_GT(picker.popover()->geometry().top(), picker.mapToGlobal(QPoint(0, picker.height() - 1)).y())
        << "opens below the button";
    EXPECT_EQ(picker.shownCodes().size(), 14);
    EXPECT_FALSE(picker.shownMessage());
    EXPECT_TRUE(picker.row(QStringLiteral("fr"))->isChecked()) << "the chosen language is marked";
    EXPECT_FALSE(picker.row(QStringLiteral("de"))->isChecked());

    QTest::keyClicks(picker.searchField(), QStringLiteral("he"));
    EXPECT_TRUE(picker.shownCodes().isEmpty());
    EXPECT_EQ(
        picker.shownMessage(),
        QStringLiteral("Cohere Transcribe can\u2019t transcribe Hebrew \u2014 use a Whisper model for it."));

    // Closing without a pick changes nothing; opening again starts with an empty search.
    picker.closePopover();
    EXPECT_EQ(picked.count(), 0);
    QTest::mouseClick(&picker, Qt::LeftButton);
    EXPECT_TRUE(picker.searchField()->text().isEmpty());
    EXPECT_EQ(picker.shownCodes().size(), 14);

    QTest::keyClicks(picker.searchField(), QStringLiteral("germ"));
    ASSERT_EQ(picker.shownCodes(), QStringList{QStringLiteral("de")});
    QTest::mouseClick(picker.row(QStringLiteral("de")), Qt::LeftButton);
    ASSERT_EQ(picked.count(), 1);
    EXPECT_EQ(picked.takeFirst().first().toString(), QStringLiteral("de"));
    EXPECT_FALSE(picker.isShowing());
    EXPECT_EQ(picker.code(), QStringLiteral("de"));
    EXPECT_EQ(picker.text(), QStringLiteral("German"));

    // The chosen row picked again still writes the code.
    QTest::mouseClick(&picker, Qt::LeftButton);
    QTest::mouseClick(picker.row(QStringLiteral("de")), Qt::LeftButton);
    EXPECT_EQ(picked.count(), 1);
    EXPECT_FALSE(picker.isShowing());
}

TEST_F(LanguagePickerTest, ACodeOutsideTheSetIsShownButNotChecked) {
    LanguagePicker picker(QStringLiteral("xx"), CohereEngine::supportedLanguageCodes(), std::nullopt);
    picker.show();
    EXPECT_EQ(picker.text(), QStringLiteral("XX"));
    QTest::mouseClick(&picker, Qt::LeftButton);
    EXPECT_EQ(picker.shownCodes().size(), 14);
    for (const QString& code : picker.shownCodes())
        EXPECT_FALSE(picker.row(code)->isChecked()) << code.toStdString();
    EXPECT_EQ(picker.code(), QStringLiteral("xx"));

    picker.closePopover();
    picker.setSupported(std::nullopt, std::nullopt);
    QTest::mouseClick(&picker, Qt::LeftButton);
    EXPECT_EQ(picker.shownCodes().size(), 101);
    EXPECT_EQ(picker.shownCodes().first(), QString()) << "Auto-detect leads the full list";
}

} // namespace
