#pragma once

#include <QString>
#include <string>
#include <string_view>

// The application log. emit() is callable from any thread and returns at once: the message goes
// to the system log on the caller's thread, and a dated line is appended to "Logs/corvalen.log"
// by one writer thread, in the order of the calls. Messages about a take carry timings, sizes,
// the device and the outcome, never the dictated text.
namespace CVLog {

void emit(std::string_view message, bool isError = false);
void emit(const QString& message, bool isError = false);
void emit(const char* message, bool isError = false);
inline void emit(const std::string& message, bool isError = false) {
    emit(std::string_view(message), isError);
}

// The last `lines` pieces of "corvalen.log" (split at line feeds, looking at most at the last
// 65,536 bytes), the home folder shown as "~"; "(no log yet)" without a file. Any thread.
std::string tail(int lines);

// Blocks until every line queued so far is on disk. For quitting and tests.
void flush();

// "MM-dd HH:mm:ss.SSS ERROR message\n" or "... info  message\n", in local time.
std::string formatLine(std::string_view message, bool isError);

} // namespace CVLog
