// The report --check and --probe write: one finding per line, counted, and the closing verdict.
#pragma once

#include <ostream>
#include <string>

// Findings as "where: error|warning|note: text"; plain lines as they are.
class CheckReport {
public:
    explicit CheckReport(std::ostream& out) : out_(out) {}

    void Error(const std::string& where, const std::string& text)
    {
        Line(where, "error", text);
        ++errors_;
    }
    void Warning(const std::string& where, const std::string& text)
    {
        Line(where, "warning", text);
        ++warnings_;
    }
    void Note(const std::string& where, const std::string& text) { Line(where, "note", text); }
    void Plain(const std::string& text) { out_ << text << '\n'; }

    // The closing line, "sound: 0 error(s), 1 warning(s)" or "NOT sound: ..."; true when no
    // error was found.
    bool Verdict()
    {
        const bool sound = errors_ == 0;
        Plain(std::string(sound ? "sound" : "NOT sound") + ": " + std::to_string(errors_) + " error(s), " +
              std::to_string(warnings_) + " warning(s)");
        return sound;
    }

    // text in double quotes, a NUL as \0 and other control bytes as \xhh.
    static std::string Quoted(const std::string& text)
    {
        std::string shown = "\"";
        for (const unsigned char c : text) {
            if (c == '\0')
                shown += "\\0";
            else if (c < 32 || c == 127)
                shown += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
            else
                shown += static_cast<char>(c);
        }
        return shown + "\"";
    }

private:
    void Line(const std::string& where, const char* severity, const std::string& text)
    {
        out_ << where << ": " << severity << ": " << text << '\n';
    }

    std::ostream& out_;
    int errors_ = 0;
    int warnings_ = 0;
};
