/*
 * Holds the application's release notes as one fixed table, newest release first, and finds the
 * entry that belongs to the running version. all() builds the table once and returns it by
 * reference. indexFor() maps a version string to its row and falls back to row 0, the newest
 * release, for any version not listed. currentIndex() and current() apply that lookup to the
 * version QCoreApplication reports. Since every lookup yields either a matching row or 0, and the
 * table is not empty, current() always gets a valid row.
 */
#include "Support/ReleaseNotes.h"

#include <QCoreApplication>

namespace ReleaseNotes {

namespace {
using Badge = Item::Badge;
} // namespace

// The table is a function-local static, so C++ builds it exactly once, on the first call, even
// when several threads ask at the same time. The reference returned stays valid for the rest of
// the program. The table's position order is what indexFor() and current() depend on.
const QList<Release>& all() {
    // Each release is brace-initialized in field order: the version string, a one-line summary, a
    // list of items, and an optional note that is std::nullopt or text such as "Never published".
    // Each item gives an icon symbol name, a title, a body and a Badge, which is fixed or new_.
    // Rows run from newest to oldest, and no version appears twice, so a row's position is its
    // index. For example, "1.7.3" sits at 0, "1.6.1" at 4, and "1.1.0" at 18, the last of the 19
    // rows.
    static const QList<Release> table = {
        {QStringLiteral("1.7.3"),
         QStringLiteral("Your words land in the window you dictated into, even when something else grabs the "
                        "screen first."),
         {
             {QStringLiteral("macwindow.on.rectangle"),
              QStringLiteral("A take goes back to the window you were in"),
              QStringLiteral(
                  "Corvalen pasted into whatever app happened to be in front when transcription finished — "
                  "not the one you were in when you stopped speaking. Writing a take down takes anywhere "
                  "from a fraction of a second to several, and in that gap a notification you glanced at, an "
                  "app raising its own window, or a switch to another workspace could take the front. Your "
                  "sentence went there instead. Worse, Corvalen puts your old clipboard back about a second "
                  "and a half after pasting, so when it missed, the text was gone from the window AND from "
                  "the clipboard. Corvalen now remembers the app you were dictating into the moment you stop "
                  "speaking and brings it back before pasting. If it cannot — the app quit, or Linux refused "
                  "— the take stays on your clipboard for thirty seconds and the indicator tells you, "
                  "instead of being typed somewhere you were not looking."),
              Badge::fixed},
             {QStringLiteral("bell.badge"),
              QStringLiteral("A notification sound no longer cuts a recording short"),
              QStringLiteral(
                  "On any microphone that is also an output device — Bluetooth headphones and other "
                  "headsets, most audio interfaces, every combined device — a notification chime, or any app "
                  "simply starting playback, made Linux re-state the device’s sample rate. Corvalen read "
                  "that as “the microphone just died” and ended the take mid-sentence with whatever it had. "
                  "It now checks whether anything actually changed, so only a real unplug, re-clock or "
                  "channel change stops a recording."),
              Badge::fixed},
             {QStringLiteral("arrow.down.circle"),
              QStringLiteral("Updates are offered in a window, not a system alert"),
              QStringLiteral(
                  "A new version used to announce itself with a bare Linux alert. It is now a window that "
                  "matches this one and says what the three steps actually do — download the same file the "
                  "product’s web site hands a browser, check it is signed by Corvalen and exactly the "
                  "version announced, then take this app’s place and reopen — with the progress shown "
                  "against those steps and a switch for automatic checks. This window also gains Never Show "
                  "Again; Help → What’s New still opens it whenever you want it."),
              Badge::new_},
         },
         std::nullopt},
        {QStringLiteral("1.7.2"),
         QStringLiteral("The indicator shows up on every workspace, the microphone opens with Bluetooth "
                        "headphones on, and back-to-back takes both land."),
         {
             {QStringLiteral("rectangle.on.rectangle"),
              QStringLiteral("The recording indicator follows you to every workspace"),
              QStringLiteral("The recording indicator stayed on the workspace where Corvalen started, so on "
                             "any other one you talked without seeing that anything listened. It now shows "
                             "on whichever workspace you are on."),
              Badge::fixed},
             {QStringLiteral("keyboard"),
              QStringLiteral("A take started right after the last one no longer dies when that one pastes"),
              QStringLiteral("Starting a new take while the previous one was still being typed in made the "
                             "paste keystroke end the new recording. The paste now leaves a running take "
                             "alone, so both land."),
              Badge::fixed},
             {QStringLiteral("mic"),
              QStringLiteral("The microphone opens even when Bluetooth headphones are the default"),
              QStringLiteral("With Bluetooth headphones as the default device the microphone sometimes "
                             "refused to open and the take ended before it began. Corvalen now waits for the "
                             "headset to switch to its microphone profile and then records."),
              Badge::fixed},
         },
         std::nullopt},
        {QStringLiteral("1.7.1"),
         QStringLiteral("The indicator is back, Parakeet stays in your language, and the tray menu opens "
                        "Settings again."),
         {
             {QStringLiteral("waveform"), QStringLiteral("The recording indicator shows up again"),
              QStringLiteral("After the last update the recording indicator could stay hidden for the whole "
                             "session. It appears again the moment you start talking."),
              Badge::fixed},
             {QStringLiteral("character.bubble"), QStringLiteral("Parakeet V3 keeps to your language"),
              QStringLiteral("Parakeet V3 sometimes drifted into another language halfway through a take. It "
                             "now keeps to the language it hears first, or the one your mode asks for."),
              Badge::fixed},
             {QStringLiteral("gearshape"), QStringLiteral("Settings… from the tray menu, every time"),
              QStringLiteral("Settings… in the tray menu could open the window without showing the Settings "
                             "page. It now always lands on Settings."),
              Badge::fixed},
             {QStringLiteral("wrench.and.screwdriver"), QStringLiteral("Smaller fixes"),
              QStringLiteral(
                  "Steadier model loading, clearer error messages and a handful of small layout repairs."),
              Badge::fixed},
         },
         std::nullopt},
        {QStringLiteral("1.7.0"),
         QStringLiteral("Formatting on this computer, and updates that install themselves."),
         {
             {QStringLiteral("sparkles"), QStringLiteral("Formatting on the local language model"),
              QStringLiteral(
                  "A mode can now have its takes tidied by a language model running on this computer — "
                  "punctuation, lists, the tone you ask for — without anything leaving it."),
              Badge::new_},
             {QStringLiteral("arrow.down.circle"), QStringLiteral("Updates install themselves"),
              QStringLiteral("When a new version is out, Corvalen downloads it, checks it and puts it in "
                             "place for you; you only choose when."),
              Badge::new_},
             {QStringLiteral("slider.horizontal.3"), QStringLiteral("Two knobs for a stubborn microphone"),
              QStringLiteral("A quiet or noisy microphone can now be tuned with a speech threshold and a "
                             "short delay before holding Alt starts a take."),
              Badge::new_},
             {QStringLiteral("wrench.and.screwdriver"), QStringLiteral("Smaller fixes"),
              QStringLiteral(
                  "Fewer stray clipboard leftovers, a steadier tray icon and tidier error messages."),
              Badge::fixed},
             {QStringLiteral("clock.arrow.circlepath"), QStringLiteral("Also since 1.6.0"),
              QStringLiteral(
                  "The fixes of the unpublished 1.6.1 are part of this release: Claude cards with their own "
                  "switches, errors that clear themselves and a steadier microphone change."),
              Badge::new_},
         },
         std::nullopt},
        {QStringLiteral("1.6.1"),
         QStringLiteral("Claude cards you can trust, and errors that clear themselves."),
         {
             {QStringLiteral("switch.2"),
              QStringLiteral("Every Claude card has its own switch, and a switch applies at once"),
              QStringLiteral("Plans, questions, permissions and finished turns each have a switch, and "
                             "turning one off takes effect for the very next card."),
              Badge::new_},
             {QStringLiteral("exclamationmark.triangle"),
              QStringLiteral("An error clears itself, with or without the recording view"),
              QStringLiteral("An error message no longer sticks around until the next take; it goes away on "
                             "its own after a few seconds."),
              Badge::new_},
             {QStringLiteral("waveform"),
              QStringLiteral("A microphone change mid-take can no longer bleed into the next one"),
              QStringLiteral("Switching microphones during a take used to leave the next take recording from "
                             "the old device. Each take now opens the microphone you chose."),
              Badge::new_},
             {QStringLiteral("cpu"), QStringLiteral("The compute setting applies from the next dictation"),
              QStringLiteral("Changing where models run now takes effect with the next take instead of after "
                             "a restart."),
              Badge::new_},
         },
         QStringLiteral("Never published")},
        {QStringLiteral("1.6.0"),
         QStringLiteral("Answer Claude Code without leaving what you’re doing."),
         {
             {QStringLiteral("bubble.left.and.text.bubble.right"),
              QStringLiteral("Claude’s questions come to you"),
              QStringLiteral("When Claude Code asks something, a small card shows the question over your "
                             "work, and you answer with a click."),
              Badge::new_},
             {QStringLiteral("mic"), QStringLiteral("Reply out loud when Claude finishes"),
              QStringLiteral("When Claude finishes a turn you can hold Alt and answer by voice; your words "
                             "go straight back to it."),
              Badge::new_},
             {QStringLiteral("macwindow"),
              QStringLiteral("The window can no longer open where you cannot see it"),
              QStringLiteral("A window saved on a display that is no longer connected now opens on the "
                             "screen you have."),
              Badge::new_},
             {QStringLiteral("hand.raised"), QStringLiteral("It can never get in your way"),
              QStringLiteral("Cards never take the keyboard focus, and an unanswered card steps aside on its "
                             "own after a while."),
              Badge::new_},
         },
         std::nullopt},
        {QStringLiteral("1.5.2"),
         QStringLiteral("The first take after a break is quick again — and Alt always records."),
         {
             {QStringLiteral("memorychip"),
              QStringLiteral("The first take after a long break is no longer slow"),
              QStringLiteral("The speech model stays ready in memory, so the first take after lunch is as "
                             "quick as the one before."),
              Badge::new_},
             {QStringLiteral("waveform.badge.mic"),
              QStringLiteral("Press Alt during “Writing it down…” and it records right away"),
              QStringLiteral("Holding Alt while the last take is still being written down now starts the "
                             "next take at once."),
              Badge::new_},
         },
         std::nullopt},
        {QStringLiteral("1.5.1"),
         QStringLiteral("Alt shortcuts leave the microphone alone."),
         {
             {QStringLiteral("waveform.badge.mic"),
              QStringLiteral("An Alt press during “Writing it down…” is no longer lost"),
              QStringLiteral("Holding Alt while a take was being written down used to do nothing. It now "
                             "records as soon as the earlier take is done."),
              Badge::new_},
             {QStringLiteral("ear.badge.waveform"),
              QStringLiteral("Silence no longer comes out as “Thank you.”"),
              QStringLiteral("A take with no speech in it used to be typed as a polite phrase the model made "
                             "up. Silent takes are now dropped."),
              Badge::new_},
             {QStringLiteral("option"), QStringLiteral("Alt chords no longer start a take"),
              QStringLiteral("Using Alt together with another key, as in a shortcut of another app, no "
                             "longer starts a recording."),
              Badge::new_},
             {QStringLiteral("speaker.wave.2"), QStringLiteral("Your volume always comes back"),
              QStringLiteral("When a take lowers other audio, the volume is now always put back — also after "
                             "an error or a crash."),
              Badge::new_},
             {QStringLiteral("globe"), QStringLiteral("The language menu knows your model"),
              QStringLiteral("The language menu offers exactly the languages the chosen model understands."),
              Badge::new_},
             {QStringLiteral("gauge.medium"), QStringLiteral("Speed and accuracy on every model"),
              QStringLiteral(
                  "Each model shows how fast and how accurate it is, so you can choose with your eyes open."),
              Badge::new_},
             {QStringLiteral("sidebar.left"), QStringLiteral("Modes give the settings the room"),
              QStringLiteral("Modes have a page of their own, with room for every setting a mode has."),
              Badge::new_},
         },
         std::nullopt},
        {QStringLiteral("1.5.0"),
         QStringLiteral("Now it reads to you — and leaves your Bluetooth headphones alone."),
         {
             {QStringLiteral("headphones"), QStringLiteral("Bluetooth headsets keep their stereo"),
              QStringLiteral("Corvalen no longer switches your headset to its low-quality call profile "
                             "unless you are actually recording from it."),
              Badge::new_},
             {QStringLiteral("speaker.wave.2"), QStringLiteral("Read aloud"),
              QStringLiteral("Select text anywhere and press Ctrl+Alt+S: Corvalen reads it to you with a "
                             "natural voice."),
              Badge::new_},
             {QStringLiteral("globe"), QStringLiteral("Cohere Transcribe, for 14 languages"),
              QStringLiteral("A new model for hard audio and many languages joins the list."), Badge::new_},
             {QStringLiteral("clock.arrow.circlepath"),
              QStringLiteral("History shows what you actually said"),
              QStringLiteral("History keeps both the words you said and the text that was typed, so you can "
                             "compare them."),
              Badge::new_},
             {QStringLiteral("textformat.abc"), QStringLiteral("Prices and domains keep their spelling"),
              QStringLiteral(
                  "Amounts like 9.99 and addresses like example.com come out the way they are written."),
              Badge::new_},
             {QStringLiteral("xmark.circle"), QStringLiteral("Downloads can be cancelled"),
              QStringLiteral(
                  "A model download can be stopped at any time, and nothing half-finished is left behind."),
              Badge::new_},
             {QStringLiteral("hand.raised"),
              QStringLiteral("Nothing spoken into a password field is left behind"),
              QStringLiteral("Text typed into a password field is not kept in history and is cleared from "
                             "the clipboard."),
              Badge::new_},
             {QStringLiteral("battery.100"), QStringLiteral("Quieter when idle"),
              QStringLiteral(
                  "Corvalen does less while you are not dictating, which is kinder to your battery."),
              Badge::new_},
             {QStringLiteral("eye"), QStringLiteral("Easier to read, easier to hear"),
              QStringLiteral(
                  "Larger type in the windows and clearer sounds for the start and end of a take."),
              Badge::new_},
         },
         std::nullopt},
        {QStringLiteral("1.4.0"),
         QStringLiteral("Deleted modes stay deleted — and you can talk back."),
         {
             {QStringLiteral("trash"), QStringLiteral("Deleting a mode actually deletes it"),
              QStringLiteral("A deleted mode used to come back after a restart. Now it is gone for good."),
              Badge::new_},
             {QStringLiteral("bubble.left.and.text.bubble.right"),
              QStringLiteral("Send feedback, without leaving the app"),
              QStringLiteral(
                  "Help has a feedback window: describe a problem, add a screenshot, and send it from here."),
              Badge::new_},
             {QStringLiteral("eye.slash"), QStringLiteral("Incognito keeps its promise on every path"),
              QStringLiteral("With Incognito on, no take is saved anywhere — whichever way you started it."),
              Badge::new_},
             {QStringLiteral("cpu"),
              QStringLiteral("Picking the wrong compute setting can no longer break the app"),
              QStringLiteral("If a model crashes while loading on the chosen compute units, Corvalen goes "
                             "back to the safe setting at the next start."),
              Badge::new_},
             {QStringLiteral("rectangle.inset.filled"), QStringLiteral("A little air around the room"),
              QStringLiteral("More space between the parts of the main window, so it is easier on the eyes."),
              Badge::new_},
         },
         std::nullopt},
        {QStringLiteral("1.3.6"),
         QStringLiteral("Proof it worked."),
         {
             {QStringLiteral("checkmark.seal"), QStringLiteral("Successful takes are recorded too"),
              QStringLiteral("The log notes every take that worked, not only the ones that failed, so a "
                             "support message shows the whole picture."),
              Badge::new_},
         },
         QStringLiteral("Never published")},
        {QStringLiteral("1.3.5"),
         QStringLiteral("Switch microphones freely."),
         {
             {QStringLiteral("headphones"), QStringLiteral("Changing microphones mid-session"),
              QStringLiteral("Plugging in or removing a microphone between takes no longer needs a restart."),
              Badge::new_},
             {QStringLiteral("clock.badge.xmark"), QStringLiteral("No more long pauses before a take"),
              QStringLiteral(
                  "A take starts recording right away instead of waiting for the device to wake up."),
              Badge::new_},
         },
         QStringLiteral("Never published")},
        {QStringLiteral("1.3.4"),
         QStringLiteral("Recording that survives your microphone."),
         {
             {QStringLiteral("waveform"), QStringLiteral("Takes that captured nothing"),
              QStringLiteral(
                  "A take that received no sound now says so, instead of typing nothing without a word."),
              Badge::new_},
             {QStringLiteral("arrow.clockwise"), QStringLiteral("A mic that settles mid-take"),
              QStringLiteral("A microphone that changes its format during a take is picked up again without "
                             "losing what you said."),
              Badge::new_},
             {QStringLiteral("arrow.uturn.backward"), QStringLiteral("No more stuck recordings"),
              QStringLiteral(
                  "A recording that could not start no longer leaves the indicator stuck on screen."),
              Badge::new_},
         },
         QStringLiteral("Never published")},
        {QStringLiteral("1.3.3"),
         QStringLiteral("Dictation that actually records."),
         {
             {QStringLiteral("waveform.badge.exclamationmark"), QStringLiteral("The take that quietly died"),
              QStringLiteral("Takes that ended without a sound now end with a message that tells you why."),
              Badge::new_},
             {QStringLiteral("text.bubble"), QStringLiteral("It tells you what went wrong"),
              QStringLiteral("Errors are written in plain words, with what to do next."), Badge::new_},
             {QStringLiteral("doc.text.magnifyingglass"), QStringLiteral("Copy diagnostics"),
              QStringLiteral("Help can copy a short report of the version, permissions, microphone and "
                             "recent log for a support message."),
              Badge::new_},
             {QStringLiteral("bolt"), QStringLiteral("The faster compute setting is back"),
              QStringLiteral(
                  "The faster compute setting is available again where this computer supports it."),
              Badge::new_},
             {QStringLiteral("keyboard"), QStringLiteral("Smaller fixes"),
              QStringLiteral("Shortcuts that work on more keyboard layouts, and a handful of small repairs."),
              Badge::new_},
         },
         QStringLiteral("Never published")},
        {QStringLiteral("1.3.2"),
         QStringLiteral("Belt and suspenders."),
         {
             {QStringLiteral("checkmark.shield"), QStringLiteral("Deeper crash-proofing"),
              QStringLiteral("More of the places where things could go wrong now recover on their own."),
              Badge::new_},
             {QStringLiteral("mic.slash"), QStringLiteral("Unplugging the mic mid-take"),
              QStringLiteral(
                  "Pulling out the microphone during a take ends it cleanly and keeps what was recorded."),
              Badge::new_},
             {QStringLiteral("dock.rectangle"), QStringLiteral("The taskbar entry works again"),
              QStringLiteral("With the taskbar entry switched on, clicking it opens the main window again."),
              Badge::new_},
         },
         std::nullopt},
        {QStringLiteral("1.3.1"),
         QStringLiteral("Steadier on its feet."),
         {
             {QStringLiteral("checkmark.shield"), QStringLiteral("The crash is gone"),
              QStringLiteral("The crash some of you saw when a take ended is fixed."), Badge::new_},
             {QStringLiteral("macwindow"), QStringLiteral("Closing keeps your place"),
              QStringLiteral("Closing the main window only hides it; it opens again on the page you left."),
              Badge::new_},
             {QStringLiteral("mic"), QStringLiteral("Fussier microphones"),
              QStringLiteral("Microphones with unusual formats now record properly."), Badge::new_},
         },
         std::nullopt},
        {QStringLiteral("1.3.0"),
         QStringLiteral("Yours to shape."),
         {
             {QStringLiteral("circle.lefthalf.filled"), QStringLiteral("Light mode"),
              QStringLiteral(
                  "The windows come in a light look as well as a dark one, or follow your desktop."),
              Badge::new_},
             {QStringLiteral("eye.slash"), QStringLiteral("Incognito"),
              QStringLiteral("Switch on Incognito and nothing you dictate is saved."), Badge::new_},
             {QStringLiteral("keyboard"), QStringLiteral("Hotkeys that actually record"),
              QStringLiteral("Your own shortcut now starts and stops a take reliably."), Badge::new_},
             {QStringLiteral("laptopcomputer"), QStringLiteral("A smaller, faster indicator"),
              QStringLiteral("The recording indicator is smaller and appears faster."), Badge::new_},
             {QStringLiteral("globe"), QStringLiteral("Languages by name"),
              QStringLiteral("Pick a language by its name instead of a code."), Badge::new_},
         },
         std::nullopt},
        {QStringLiteral("1.2.0"),
         QStringLiteral("A warmer look, a quieter HUD."),
         {
             {QStringLiteral("paintbrush"), QStringLiteral("Redesigned dashboard"),
              QStringLiteral("The main window has a new home page with your statistics and recent takes."),
              Badge::new_},
             {QStringLiteral("laptopcomputer"), QStringLiteral("Compact indicator"),
              QStringLiteral("A small indicator at the top of the screen shows that Corvalen is listening."),
              Badge::new_},
             {QStringLiteral("mic"), QStringLiteral("Pick your microphone"),
              QStringLiteral("Choose which microphone Corvalen records from."), Badge::new_},
             {QStringLiteral("arrow.down.circle"), QStringLiteral("Updates find you"),
              QStringLiteral("Corvalen tells you when a new version is out."), Badge::new_},
             {QStringLiteral("bolt"), QStringLiteral("Faster, cleaner takes"),
              QStringLiteral("Takes are written down faster and with fewer stray words."), Badge::new_},
         },
         std::nullopt},
        {QStringLiteral("1.1.0"),
         QStringLiteral("The launch sweep."),
         {
             {QStringLiteral("bolt"), QStringLiteral("Instant paste"),
              QStringLiteral("Your words are typed into the window in front the moment they are ready."),
              Badge::new_},
             {QStringLiteral("wand.and.stars"), QStringLiteral("Filler words and profanity"),
              QStringLiteral("Ums and ahs are left out, and strong words can be softened if you like."),
              Badge::new_},
             {QStringLiteral("cpu"), QStringLiteral("Honest model ratings"),
              QStringLiteral("Each model is rated for speed and accuracy on real speech."), Badge::new_},
             {QStringLiteral("speaker.wave.2"), QStringLiteral("Ducking and history"),
              QStringLiteral("Other audio gets quieter while you talk, and every take is kept in history."),
              Badge::new_},
             {QStringLiteral("character.book.closed"), QStringLiteral("Your vocabulary counts"),
              QStringLiteral("Teach Corvalen the names and terms you use, and it spells them your way."),
              Badge::new_},
         },
         QStringLiteral("Never published")},
    };
    // Callers receive the same table object on every call, so indexes taken from it stay
    // meaningful between calls.
    return table;
}

// A plain linear scan over the 19 rows, comparing each version string exactly, with no trimming or
// version-number parsing. "1.7.0" returns 3, but "1.7" or "v1.7.0" match nothing.
int indexFor(const QString& version) {
    const QList<Release>& releases = all();
    // The scan goes from the front, so the first matching row wins. Because the newest release is
    // first, an early hit is the common case for a current build.
    for (qsizetype i = 0; i < releases.size(); ++i)
        if (releases[i].version == version)
            return static_cast<int>(i);
    // An unknown version, including an empty string, maps to row 0, the newest notes. This cannot
    // be told apart from a real match on "1.7.3"; a caller that needs to know whether a match
    // happened has to compare the row's version itself.
    return 0;
}

// Uses the version string set on QCoreApplication. If none was set or it is not in the table, the
// result is 0, so a build with an unlisted version shows the newest notes.
int currentIndex() {
    return indexFor(QCoreApplication::applicationVersion());
}

// Returns a reference into the static table, which is valid for the whole run. Indexing cannot go
// out of range: currentIndex() returns either a position found by the scan or 0, and the table has
// 19 rows.
const Release& current() {
    return all()[currentIndex()];
}

} // namespace ReleaseNotes
