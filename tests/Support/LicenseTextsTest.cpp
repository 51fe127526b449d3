#include "Support/LicenseTexts.h"
#include "Harness/TestEnvironment.h"
#include "UI/AboutView.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// The licence texts About says ship with the application: where the running program finds them,
// and that the install rules put a text for every acknowledged component where it looks.
namespace {

class LicenseTextsTest : public TestEnvironment {
protected:
    static QString path(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

    // The file names in the folder that hold each acknowledged component's licence, by the
    // licence named in its line: "(LGPL-3.0)" needs a file starting with "LGPL-3.0"; a licence
    // "or later" is satisfied by the version's own text.
    static QStringList missingTexts(const QString& folder) {
        const QStringList files = QDir(folder).entryList({QStringLiteral("*.txt")}, QDir::Files);
        QStringList missing;
        static const QRegularExpression licence(QStringLiteral("\\(([^()]+)\\)$"));
        for (const QString& line : AboutView::components()) {
            const QRegularExpressionMatch match = licence.match(line);
            if (!match.hasMatch()) {
                missing << line;
                continue;
            }
            QString name = match.captured(1);
            name.remove(QStringLiteral("-or-later")).replace(QLatin1Char(' '), QLatin1Char('-'));
            if (!std::any_of(files.begin(), files.end(),
                             [&](const QString& f) { return f.startsWith(name); }))
                missing << line;
        }
        return missing;
    }
};

TEST_F(LicenseTextsTest, TheInstallRulesPutEveryComponentsTextWhereTheInstalledProgramLooks) {
    const std::filesystem::path prefix = home() / "prefix";
    QProcess install;
    install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(CORVALEN_BINARY_DIR),
                                            QStringLiteral("--component"), QStringLiteral("licenses"),
                                            QStringLiteral("--prefix"), path(prefix)});
    ASSERT_TRUE(install.waitForFinished(60000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();

    const QString installed = path(prefix / "share" / "doc" / "corvalen");
    EXPECT_EQ(LicenseTexts::folder(path(prefix / "bin")), installed);
    EXPECT_EQ(missingTexts(installed), QStringList());
    EXPECT_FALSE(QFile::exists(installed + QStringLiteral("/CMakeLists.txt")));
    const QString all = LicenseTexts::combined(installed);
    EXPECT_TRUE(all.contains(QStringLiteral("==== LGPL-3.0.txt ====")));
    EXPECT_TRUE(all.contains(QStringLiteral("GNU LESSER GENERAL PUBLIC LICENSE")));
    EXPECT_TRUE(all.contains(QStringLiteral("Niels Lohmann")));
}

// Run from the build folder (nothing installed beside the program), a development build finds
// the copy the build keeps; an installed copy wins over it.
TEST_F(LicenseTextsTest, TheInstalledTextsComeFirstThenTheBuildFoldersCopy) {
    const std::filesystem::path lone = home() / "elsewhere" / "bin";
    std::filesystem::create_directories(lone);
    const std::optional<QString> built = LicenseTexts::folder(path(lone));
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(*built, QStringLiteral(CORVALEN_BINARY_DIR "/share/doc/corvalen"));
    EXPECT_EQ(missingTexts(*built), QStringList());

    const std::filesystem::path prefix = home() / "usr";
    std::filesystem::create_directories(prefix / "bin");
    writeText(prefix / "share" / "doc" / "corvalen" / "MIT-Example.txt", "Example\n");
    EXPECT_EQ(LicenseTexts::folder(path(prefix / "bin")), path(prefix / "share" / "doc" / "corvalen"));
    EXPECT_EQ(LicenseTexts::combined(path(prefix / "share" / "doc" / "corvalen")),
              QStringLiteral("==== MIT-Example.txt ====\n\nExample\n"));

    // A folder without texts is not where they are.
    std::filesystem::remove(prefix / "share" / "doc" / "corvalen" / "MIT-Example.txt");
    EXPECT_EQ(LicenseTexts::folder(path(prefix / "bin")), built);
    EXPECT_EQ(LicenseTexts::combined(path(prefix / "share" / "doc" / "corvalen")), QString());
}

} // namespace
