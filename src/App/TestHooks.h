#pragma once

#include <QString>

// Test-only control of a running application, on only with CORVALEN_TEST_HOOKS=1: lines on the
// single-instance socket set the dictation state or push input levels.
//   state idle | recording | transcribing | postProcessing | pasted | noSpeech
//   state loadingModel [fraction] | state error <message>
//   state           -> the dictation state's kind ("recording", …)
//   level <0...1>   (into the take recorder's level ring)
//   record start | record stop   (the take recorder alone, on the chosen input)
//   wave            -> the loudest recent level the HUD's waveform reads
//   hud             -> "<visible 0|1> <x> <y> <width> <height> <window id>"
//   window          -> "<visible 0|1>" of the main window (0 before it is made)
//   agent           -> the agent panel as "hud" gives the HUD, then per button, well ("well",
//                      plus its scroll position) and selectable text ("text") of the card shown:
//                      a tab, its name, a tab, "<x> <y> <width> <height>" in global coordinates
//   tooltip         -> the tooltip shown, or "none"
//   conflict <shortcut, as "Ctrl+q"> -> the shortcut conflict sentence, or "none"
//   connect         connects the coding agent's hooks to the helper this program finds
//   signature       -> the diagnostics report's "Signature: …" line
//   update-refusal  -> why this install cannot replace itself, or "none"
//   onboarding      -> "<page> <pages>", a tab and the take's text the last page shows (empty
//                      while it shows none); "none" while the main window shows no first-run flow
//   onboarding press <title> -> presses the first-run flow's button with this title
// With the hooks on, CORVALEN_TEST_TRAY_WAIT_MS shortens how long a login launch waits for a tray,
// CORVALEN_TEST_PORTAL_WAIT_MS how long the desktop portal may take to say what it offers.
namespace TestHooks {

bool enabled();
// How long a login launch waits for a tray host before it shows the main window: `normalMs`, or
// CORVALEN_TEST_TRAY_WAIT_MS when the hooks are on and it holds a positive number.
int trayHostWaitMs(int normalMs);
// How long the desktop portal may take to answer at a Wayland launch: `normalMs`, or
// CORVALEN_TEST_PORTAL_WAIT_MS likewise.
int portalWaitMs(int normalMs);
// Runs one command; returns the answer, or "error: ..." for a command it does not know.
QString run(const QString& line);

} // namespace TestHooks
