// The fronts as the settings name them: applying a reload, the shared policy document, the descriptor budget, the sweep.
#include "FrontService.h"

#include "GatewardenError.h"
#include "SocketAddress.h"

#include <algorithm>
#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {


// Descriptors kept back for the program itself, as the policy service keeps them.
constexpr std::int64_t kReservedDescriptors = 32;
// Listening sockets one front may have (IPv6 and IPv4 apart, when passed so).
constexpr std::int64_t kListenersPerFront = 2;

// The game server's addresses: a numeric one as it is, a name looked up now (every address it
// has, in the resolver's order), so that no client waits for a lookup.
FrontRoute RouteOf(const FrontSetting& setting)
{
    // Resolves the game server's addresses once, when the settings are applied, and never per
    // client. A numeric host becomes the only address, with no lookup. A name is looked up here,
    // blocking, and a failure goes into route.unresolved rather than throwing. Either way
    // route.text is set, so the caller can always name the game server in a report.
    FrontRoute route;
    route.text = FrontLines::BackendText(setting);
    SocketAddress numeric;
    if (SocketAddress::FromText(setting.backendHost, setting.backendPort, numeric)) {
        route.addresses.push_back(numeric);
        return route;
    }
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // With no service given, the port comes from setting.backendPort when each result is turned
    // back into text below.
    const int result = ::getaddrinfo(setting.backendHost.c_str(), nullptr, &hints, &found);
    if (result != 0) {
        route.unresolved = std::string("the name could not be looked up (") + ::gai_strerror(result) + ")";
        return route;
    }
    // Each result is written as numeric text and parsed again with the port. An entry that fails
    // either step is skipped. An address whose text is already in the list is added only once, so
    // the list keeps the resolver's order without repeats.
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        SocketAddress address;
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0 ||
            !SocketAddress::FromText(text, setting.backendPort, address))
            continue;
        const bool known = std::any_of(route.addresses.begin(), route.addresses.end(),
                                       [&](const SocketAddress& other) { return other.Text() == address.Text(); });
        if (!known)
            route.addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    // The lookup can succeed and still leave nothing usable; that counts as unresolved too.
    if (route.addresses.empty())
        route.unresolved = "the name has no IPv4 or IPv6 address";
    return route;
}

} // namespace

// trap_ is declared before document_, so it already exists when the policy document's error
// callback reports through it.
FrontService::FrontService(EventLoop& loop, logging::ErrorReporter& errors, logging::ActivityTrail& trail)
    : trap_(errors, "frmMain", logging::ErrorLog::Main), trail_(trail), loop_(loop),
      document_(nullptr, nullptr,
                [this](const std::string& description) { trap_.Report("FrontPolicy", description); })
{
}

FrontService::~FrontService()
{
    // The sweep timer is cancelled first, so no Sweep can run while the fronts are being torn
    // down. The originals of the passed sockets are closed last; fronts only ever owned duplicates
    // of them.
    loop_.CancelTimer(sweepTimer_);
    fronts_.clear();
    retired_.clear();
    buried_.clear();
    for (const auto& [port, descriptors] : passed_)
        for (const int fd : descriptors)
            ::close(fd);
}

void FrontService::QueueJob(std::function<void()> job)
{
    // The job holds only a weak_ptr to alive_. Once the service is destroyed, the shared_ptr goes
    // with it and a job still queued does nothing.
    loop_.QueueInLoop([alive = std::weak_ptr<bool>(alive_), job = std::move(job)] {
        if (!alive.expired())
            job();
    });
}

void FrontService::AdoptPassed(const std::vector<int>& descriptors, const std::vector<std::int32_t>& ports)
{
    // Descriptors and ports are paired by index, and any extra entries in the longer vector are
    // ignored. Several sockets for one port build up under that port.
    for (std::size_t i = 0; i < descriptors.size() && i < ports.size(); ++i) {
        // Accepting must never block on a client that went away before it was taken.
        ::fcntl(descriptors[i], F_SETFL, ::fcntl(descriptors[i], F_GETFL) | O_NONBLOCK);
        ::fcntl(descriptors[i], F_SETFD, FD_CLOEXEC);
        passed_[ports[i]].push_back(descriptors[i]);
    }
}

std::vector<int> FrontService::PassedFor(std::int32_t port) const
{
    std::vector<int> copies;
    const auto found = passed_.find(port);
    if (found == passed_.end())
        return copies;
    for (const int fd : found->second) {
        // Each copy is a new close-on-exec descriptor that the front will own. A descriptor that
        // cannot be duplicated is left out without a report.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0)
            copies.push_back(copy);
    }
    return copies;
}

FrontTally& FrontService::TallyOf(std::int32_t port)
{
    // operator[] creates a zeroed tally the first time a port is seen. The port is written on
    // every call, so the new entry carries it.
    FrontTally& tally = tallies_[port];
    tally.port = port;
    return tally;
}

void FrontService::Apply(const settings::ServerSettings& settings, const std::vector<std::int32_t>& policyPorts,
                         std::int32_t policyDescriptors)
{
    // The whole apply runs inside the trap, so a GatewardenError is reported rather than escaping
    // to the caller.
    trap_.Run("ApplyFronts", [&] {
        const FrontSettings& given = settings.fronts;
        rules_.wait = std::chrono::milliseconds(given.waitMs);
        rules_.idleSeconds = given.idleSeconds;
        rules_.mostConnections = given.mostConnections;
        rules_.maxPerAddress = settings.maxPerAddress;
        rules_.answeredTimeoutSeconds = settings.timeoutSeconds;
        policyPath_ = settings::PolicyFilePath();
        policySetting_ = settings.policy;
        linger_.SetStallLimit(std::chrono::seconds(settings.timeoutSeconds < 1 ? 1 : settings.timeoutSeconds));
        for (const FrontFault& fault : given.faults)
            trap_.Report("ApplyFronts", "Gatewarden.ini line " + std::to_string(fault.line) + ": " + fault.text);

        std::map<std::int32_t, const FrontSetting*> wanted;
        for (std::size_t i = 0; i < given.fronts.size(); ++i) {
            const std::string clash = FrontLines::Clash(given.fronts, i, policyPorts);
            // Only fronts with no clash reach wanted, keyed by port. A front that clashes is
            // reported with its settings line and is not served.
            if (clash.empty())
                wanted[given.fronts[i].port] = &given.fronts[i];
            else
                trap_.Report("ApplyFronts", "Gatewarden.ini line " + std::to_string(given.fronts[i].line) + ": front \"" +
                              FrontLines::Text(given.fronts[i]) + "\" is not served: " + clash);
        }
        // Fronts whose port is no longer wanted are taken out first. Ownership is moved out before
        // erase, and erase returns the next position. The client count is read before Retire,
        // which may drop the front at once.
        for (auto at = fronts_.begin(); at != fronts_.end();) {
            if (wanted.count(at->first) != 0) {
                ++at;
                continue;
            }
            std::unique_ptr<Front> gone = std::move(at->second);
            at = fronts_.erase(at);
            const std::int64_t left = gone->Clients();
            WriteActivity(" : Front " + std::to_string(gone->Port()) + " Removed - " + std::to_string(left) +
                          (left == 1 ? " Client Left" : " Clients Left"));
            Retire(std::move(gone));
        }
        for (const auto& [port, setting] : wanted) {
            FrontRoute route = RouteOf(*setting);
            if (!route.unresolved.empty())
                trap_.Report("ApplyFronts", "front " + std::to_string(port) + ": game server " + route.text + ": " + route.unresolved);
            const auto found = fronts_.find(port);
            if (found == fronts_.end()) {
                auto made = std::make_unique<Front>(*this, *setting, std::move(route), TallyOf(port));
                Front& front = *made;
                fronts_.emplace(port, std::move(made));
                // Before StartServing, new fronts are only created; StartServing opens them later.
                if (serving_)
                    Open(front);
                continue;
            }
            Front& front = *found->second;
            // moved and rerouted are both measured against the front's state before SetRoute
            // replaces it.
            const bool moved = front.Setting().listenAddress != setting->listenAddress;
            const bool rerouted = route.text != front.Route().text;
            front.SetRoute(*setting, std::move(route));
            if (rerouted)
                WriteActivity(" : Front " + std::to_string(port) + " Game Server Now " + front.Route().text);
            // Unchanged, it keeps its sockets; one that could not be opened is tried again.
            if (serving_ && (moved || !front.Listening()))
                Open(front);
        }
        // The budget is sized after the set of fronts is final, because its fixed part grows with
        // fronts_.size().
        SizeDescriptorBudget(policyDescriptors);
    });
}

void FrontService::Open(Front& front)
{
    front.Open(PassedFor(front.Port()));
    // A front that failed to open writes no activity line. It is tried again at the next Apply or
    // StartServing.
    if (front.Listening())
        WriteActivity(" : Front " + std::to_string(front.Port()) + " Listening - Game Server " + front.Route().text);
}

void FrontService::Retire(std::unique_ptr<Front> front)
{
    // The front stops listening before it is kept, so a retired front only serves the clients it
    // already has. A front with none is dropped straight away.
    front->StopListening();
    retired_.push_back(std::move(front));
    DropEmptyRetired();
}

void FrontService::OnFrontEmpty(Front&)
{
    // Not from inside the front's own handler: it is dropped once that has returned.
    QueueJob([this] { DropEmptyRetired(); });
}

void FrontService::DropEmptyRetired()
{
    std::erase_if(retired_, [](const std::unique_ptr<Front>& front) { return front->Clients() == 0; });
    // A port's tally lives as long as a current front or any retired front has that port. Once the
    // last retired front on a removed port is dropped, its counters go too.
    std::erase_if(tallies_, [this](const auto& entry) {
        const std::int32_t port = entry.first;
        return fronts_.count(port) == 0 &&
               std::none_of(retired_.begin(), retired_.end(), [port](const auto& front) { return front->Port() == port; });
    });
}

void FrontService::StartServing()
{
    serving_ = true;
    for (const auto& [port, front] : fronts_)
        if (!front->Listening())
            Open(*front);
}

void FrontService::SetTimerEnabled(bool enabled)
{
    // sweepTimer_ is 0 exactly when no timer runs, so asking for the current state does nothing.
    if (enabled == (sweepTimer_ != 0))
        return;
    if (enabled) {
        sweepTimer_ = loop_.AddTimer(std::chrono::seconds(1), std::chrono::seconds(1), [this] { Sweep(); });
    } else {
        loop_.CancelTimer(sweepTimer_);
        sweepTimer_ = 0;
    }
}

void FrontService::Stop()
{
    // serving_ is cleared so that a later Apply creates fronts without opening them. fronts_ is
    // kept, so StartServing can open the same fronts again.
    serving_ = false;
    SetTimerEnabled(false);
    for (const auto& [port, front] : fronts_) {
        front->StopListening();
        front->EndAll();
    }
    for (const auto& front : retired_)
        front->EndAll();
}

void FrontService::Sweep()
{
    trap_.Run("FrontSweep", [this] {
        // Lingering connections are expired first, then each front, current and retired, sweeps
        // its own clients.
        linger_.Expire();
        for (const auto& [port, front] : fronts_)
            front->Sweep();
        for (const auto& front : retired_)
            front->Sweep();
    });
}

FrontSnapshot FrontService::Counters() const
{
    FrontSnapshot snapshot;
    for (const auto& [port, tally] : tallies_) {
        // Byte counts start from the stored tally, with the live counts of clients still connected
        // added on top. connected and listening are always worked out afresh, and tallies_ being a
        // map gives port order.
        FrontTally now = tally;
        now.connected = 0;
        now.listening = false;
        const auto add = [&now](const Front& front) {
            now.connected += front.Clients();
            now.toServer += front.LiveToServer();
            now.toClient += front.LiveToClient();
        };
        if (const auto found = fronts_.find(port); found != fronts_.end()) {
            add(*found->second);
            now.listening = found->second->Listening();
        }
        for (const auto& front : retired_)
            if (front->Port() == port)
                add(*front);
        snapshot.push_back(now);
    }
    return snapshot;
}

std::int64_t FrontService::Clients() const
{
    std::int64_t total = 0;
    for (const auto& [port, front] : fronts_)
        total += front->Clients();
    for (const auto& front : retired_)
        total += front->Clients();
    return total;
}

std::shared_ptr<const std::string> FrontService::PolicyReply() { return document_.Reply(policyPath_, policySetting_); }

void FrontService::WriteActivity(std::string_view message) { trail_.Record(message); }

void FrontService::SizeDescriptorBudget(std::int32_t policyDescriptors)
{
    // What the program keeps for itself, the policy port's slots and both linger queues, and
    // the fronts' listening sockets; every client of every front may then hold its share.
    const std::int64_t fixed = kReservedDescriptors + std::max(policyDescriptors, 0) +
                               2 * static_cast<std::int64_t>(LingerQueue::kMostLingering) +
                               kListenersPerFront * static_cast<std::int64_t>(fronts_.size());
    // For example, with 2 fronts and mostConnections 100, wanted is fixed + 2 × 100 × 6, which is
    // fixed + 1200.
    const std::int64_t wanted =
        fixed + static_cast<std::int64_t>(fronts_.size()) * rules_.mostConnections * kDescriptorsPerClient;
    rlimit limit {};
    // When the limit cannot be read, the budget is 0 and every ReserveDescriptors refuses.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        descriptorBudget_ = 0;
        return;
    }
    // The soft limit is raised toward wanted but no higher than the hard limit. For example, with
    // wanted 5000, a current limit of 1024 and a maximum of 4096, it is raised to 4096. If
    // setrlimit fails, the unchanged limit is read back.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(wanted)) {
        const rlim_t raised = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > static_cast<rlim_t>(wanted)
                                  ? static_cast<rlim_t>(wanted)
                                  : limit.rlim_max;
        if (raised > limit.rlim_cur) {
            limit.rlim_cur = raised;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::getrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    // With an unlimited soft limit, exactly the fronts' share is budgeted. The budget never goes
    // below zero.
    const std::int64_t usable =
        limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::int64_t>(limit.rlim_cur);
    descriptorBudget_ = std::max<std::int64_t>(usable - fixed, 0);
}

bool FrontService::ReserveDescriptors()
{
    // Each client reserves 6 descriptors. With a budget of 12, two reservations succeed (6, then
    // 12) and the third is refused because 12 + 6 > 12.
    if (descriptorsHeld_ + kDescriptorsPerClient > descriptorBudget_)
        return false;
    descriptorsHeld_ += kDescriptorsPerClient;
    return true;
}

// The count is clamped at zero, so a release with nothing held cannot make it negative.
void FrontService::ReleaseDescriptors() { descriptorsHeld_ = std::max<std::int64_t>(descriptorsHeld_ - kDescriptorsPerClient, 0); }

void FrontService::Bury(std::unique_ptr<FrontSession> session)
{
    // A session ended from inside one of its own handlers is kept alive until a queued job runs.
    // Many burials share one job through burialQueued_.
    buried_.push_back(std::move(session));
    if (burialQueued_)
        return;
    burialQueued_ = true;
    QueueJob([this] {
        // The flag is cleared before the sessions are destroyed, so a burial that happens during
        // the clear queues a fresh job.
        burialQueued_ = false;
        buried_.clear();
    });
}
