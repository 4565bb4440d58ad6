// The client side of --status: one request on the running instance's local socket, no event loop and no lock taken.
#include "StatusQuery.h"

#include "AppPaths.h"
#include "LocalChannel.h"
#include "SingleInstance.h"

#include <string>

namespace {

// The status report, with whether an instance was reached at all; an instance that closed
// without a word did not answer.
LocalChannel::Reply Ask(const std::string& folder, std::chrono::milliseconds deadline)
{
    LocalChannel::Reply reply = LocalChannel::Ask(folder + "/" + SingleInstance::kSocketName, "status\n", deadline);
    if (reply.outcome == LocalChannel::Outcome::Answered && reply.text.empty())
        reply.outcome = LocalChannel::Outcome::NoAnswer;
    return reply;
}

} // namespace

int RunStatusQuery(std::ostream& out, std::ostream& err, const std::string& serviceRuntimeFolder,
                   std::chrono::milliseconds deadline)
{
    using LocalChannel::Outcome;
    const std::string folder = SingleInstance::RuntimeFolder();
    const LocalChannel::Reply own = folder.empty() ? LocalChannel::Reply {} : Ask(folder, deadline);
    // No answer of this user's own instance: the service's, when this user may reach it.
    const bool askService = own.outcome != Outcome::Answered && !serviceRuntimeFolder.empty() && serviceRuntimeFolder != folder;
    const LocalChannel::Reply service = askService ? Ask(serviceRuntimeFolder, deadline) : LocalChannel::Reply {};
    for (const LocalChannel::Reply* reply : {&own, &service}) {
        if (reply->outcome == Outcome::Answered) {
            out << reply->text << std::flush;
            return 0;
        }
    }
    const bool reached = own.outcome == Outcome::NoAnswer || service.outcome == Outcome::NoAnswer;
    err << AppPaths::ExecutableName()
        << (reached ? ": the running instance did not answer\n" : ": no running instance answered\n");
    return 1;
}
