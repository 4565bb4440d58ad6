// The key=value settings file: read a key, rewrite keys through a checked temporary file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace settings {

// The most a settings file may hold: far beyond any real policy, and small enough that reading
// it never takes a noticeable time or memory. A larger file is not read at all.
constexpr std::int64_t kSettingsSizeLimit = 16 * 1024 * 1024;

// Calls visit(number, line) for each line of text, split at CR LF and numbered from 1 (an empty
// text is one empty line; a lone CR or LF stays inside its line), until visit answers false.
// Lines are looked at in place, never copied.
template <typename Visit>
void ForEachLineOf(std::string_view text, Visit&& visit)
{
    for (std::size_t number = 1, from = 0;; ++number) {
        const std::size_t end = text.find("\r\n", from);
        if (!visit(number, text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from))
            || end == std::string_view::npos)
            return;
        from = end + 2;
    }
}

// A settings file's text as read, once: its lines are looked at where they lie, so a file of
// many short lines costs its own size in memory, where a list of lines would cost a string
// (several times the line) for each.
class SettingsText {
public:
    // No file: no lines.
    SettingsText() = default;
    // The bytes of a file that exists (an empty one is one empty line).
    explicit SettingsText(std::string bytes) : bytes_(std::move(bytes)), exists_(true) {}

    bool Exists() const { return exists_; }
    // visit(number, line) for each line, as ForEachLineOf, until visit answers false.
    template <typename Visit>
    void ForEachLine(Visit&& visit) const
    {
        if (exists_)
            ForEachLineOf(bytes_, std::forward<Visit>(visit));
    }

private:
    std::string bytes_;
    bool exists_ = false;
};

// Reads the settings file once into text. Answers, for a file over the limit, the sentence that
// says so (naming the file and the limit), and text then holds no lines; else empty. A missing
// file gives no lines (text.Exists() is false); a file that exists but cannot be read is one
// empty line.
std::string ReadSettingsText(std::string path, SettingsText& text);
// The sentence for a settings file of size bytes, over the limit.
std::string SettingsSizeFault(const std::string& path, std::int64_t size);
// Whether a line's key part (the text before its "="), spaces around it aside and ASCII
// letters in either case, names upperKey (already trimmed and upper-cased). Copies nothing.
bool KeyMatches(std::string_view keyPart, const std::string& upperKey);

// Where a key's value starts: the 1-based line and the 1-based column just after its "=" (one
// past the line's end when the line has none); line 0 when no line names the key.
struct ValuePlace {
    std::size_t line = 0;
    std::size_t column = 0;
};
// A key's value as the first line that names it holds it (empty without "="), and where.
struct ConfigEntry {
    std::string value;
    ValuePlace place;
};
ConfigEntry FindConfigEntry(std::string key, const SettingsText& text);
// The value alone.
std::string FindConfigValue(std::string key, const SettingsText& text);
// Every line carrying key, in file order: its 1-based line number and its value part (the
// same matching as FindConfigValue), for a key that may be given more than once.
struct ConfigValue {
    std::size_t line = 0;
    std::string value;
};
std::vector<ConfigValue> FindConfigValues(std::string key, const SettingsText& text);
// The value of key in the file at path: one read for one key.
std::string ReadConfigValue(std::string key, std::string path);
// One key and the value to store for it; a blank value removes the key.
using ConfigChange = std::pair<std::string, std::string>;
// A key given once per value: the first line of key is replaced by one line per value (blank
// ones left out) and its later lines are removed; without a line of key they go last. No
// values removes the key.
struct ConfigListChange {
    std::string key;
    std::vector<std::string> values;
};
// Stores every change in one rewrite of the file, through a checked temporary file: the file
// ends as the changes written one by one would leave it (the lists after the single keys),
// but no reader ever sees a part of them. Answers empty on success, else why it failed (the
// system's text for the failing step, such as "Is a directory"); the file is then as it was.
std::string WriteConfigValues(const std::vector<ConfigChange>& changes, std::string path,
                              const std::vector<ConfigListChange>& lists = {});
// WriteConfigValues of one key, answering the same way; a blank key changes nothing and
// answers "Invalid argument".
std::string WriteConfigValue(std::string key, const std::string& value, std::string path);

// Tests only: called with the temporary file's name each time a rewrite has removed whatever
// stood at that name and is about to create the file afresh. Empty to remove.
void SetStaleTemporarySeam(std::function<void(const std::string& name)> seam);

} // namespace settings
