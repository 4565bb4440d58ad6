// The policy lint of --check and --probe: a policy document judged as a client would read it.
#pragma once

#include "CheckReport.h"

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

// Turns a byte offset of the served document into "where" text for the report.
using PolicyLocator = std::function<std::string(std::size_t byteOffset)>;

// Reports what a client would choke on or ignore in document: empty, a NUL inside, XML that is
// not well-formed, another root, namespaces, unknown meta-policies, to-ports that are no ports,
// allow-access-from without domain or to-ports. origin names the document as a whole; where
// places a byte of it.
void CheckDocument(CheckReport& report, const std::string& document, const std::string& origin,
                   const PolicyLocator& where);

// "path:line:column" of a byte offset in a file's text.
std::string FilePlace(const std::string& path, const std::string& text, std::size_t offset);

// The check of one policy document that --check makes of the served one: findings as
// "origin:line:column: error|warning: text", then the "sound"/"NOT sound" summary line.
// True when it found no error.
bool CheckPolicyDocument(std::ostream& out, const std::string& document, const std::string& origin);

// The to-ports forms a client understands: "*", a port, a range "low-high", or a comma
// list of ports and ranges; ports are 1..65535 and a range does not run backwards.
bool IsValidToPorts(const std::string& value);
