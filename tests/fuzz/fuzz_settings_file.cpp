// Fuzzes the settings file: a read finds the first matching line, a rewrite of one key keeps every other
// line with a non-blank value byte for byte and in order (only the file's outer spaces are trimmed), and two
// keys saved in one rewrite end as the two written one after the other.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SettingsFile.h"

namespace {

std::string g_path;

std::string Trim(const std::string& s)
{
    std::size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool Blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find("\r\n", start);
        if (at == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, at - start));
        start = at + 2;
    }
}

void KeyAndValue(const std::string& line, std::string& key, std::string& value)
{
    std::size_t eq = line.find('=');
    key = eq == std::string::npos ? line : line.substr(0, eq);
    value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Dump(const char* label, const std::string& bytes)
{
    std::fprintf(stderr, "%s (%zu bytes):", label, bytes.size());
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        std::fprintf(stderr, c >= 32 && c < 127 && c != '\\' ? "%c" : "\\x%02x", c);
    }
    std::fprintf(stderr, "\n");
}

[[noreturn]] void Fail(const char* what, const std::string& file, const std::string& key, const std::string& value,
                       const std::string& got, const std::string& expected)
{
    std::fprintf(stderr, "settings file: %s\n", what);
    Dump("file", file);
    Dump("key", key);
    Dump("value", value);
    Dump("got", got);
    Dump("expected", expected);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    g_path = std::string(base) + "/gw-fuzz-settings-" + std::to_string(getpid()) + ".ini";
    return 0;
}

// Input: key length, key, value length, value, then the file's bytes. The key is kept to letters, digits,
// "_" and spaces (upper-casing beyond ASCII is the code page's business); the value holds no CR or LF.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const char kKeyChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ ";
    std::size_t at = 0;
    auto take = [&](std::size_t n) {
        std::string s(reinterpret_cast<const char*>(data) + at, std::min(n, size - at));
        at += s.size();
        return s;
    };
    if (size < 2)
        return 0;
    std::string key;
    for (char c : take(data[at++] % 12))
        key += kKeyChars[static_cast<unsigned char>(c) % (sizeof kKeyChars - 1)];
    if (at >= size || Trim(key).empty())
        return 0;
    std::string value;
    for (char c : take(data[at++] % 40))
        if (c != '\r' && c != '\n')
            value += c;
    const std::string file = take(size);

    {
        std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    const std::vector<std::string> lines = SplitLines(file);
    const std::string wanted = Upper(Trim(key));

    // Read: the value part of the first line whose key matches, untouched.
    std::string expectedRead;
    for (const std::string& line : lines) {
        std::string k, v;
        KeyAndValue(line, k, v);
        if (Upper(Trim(k)) == wanted) {
            expectedRead = v;
            break;
        }
    }
    std::string read = settings::ReadConfigValue(key, g_path);
    if (read != expectedRead)
        Fail("read", file, key, value, read, expectedRead);

    // Rewrite: every matching line becomes key=value in place (or goes when the value is blank), every
    // other line stays only when its value part is not blank, a new key goes last.
    std::vector<std::string> kept;
    bool replaced = false;
    for (const std::string& line : lines) {
        std::string k, v;
        KeyAndValue(Trim(line), k, v);
        if (Upper(Trim(k)) == wanted) {
            if (!Blank(value)) {
                kept.push_back(Trim(key) + "=" + value);
                replaced = true;
            }
        } else if (!Blank(v)) {
            kept.push_back(line);
        }
    }
    if (!Blank(value) && !replaced)
        kept.push_back(Trim(key) + "=" + value);
    std::string expected;
    for (std::size_t i = 0; i < kept.size(); ++i)
        expected += (i ? "\r\n" : "") + kept[i];
    // The whole text loses its outer spaces (and CR LF pairs, which no kept line can begin or end with).
    expected = Trim(expected) + "\r\n";

    if (!settings::WriteConfigValue(key, value, g_path).empty())
        Fail("rewrite reported failure", file, key, value, "", expected);
    std::string got = Slurp(g_path);
    if (got != expected)
        Fail("rewrite", file, key, value, got, expected);
    if (access((g_path + ".TMP").c_str(), F_OK) == 0)
        Fail("temporary file left behind", file, key, value, "", "");

    // Two keys saved in one rewrite end as the two written one after the other. The second
    // may name the first again (its value then wins) or a key of the file.
    const std::string key2 = value.size() % 2 == 0 ? key + "_2" : " " + Upper(key);
    const std::string value2(value.rbegin(), value.rend());
    if (!settings::WriteConfigValue(key2, value2, g_path).empty())
        Fail("second rewrite reported failure", file, key2, value2, "", "");
    const std::string oneByOne = Slurp(g_path);
    {
        std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    const std::string failure = settings::WriteConfigValues({{key, value}, {key2, value2}}, g_path);
    if (!failure.empty())
        Fail("rewrite of two keys reported failure", file, key2, value2, failure, "");
    got = Slurp(g_path);
    if (got != oneByOne)
        Fail("rewrite of two keys", file, key2, value2, got, oneByOne);
    unlink(g_path.c_str());
    return 0;
}
