#include "ModelPagesShots.h"

#include "Engine/WhisperModelFiles.h"
#include "MainWindow/AddModelSheet.h"
#include "MainWindow/MainWindowView.h"
#include "MainWindow/ModelNumbers.h"
#include "Persistence/Paths.h"
#include "Persistence/Store.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "Support/Preferences.h"
#include "UI/DSButton.h"
#include "UI/DSField.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QImage>
#include <QTcpServer>
#include <QTest>
#include <fstream>

namespace {

void save(QWidget& widget, const QString& path) {
    // Showing the widget and waiting 80 ms lets layout and queued updates run. The transparent
    // fill keeps the areas the widget does not paint clear in the PNG.
    widget.show();
    QTest::qWait(80);
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image);
    image.save(path);
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    // Creates the missing parent folders first; the stream truncates an existing file.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void writeWhisperFolder(const std::filesystem::path& folder, std::uintmax_t weightBytes) {
    // Stub config and tokenizer files sit next to a weights file whose size alone is set.
    writeText(folder / "config.json", "{}");
    writeText(folder / "tokenizer.json", "{}");
    writeText(folder / "model.safetensors", "");
    // Sparse: the size reads right without writing the bytes.
    std::filesystem::resize_file(folder / "model.safetensors", weightBytes);
}

std::optional<CatalogModel> row(const std::vector<CatalogModel>& rows, const char* id) {
    // Returns a copy of the first row with the given id, or nullopt when there is none.
    for (const CatalogModel& model : rows)
        if (model.id == QLatin1String(id))
            return model;
    return std::nullopt;
}

void fillDictionary() {
    // Replaces, rather than extends, the stored replacements and vocabulary, so the Dictionary
    // page shows exactly these entries; the save result is ignored.
    AppSettingsFile& settings = Store::shared().settings;
    settings.replacements = {Replacement::make(QStringLiteral("corvo len"), QStringLiteral("Corvalen")),
                             Replacement::make(QStringLiteral("cube cuddle"), QStringLiteral("kubectl")),
                             Replacement::make(QStringLiteral("post gress"), QStringLiteral("Postgres"))};
    settings.vocabulary = {QStringLiteral("Kubernetes"), QStringLiteral("Grafana"),
                           QStringLiteral("OAuth"),      QStringLiteral("Zürich"),
                           QStringLiteral("Anneliese"),  QStringLiteral("PyTorch"),
                           QStringLiteral("WebAssembly")};
    (void)Store::shared().saveSettings();
}

// Rows in every state: "small" installed, a folder of the user's installed, a hub model that
// failed, Parakeet downloading at 42 % (a server that never answers holds the transfer while the
// partial file reads as progress), and an unrated model not yet downloaded.
void prepareModels(QTcpServer& silent) {
    // The "small" model's folder with a 1000-byte weights file.
    writeWhisperFolder(WhisperModelFiles::folder(Paths::modelsFolder(), QStringLiteral("openai/whisper"),
                                                 QStringLiteral("openai_whisper-small")),
                       1000);
    // The user's folder reads as 240 MB through its sparse weights file.
    writeWhisperFolder(Paths::dataRoot() / "imported" / "whisper-de-ch", 240'000'000);
    ModelCatalog& catalog = ModelCatalog::shared();
    (void)catalog.addCustomLocal(Paths::dataRoot() / "imported" / "whisper-de-ch",
                                 QStringLiteral("Swiss German"), ModelKind::voice);
    // The catalog rereads the disk, so the rows written above count as installed.
    catalog.refreshInstallStates();
    // Nothing answers on port 1: the listing fails and the model is added all the same.
    qputenv("CORVALEN_HUB_ENDPOINT", "http://127.0.0.1:1");
    auto adding = catalog.addCustomHuggingFace(QStringLiteral("someone/whisper-nl"), QStringLiteral("v2"),
                                               QStringLiteral("Whisper Dutch"), ModelKind::voice);
    (void)QTest::qWaitFor(
        [&] { return row(catalog.customModels(), "custom-someone_whisper-nl-v2").has_value(); }, 10'000);
    // Listens on a free port on localhost; no newConnection handler is attached, so a connection
    // is never answered.
    silent.listen(QHostAddress::LocalHost);
    // From here on, hub requests go to the silent server.
    qputenv("CORVALEN_HUB_ENDPOINT", QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()).toUtf8());
    if (const std::optional<CatalogModel> parakeet = row(catalog.voiceModels(), "parakeet-v3")) {
        const std::filesystem::path part =
            ModelCatalog::parakeetFolder(ParakeetVersion::v3) / "parakeet-tdt-0.6b-v3.nemo.part";
        writeText(part, "");
        // The partial file is 42 % of the listed size: a model listed at 600 MB gets a
        // 252,000,000-byte .part file.
        std::filesystem::resize_file(part, std::uintmax_t(parakeet->sizeMB * 1'000'000 * 0.42));
        catalog.download(*parakeet);
    }
    // Gives the download 1.5 s to begin and report the partial file as progress.
    QTest::qWait(1500);
}

// Showing the page resets failed rows to what the disk holds, so the failure comes after the show:
// its download asks port 1, where nothing answers.
void failDutchDownload(const QByteArray& silentEndpoint) {
    ModelCatalog& catalog = ModelCatalog::shared();
    // Port 1 is used only for this download, so it fails rather than hangs.
    qputenv("CORVALEN_HUB_ENDPOINT", "http://127.0.0.1:1");
    if (const std::optional<CatalogModel> dutch = row(catalog.customModels(), "custom-someone_whisper-nl-v2"))
        catalog.download(*dutch);
    (void)QTest::qWaitFor(
        [&] {
            // Waits up to 10 s for the Dutch row to reach the failed state.
            return catalog.installState(QStringLiteral("custom-someone_whisper-nl-v2")).kind ==
                   InstallState::Case::failed;
        },
        10'000);
    // Restores the silent server so later catalog calls hang instead of failing.
    qputenv("CORVALEN_HUB_ENDPOINT", silentEndpoint);
}

void shootSheet(const QString& folder, const QString& appearance) {
    // For example "addmodel-hub-error-dark.png".
    const auto path = [&](const char* name) {
        return QStringLiteral("%1/addmodel-%2-%3.png").arg(folder, QLatin1String(name), appearance);
    };
    {
        AddModelSheet sheet;
        // The empty hub form first; then a repository and variant are entered and Add is pressed.
        save(sheet, path("hub"));
        sheet.repoField()->setText(QStringLiteral("someone/whisper-nl"));
        sheet.variantField()->setText(QStringLiteral("v2"));
        sheet.addButton()->click();
        (void)QTest::qWaitFor([&] { return !sheet.isValidating(); }, 5000);
        save(sheet, path("hub-error"));
    }
    {
        AddModelSheet sheet;
        // A fresh sheet for the local-folder source, so nothing typed in the hub form carries
        // over.
        sheet.segment(AddModelSheet::Source::localFolder)->click();
        save(sheet, path("local"));
        // A folder holding only config.json, which the sheet is then asked to add.
        const std::filesystem::path half = Paths::dataRoot() / "imported" / "half-model";
        writeText(half / "config.json", "{}");
        sheet.chooseFolderButton()->click();
        // The dialog is used only when the sheet has one; the file is selected and the dialog
        // accepted without being shown.
        if (QFileDialog* dialog = sheet.folderDialog()) {
            dialog->selectFile(QString::fromStdString(half.string()));
            static_cast<QDialog*>(dialog)->accept();
        }
        sheet.addButton()->click();
        save(sheet, path("local-error"));
    }
}

} // namespace

namespace ModelPagesShots {

void render(const QString& folder) {
    Preferences& prefs = Preferences::standard();
    // The dictionary is written before any view is built.
    fillDictionary();
    QTcpServer silent;
    // The staged catalog is set up once and shared by both appearances.
    prepareModels(silent);
    for (const char* appearance : {"light", "dark"}) {
        prefs.set(QStringLiteral("appearance"), appearance);
        const QString look = QLatin1String(appearance);
        for (SidebarSection section : {SidebarSection::dictionary, SidebarSection::models}) {
            AppState::shared().setMainSection(section);
            MainWindowView view;
            // The Models page is rendered taller so all its rows fit.
            view.resize(980, section == SidebarSection::models ? 1500 : 800);
            if (section == SidebarSection::models) {
                view.show();
                failDutchDownload(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()).toUtf8());
            }
            // Named from the section's raw value in lower case, for example
            // "main-<section>-states-dark.png".
            save(view, QStringLiteral("%1/main-%2-states-%3.png")
                           .arg(folder, SidebarSections::rawValue(section).toLower(), look));
        }
        // The explainer is created here and deleted once it has been saved.
        QWidget* explainer = ModelNumbers::explainer();
        save(*explainer, QStringLiteral("%1/models-explainer-%2.png").arg(folder, look));
        delete explainer;
        shootSheet(folder, look);
    }
    // Points the endpoint back at port 1 before the silent server is destroyed at the end of this
    // function.
    qputenv("CORVALEN_HUB_ENDPOINT", "http://127.0.0.1:1");
}

} // namespace ModelPagesShots
