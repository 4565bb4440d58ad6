// The console pane the activity trail writes to: a text box in the window, standard output headless.
#pragma once

#include <string>
#include <string_view>

namespace logging {

class ConsolePane {
public:
    virtual ~ConsolePane() = default;
    // Number of characters the pane holds now.
    virtual std::size_t Length() const = 0;
    // Replaces the whole text (used only to empty the pane).
    virtual void Clear() = 0;
    // Whether Append(text) would show any of it: a pane that throws text away says so, and
    // the trail does not build lines for it.
    virtual bool Shows(std::string_view /*text*/) const { return true; }
    // Adds text at the end; text holds complete lines ended by CR LF.
    virtual void Append(const std::string& text) = 0;
    // Caret to the end, repaint at once, and scroll so the last line is in view.
    virtual void ShowEnd() = 0;
    // Between Gather and Release, a pane may hold its lines and show them together on
    // Release, in order (a burst of events shown at once, before the program waits again).
    virtual void Gather() {}
    virtual void Release() {}
    // Shows what was gathered now, still gathering (before the process ends at once).
    virtual void Flush() {}
};

} // namespace logging
