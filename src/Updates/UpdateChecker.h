#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

// Asks the web service's version feed which version is current and offers a newer one in the
// update window: once a day on its own (quietly, and never the version the user sent away with
// "Later"), and on demand from the tray. It never downloads anything itself. Main thread.
namespace UpdateChecker {

// How a check's result reaches the user; the standard one opens the update window or shows an
// alert. Tests put a recording double in place.
class Presenter {
public:
    virtual ~Presenter() = default;
    virtual void offer(const QString& version) = 0;
    // "You're up to date", naming the running version ("" when the application has none).
    virtual void upToDate(const QString& running) = 0;
    // "Couldn't check for updates", with a button that opens the web site.
    virtual void failed() = 0;
};
// Null puts the standard presenter back.
void setPresenter(Presenter* presenter);

// Launch step 11: a first automatic check 5 s from now, then one every 86,400 s from now, each
// done only while "autoCheckUpdates" is on (absent counts as on).
void startAutomaticChecks();
// The tray's "Check for Updates…": a check that always says what it found.
void check();

// One check. A quiet check offers only a newer version the user has not skipped and says nothing
// otherwise; a manual one always answers, and offers a skipped version again.
QCoro::Task<> run(bool quiet);

// Whether the candidate version is newer than the current one: dot-separated pieces compared as
// signed 64-bit numbers (a piece that is not one, or overflows, counts 0; missing pieces count 0;
// empty pieces are dropped).
bool isNewer(const QString& candidate, const QString& current);

} // namespace UpdateChecker
