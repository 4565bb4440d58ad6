// The message sink: where the program's notices and failures meant for the user go (a box, or a line on standard error).
#pragma once

#include <functional>
#include <string>

namespace logging {

enum class MessageIcon { None, Information, Critical };

// Made once by the shell; the desktop installs its dialog as the handler, and without one
// (headless, the daemon) a message is one line on standard error.
class MessageSink {
public:
    using Handler = std::function<void(const std::string& text, const std::string& title, MessageIcon icon)>;

    // An empty handler restores the line on standard error.
    void SetHandler(Handler handler) { handler_ = std::move(handler); }
    // title empty: the program's title. Headless, the text's own line breaks become "; ".
    void Show(const std::string& text, const std::string& title, MessageIcon icon) const;

private:
    Handler handler_;
};

} // namespace logging
