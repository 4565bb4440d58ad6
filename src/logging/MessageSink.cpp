// Messages for the user: the installed dialog, else one line on standard error.
#include "MessageSink.h"

#include "Product.h"
#include "TextEdits.h"

#include <cstdio>

namespace logging {

void MessageSink::Show(const std::string& text, const std::string& title, MessageIcon icon) const
{
    const std::string caption = title.empty() ? std::string(common::kProgramTitle) : title;
    if (handler_) {
        handler_(text, caption, icon);
        return;
    }
    // Headless, a message box is one line: its own line breaks become "; ".
    const std::string flat = common::ReplaceText(common::NormalizeLineBreaks(text), "\r\n", "; ");
    const std::string line = caption + ": " + flat + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace logging
