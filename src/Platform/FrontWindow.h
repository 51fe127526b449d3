#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// An application as seen through one of its top-level windows.
struct RunningApplication {
    std::int64_t pid = 0; // 0 when the window does not say
    QString name;         // WM_CLASS class, else the process name; may be empty
    std::uint32_t window = 0;
};

// The application in front and bringing one forward. Main thread only.
class FrontWindow {
public:
    virtual ~FrontWindow() = default;

    virtual std::optional<RunningApplication> frontmost() = 0;
    // Asks the window manager to bring the application's window forward; it may refuse.
    virtual void activate(const RunningApplication& application) = 0;
    // True once the application's window is gone.
    virtual bool isTerminated(const RunningApplication& application) = 0;
};
