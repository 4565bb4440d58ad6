// gatewarden --probe: asks a running server for its policy and checks the reply, touching no file.
#pragma once

#include "SettingsKeys.h"

#include <cstdint>
#include <ostream>
#include <string>

struct ProbeTarget {
    std::string host = "127.0.0.1";
    // Where a server with the default settings listens.
    std::int32_t port = settings::KeyOf(&settings::ServerSettings::listenPort).byDefault;
};

// Reads "[HOST][:PORT]": a name, a dotted IPv4 address or an IPv6 one (bare, or in brackets
// when a port follows: "[::1]:843"); an empty part keeps its default (127.0.0.1, 843).
// False with the reason when the text is neither.
bool ParseProbeTarget(const std::string& text, ProbeTarget& target, std::string& reason);

// Reads a positive number of seconds, a decimal fraction allowed ("0.5"), whatever the
// locale; false when the text is not one.
bool ParseSeconds(const std::string& text, double& seconds);

// Connects, sends the policy request and waits for one reply ended by NUL, all within
// timeoutSeconds. The document goes to out; what went wrong, and the findings of the same
// check --check makes, go to err. Answers 0 for a sound policy, 1 for a reply that is
// missing, late, cut short or unsound. Takes no lock and opens no file.
int RunProbe(const ProbeTarget& target, double timeoutSeconds, std::ostream& out, std::ostream& err);
