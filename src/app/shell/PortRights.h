// The right to bind ports below 1024 held without being root: used for port 843 only, given up once listening.
#pragma once

#include <cstdint>

namespace PortRights {

// A start whose capabilities came with the executable's file (not from the parent) runs with an
// environment someone else chose: the plugin and library search paths it names are removed
// before any library reads them. Called in main() before the Qt application exists.
void ForgetSearchPathsWhenPrivileged();

// True for such a start: its command line is kept from Qt as well (-platformpluginpath).
bool PrivilegedByTheExecutable();

// Before the first listening socket opens: a capability the executable's file gave binds port
// 843 and no other port below 1024, so for any other port it is given up first.
void BeforeFirstOpen(std::int32_t port);

// Once the listening socket is open: every capability a non-root process holds is given up.
void AfterFirstOpen();

// After a reload, when the right was given up: whether the listening socket must be opened
// again. Keeping the same port keeps the open socket (it could not be bound again).
bool ReopenNeeded(std::int32_t oldPort, std::int32_t newPort, bool listening);

// After a reload opened newPort: says in the error log why a port below 1024 could not be
// bound once the right was given up.
void ReportReopen(std::int32_t newPort, bool listening);

// True when this process, not being root, holds the capability to bind low ports.
bool HoldsBindRight();

} // namespace PortRights
