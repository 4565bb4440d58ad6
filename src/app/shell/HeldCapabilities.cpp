// Dropping the capabilities a process without root was handed, through libcap.
#include "HeldCapabilities.h"

#include "BindHelperClient.h"

#include <sys/capability.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <unistd.h>

namespace {

// A libcap object freed with cap_free.
template <typename T>
struct CapFree {
    void operator()(T* object) const { cap_free(object); }
};

using CapHandle = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree<std::remove_pointer_t<cap_t>>>;

} // namespace

CapabilityDrop DropHeldCapabilities()
{
    CapabilityDrop drop;
    if (::getuid() == 0 && ::geteuid() == 0)
        return drop;
    const CapHandle current(cap_get_proc());
    const CapHandle none(cap_init());
    if (!current || !none) {
        drop.error = errno != 0 ? errno : ENOMEM;
        return drop;
    }
    // Ambient capabilities are a subset of the permitted and inheritable sets: empty sets
    // hold none, and nothing is changed.
    if (cap_compare(current.get(), none.get()) == 0)
        return drop;
    const std::unique_ptr<char, CapFree<char>> text(cap_to_text(current.get(), nullptr));
    drop.held = text ? text.get() : "some capabilities";
    // A kernel without ambient capabilities (EINVAL) has none to clear.
    if ((cap_reset_ambient() != 0 && errno != EINVAL) || cap_set_proc(none.get()) != 0)
        drop.error = errno;
    return drop;
}

std::string CapabilityDropNote(const CapabilityDrop& drop, const std::string& helper)
{
    if (drop.held.empty())
        return {};
    const std::string where = "port " + std::to_string(BindHelperClient::kPort) + " comes from the bind helper " +
                              helper + " (root and group " + BindHelperClient::kGroup +
                              " may run it) or from the socket unit gatewarden.socket";
    if (drop.error != 0)
        return "gatewarden: this process holds capabilities (" + drop.held + ") and could not drop them (" +
               std::strerror(drop.error) + "); it does not run with them: " + where + "\n";
    return "gatewarden: dropped the capabilities this process was given (" + drop.held +
           "): a program that loads Qt and its plugins keeps none unless it runs as root; " + where +
           " (take a capability set on this executable off with setcap -r)\n";
}
