// The policy lint: what a Flash-era client would choke on or ignore in a policy document, read with expat.
#include "PolicyLint.h"

#include "PortNumber.h"
#include "TextEdits.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// These are the five meta-policy values that site-control may carry; the match is exact and
// case-sensitive.
const std::array<const char*, 5> kMetaPolicies{"none", "master-only", "by-content-type", "by-ftp-filename", "all"};

// Walks a policy document with expat and reports what a client would choke on or ignore.
// Namespaces are processed: an element name arrives as "uri local prefix" (separated by
// kNameSeparator) when it has a namespace, as the bare local name when it has none.
class PolicyLint {
public:
    // The lint holds the report and the locator by reference, so both must outlive it. Copying is
    // deleted because expat keeps a pointer to this object as its user data.
    PolicyLint(CheckReport& report, const PolicyLocator& where) : report_(report), where_(where) {}
    PolicyLint(const PolicyLint&) = delete;
    PolicyLint& operator=(const PolicyLint&) = delete;

    void Parse(const std::string& document)
    {
        // The unique_ptr frees the parser on every return. parser_ is only a borrowed copy for the
        // handlers and is valid during Parse alone.
        const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
            XML_ParserCreateNS(nullptr, kNameSeparator), &XML_ParserFree);
        if (!parser) {
            report_.Error(where_(0), "the XML reader could not start (out of memory)");
            return;
        }
        parser_ = parser.get();
        // With triplets on, expat appends the prefix after the local name, so a prefixed element
        // can be reported as it was written.
        XML_SetReturnNSTriplet(parser_, 1);
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &PolicyLint::OnStart, &PolicyLint::OnEnd);
        // In pieces: expat takes an int length.
        constexpr std::size_t kPiece = 1 << 20;
        std::size_t at = 0;
        // The do-while always makes at least one call, and only the last call is flagged final, so
        // expat reports a document that never closes. For example, a 2.5 MiB document goes as 1
        // MiB, 1 MiB and 0.5 MiB, and only the third piece is marked last.
        do {
            const std::size_t piece = std::min(kPiece, document.size() - at);
            const bool last = at + piece == document.size();
            if (XML_Parse(parser_, document.data() + at, static_cast<int>(piece), last ? 1 : 0) != XML_STATUS_OK) {
                // A negative index means expat has no position, so the error is placed at the end
                // of the document.
                const XML_Index failedAt = XML_GetCurrentByteIndex(parser_);
                report_.Error(where_(failedAt < 0 ? document.size() : static_cast<std::size_t>(failedAt)),
                              std::string("not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(parser_)));
                return;
            }
            at += piece;
        } while (at < document.size());
    }

private:
    static constexpr char kNameSeparator = '\x01';

    struct Name {
        std::string uri;
        std::string local;
        std::string prefix;
        std::string Qualified() const { return prefix.empty() ? local : prefix + ":" + local; }
    };
    // For example, "uri", separator, "policy", separator, "p" gives uri "uri", local "policy" and
    // prefix "p". A default-namespace element has no prefix part. A name without a namespace has
    // no separator and becomes the local name alone.
    static Name Split(const char* raw)
    {
        Name name;
        const std::string text(raw);
        const std::size_t first = text.find(kNameSeparator);
        if (first == std::string::npos) {
            name.local = text;
            return name;
        }
        name.uri = text.substr(0, first);
        const std::size_t second = text.find(kNameSeparator, first + 1);
        name.local = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (second != std::string::npos)
            name.prefix = text.substr(second + 1);
        return name;
    }
    // The value of an attribute without a namespace, or nullopt.
    static std::optional<std::string> Attribute(const XML_Char** attributes, const char* wanted)
    {
        // expat passes attributes as name/value pairs ended by a null name. With namespace
        // processing, a qualified attribute's name carries its URI, so only an unqualified
        // attribute can match wanted.
        for (std::size_t k = 0; attributes[k] != nullptr; k += 2)
            if (std::strcmp(attributes[k], wanted) == 0)
                return std::string(attributes[k + 1]);
        return std::nullopt;
    }

    static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** attributes)
    {
        static_cast<PolicyLint*>(self)->Start(Split(name), attributes);
    }
    // Each end tag undoes the increment of its start tag, so depth_ is the nesting level of the
    // element being started: 1 for the root and 2 for its children.
    static void XMLCALL OnEnd(void* self, const XML_Char*) { --static_cast<PolicyLint*>(self)->depth_; }

    void Start(const Name& name, const XML_Char** attributes)
    {
        ++depth_;
        // The byte where the start tag's "<" stands.
        const XML_Index tagStart = XML_GetCurrentByteIndex(parser_);
        const std::string here = where_(tagStart < 0 ? 0 : static_cast<std::size_t>(tagStart));
        // The namespace test comes first, so a namespaced root is reported as namespaced rather
        // than as the wrong root. Elements deeper than level 2 get only this test.
        if (!name.uri.empty() || !name.prefix.empty()) {
            report_.Error(here, "element <" + name.Qualified() + "> is namespace-qualified" +
                                    (name.uri.empty() ? std::string() : " (" + name.uri + ")") +
                                    ": policy elements carry no namespace, clients ignore it");
        } else if (depth_ == 1 && name.local != "cross-domain-policy") {
            report_.Error(here, "the root element is <" + name.local + ">, not <cross-domain-policy>");
        } else if (depth_ == 2 && name.local == "site-control") {
            if (const auto value = Attribute(attributes, "permitted-cross-domain-policies"))
                if (std::find_if(kMetaPolicies.begin(), kMetaPolicies.end(),
                                 [&](const char* known) { return *value == known; }) == kMetaPolicies.end())
                    report_.Error(here, "permitted-cross-domain-policies " + CheckReport::Quoted(*value) +
                                            " is none of none, master-only, by-content-type, "
                                            "by-ftp-filename, all");
        } else if (depth_ == 2 && name.local == "allow-access-from") {
            // A missing to-ports and a missing domain are separate warnings, and both can fire on
            // one element; a to-ports that is present but malformed is an error.
            if (const auto ports = Attribute(attributes, "to-ports")) {
                if (!IsValidToPorts(*ports))
                    report_.Error(here, "to-ports " + CheckReport::Quoted(*ports) +
                                            " is not \"*\", a port (1-65535), a range low-high, "
                                            "or a comma list of those");
            } else {
                report_.Warning(here, "<allow-access-from> has no to-ports: it opens no socket port");
            }
            if (!Attribute(attributes, "domain"))
                report_.Warning(here, "<allow-access-from> has no domain: it admits no one");
        }
    }

    CheckReport& report_;
    const PolicyLocator& where_;
    XML_Parser parser_ = nullptr;
    int depth_ = 0;
};

} // namespace

void CheckDocument(CheckReport& report, const std::string& document, const std::string& origin,
                   const PolicyLocator& where)
{
    if (document.empty()) {
        report.Error(origin, "the policy served is empty: clients get a NUL alone");
        return;
    }
    // This runs before parsing: a NUL ends the document for a client, so it is reported at its
    // offset and nothing is linted.
    const std::size_t nul = document.find('\0');
    if (nul != std::string::npos) {
        report.Error(where(nul), "the policy holds a NUL byte: clients stop reading it there");
        return;
    }

    PolicyLint lint(report, where);
    lint.Parse(document);
}

std::string FilePlace(const std::string& path, const std::string& text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    const auto end = text.begin() + static_cast<std::ptrdiff_t>(offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), end, '\n'));
    const std::size_t lineStart = offset == 0 ? 0 : text.rfind('\n', offset - 1);
    const std::size_t column = lineStart == std::string::npos || offset == 0 ? offset + 1 : offset - lineStart;
    return path + ":" + std::to_string(line) + ":" + std::to_string(column);
}

bool IsValidToPorts(const std::string& value)
{
    if (value == "*")
        return true;
    // Items are split at commas and trimmed of spaces, and a range splits at its first dash. For
    // example, "80, 1000-2000" passes, while "2000-1000" fails because it runs backwards.
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        const std::size_t length = comma == std::string::npos ? std::string::npos : comma - start;
        const std::string item = common::TrimSpaces(value.substr(start, length));
        const std::size_t dash = item.find('-');
        if (dash == std::string::npos) {
            if (!ParsePort(item))
                return false;
        } else {
            const std::string low = item.substr(0, dash);
            const std::string high = item.substr(dash + 1);
            const std::optional<std::uint16_t> from = ParsePort(low);
            const std::optional<std::uint16_t> to = ParsePort(high);
            if (!from || !to || *from > *to)
                return false;
        }
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

bool CheckPolicyDocument(std::ostream& out, const std::string& document, const std::string& origin)
{
    CheckReport report(out);
    CheckDocument(report, document, origin,
                  [&](std::size_t offset) { return FilePlace(origin, document, offset); });
    // Verdict is taken only after every finding has been reported; its result is the value
    // returned.
    const bool sound = report.Verdict();
    return sound;
}

