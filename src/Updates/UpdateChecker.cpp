#include "Updates/UpdateChecker.h"

#include "Platform/Workspace.h"
#include "Support/AppLinks.h"
#include "Support/CancelledError.h"
#include "Support/PreferenceKeys.h"
#include "Support/WebService.h"
#include "UI/AuxWindows.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <optional>

namespace {

constexpr int firstCheckMs = 5'000;
constexpr int checkEveryMs = 86'400'000;

class StandardPresenter : public UpdateChecker::Presenter {
public:
    void offer(const QString& version) override { AuxWindows::showUpdate(version); }
    void upToDate(const QString& running) override {
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Corvalen"), QStringLiteral("You're up to date"),
                        QMessageBox::Ok);
        box.setInformativeText(QStringLiteral("Corvalen ") + running +
                               QStringLiteral(" is the latest version."));
        box.setWindowModality(Qt::ApplicationModal);
        box.exec();
    }
    void failed() override {
        const QString host = AppLinks::site().host();
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Corvalen"),
                        QStringLiteral("Couldn't check for updates"));
        box.setInformativeText(
            QStringLiteral(
                "The update server didn't answer. Check your connection, or grab the latest from ") +
            host + QStringLiteral("."));
        QPushButton* open = box.addButton(QStringLiteral("Open ") + host, QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
        box.setWindowModality(Qt::ApplicationModal);
        box.exec();
        if (box.clickedButton() == open)
            Workspace::shared().openUrl(AppLinks::site());
    }
};

UpdateChecker::Presenter* s_presenter = nullptr;

UpdateChecker::Presenter& presenter() {
    static StandardPresenter standard;
    return s_presenter ? *s_presenter : standard;
}

// The feed's "version" when the body is a JSON object holding it as a string.
std::optional<QString> feedVersion(const QByteArray& body) {
    const nlohmann::json parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    const auto version = parsed.find("version");
    if (version == parsed.end() || !version->is_string())
        return std::nullopt;
    return QString::fromStdString(version->get<std::string>());
}

std::vector<qint64> piecesOf(const QString& version) {
    std::vector<qint64> pieces;
    for (const QString& piece : version.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        bool ok = false;
        const qint64 number = piece.toLongLong(&ok, 10);
        pieces.push_back(ok ? number : 0);
    }
    return pieces;
}

QCoro::Task<> autoCheckIfEnabled() {
    if (!PreferenceKeys::autoCheckUpdates())
        co_return;
    auto checking = UpdateChecker::run(true);
    co_await std::move(checking);
}

} // namespace

namespace UpdateChecker {

void setPresenter(Presenter* replacement) {
    s_presenter = replacement;
}

bool isNewer(const QString& candidate, const QString& current) {
    const std::vector<qint64> a = piecesOf(candidate);
    const std::vector<qint64> b = piecesOf(current);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const qint64 x = i < a.size() ? a[i] : 0;
        const qint64 y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

QCoro::Task<> run(bool quiet) {
    auto fetching = WebService::fetchVersionFeed();
    const Result<WebService::Reply> reply = co_await std::move(fetching);
    // Only the application's quit ends a check this way: nothing is shown then, asked for or not.
    if (!reply && CancelledError::matches(reply.error()))
        co_return;
    // The status is not looked at: any body that decodes is the answer.
    const std::optional<QString> remote = reply ? feedVersion(reply.value().body) : std::nullopt;
    if (!remote) {
        if (!quiet)
            presenter().failed();
        co_return;
    }
    const QString running = QCoreApplication::applicationVersion();
    const bool newer = isNewer(*remote, running.isEmpty() ? QStringLiteral("0") : running);
    if (quiet) {
        if (newer && PreferenceKeys::updateSkippedVersion() != remote)
            presenter().offer(*remote);
        co_return;
    }
    if (newer)
        presenter().offer(*remote);
    else
        presenter().upToDate(running);
}

void startAutomaticChecks() {
    QTimer::singleShot(firstCheckMs, qApp, [] {
        auto checking = autoCheckIfEnabled();
        Q_UNUSED(checking);
    });
    // Counted from launch, whatever the first check found; it lives as long as the process.
    auto* daily = new QTimer(qApp);
    daily->setInterval(checkEveryMs);
    QObject::connect(daily, &QTimer::timeout, qApp, [] {
        auto checking = autoCheckIfEnabled();
        Q_UNUSED(checking);
    });
    daily->start();
}

void check() {
    auto checking = run(false);
    Q_UNUSED(checking);
}

} // namespace UpdateChecker
