// Capabilities a process that is not root was handed: dropped before anything loads, with a note where they belong.
#pragma once

#include <string>

struct CapabilityDrop {
    // The capabilities held at start in libcap's words ("cap_net_bind_service=eip"); empty
    // when none was held, or the process is root.
    std::string held;
    // 0 when they are gone (or none was held); else why they could not be dropped.
    int error = 0;
};

// When this process is not root by its user ids and holds any capability (permitted,
// effective, inheritable, ambient: set on the executable with setcap, or handed down by
// whoever started it), drops them all. The environment decides which plugins and libraries
// the toolkit and the loader pull in, so a capability kept would be every user's. Looks
// first (capget) and changes nothing when none is held: the service unit's system-call
// filter refuses capset. Called first thing in main(), before anything else runs.
CapabilityDrop DropHeldCapabilities();

// What to say on standard error about a drop ("" when nothing was held): what was held, and
// where the right to port 843 belongs instead (helper is the bind helper's path).
std::string CapabilityDropNote(const CapabilityDrop& drop, const std::string& helper);
