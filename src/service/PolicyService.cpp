// Admission and refusal, the command protocol and the one-second sweep.
#include "PolicyService.h"

#include "ActivityStamp.h"
#include "CommandProtocol.h"
#include "GatewardenError.h"
#include "IdleSweep.h"
#include "Product.h"
#include "ServerSettings.h"
#include "TextEdits.h"

#include <charconv>
#include <climits>
#include <exception>
#include <iterator>
#include <string_view>
#include <sys/resource.h>
#include <utility>

namespace {

// The reason a failure carries, for the window's status line.
std::string FailureText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

} // namespace

PolicyService::PolicyService(EventLoop& loop, logging::ErrorReporter& errors, logging::ActivityTrail& trail,
                             const logging::MessageSink& messages)
    : trap_(errors, "frmMain", logging::ErrorLog::Main), trail_(trail), messages_(messages), loop_(loop),
      listener_(loop_, [this](std::size_t socket) { OnRequest(socket); }), document_(nullptr, nullptr, DocumentReporter())
{
    // A pass's console lines show together, before the loop waits again.
    loop_.SetPassHooks(
        [this] {
            freshPass_ = true;
            trail_.Gather();
        },
        [this] { trail_.Release(); });
}

PolicyService::~PolicyService()
{
    StopSweep();
    // The loop outlives the service: nothing of the service may stay in it.
    slots_.Reset(0);
    loop_.SetPassHooks(nullptr, nullptr);
}

void PolicyService::SetClock(Clock clock)
{
    clock_ = clock;
    linger_.SetClock(std::move(clock));
}

void PolicyService::SetPolicyOpener(PolicyDocument::Opener opener)
{
    document_ = PolicyDocument(std::move(opener), nullptr, DocumentReporter());
}

PolicyDocument::Reporter PolicyService::DocumentReporter()
{
    // Read for a request: the line names the handler that serves it.
    return [this](const std::string& description) { trap_.Report("sckAccept_DataArrival", description); };
}

void PolicyService::Apply(const settings::ServerSettings& settings)
{
    settings_ = settings;
    policyPath_ = settings::PolicyFilePath();
    linger_.SetStallLimit(std::chrono::seconds(settings_.timeoutSeconds < 1 ? 1 : settings_.timeoutSeconds));
}

void PolicyService::StartServing()
{
    state_ = State::Running;
    counters_.StartServing();
}

CounterSnapshot PolicyService::Counters() const
{
    CounterSnapshot snapshot = counters_.tally;
    snapshot.connected = addresses_.Live();
    snapshot.slotCount = slots_.Count();
    snapshot.upSeconds = counters_.UpSeconds();
    return snapshot;
}

void PolicyService::WriteSlotActivity(std::int32_t index, const char* what)
{
    const Slot& slot = slots_.At(index);
    const std::string_view peer = slot.connection ? std::string_view(slot.connection->Peer()) : std::string_view();
    char number[16];
    const auto digits = std::to_chars(std::begin(number), std::end(number), index);
    std::string& message = activityMessage_;
    message.clear();
    message.append(" : [").append(number, digits.ptr).append("] ").append(what).append(" (").append(peer).append(")");
    trail_.Record(message);
}

// --- slots and the listen port -----------------------------------------------------

std::int32_t PolicyService::SlotLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMaxSlots;
    const rlim_t usable =
        limit.rlim_cur > static_cast<rlim_t>(kReservedDescriptors) ? limit.rlim_cur - static_cast<rlim_t>(kReservedDescriptors) : 0;
    return usable >= static_cast<rlim_t>(kMaxSlots) ? kMaxSlots : static_cast<std::int32_t>(usable);
}

void PolicyService::CreateSlots(std::int32_t count)
{
    std::int32_t n = count < 0 ? 0 : count;
    const std::int32_t limit = SlotLimit();
    if (n > limit) {
        trap_.Report("CreateSlotArrays", "MaxConnections " + std::to_string(count) +
                                             " is more than this process can serve; using " + std::to_string(limit) +
                                             " slots");
        n = limit;
    }
    for (std::int32_t i = 1; i <= slots_.Count(); ++i)
        if (slots_.IsActive(i))
            CloseSlot(i);
    slots_.Reset(n);
    addresses_.Reset(static_cast<std::size_t>(n) + 1);
    slotsAsked_ = count;
}

void PolicyService::WhenIdle(std::function<void()> job)
{
    idleJob_ = std::move(job);
    if (!IsActive())
        QueueIdleJob();
}

void PolicyService::QueueIdleJob()
{
    if (!idleJob_)
        return;
    // Not from inside the handler that freed the slot: the job may reopen the listening
    // socket or size the slots anew. A client admitted meanwhile makes it wait again.
    QueueInLoop([this] {
        if (!idleJob_ || IsActive() || state_ != State::Running)
            return;
        std::exchange(idleJob_, nullptr)();
    });
}

void PolicyService::OpenListenPort()
{
    listenFailure_.clear();
    trap_.Run("OpenListenPort", [this] {
        try {
            // The same port again (a reload that left it alone) keeps the socket that is
            // open: closing it would reset every connection still waiting to be accepted.
            listener_.SetPort(settings_.listenPort);
            listenPort_ = settings_.listenPort;
            if (listener_.ListeningAsSet())
                return;
            listener_.Close();
            listener_.Open();
        } catch (...) {
            listenFailure_ = FailureText(std::current_exception());
            // The box says the same whatever happened; the error log gets the real reason.
            messages_.Show("The listen port is being used by another application.", "Error",
                           logging::MessageIcon::Critical);
            throw;
        }
    });
}

void PolicyService::StopService()
{
    state_ = State::Stopping;
    StopSweep();
    for (std::int32_t i = 1; i <= slots_.Count(); ++i)
        if (slots_.IsActive(i))
            CloseSlot(i);
    listener_.Close();
    trail_.LogLine(logging::ActivityStamp() + " : --- GWD Unloaded");
}

void PolicyService::CloseSlot(std::int32_t index)
{
    addresses_.Forget(index);
    linger_.Close(slots_.Release(index));
    if (!IsActive())
        QueueIdleJob();
}

// --- admission -----------------------------------------------------------------------

void PolicyService::OnRequest(std::size_t socket)
{
    // Under load the backlog holds several requests: they are taken in this pass rather than
    // one per wake of the loop; one look that finds the backlog empty ends the run.
    for (int round = 0; round < kAcceptsPerPass; ++round) {
        if (state_ != State::Running) {
            // Waits in the backlog; looked at again from the next sweep on.
            listener_.Pause();
            return;
        }
        // A full table early in a pass is full in truth: every close that came with the pass
        // has been handled. Once a request has been taken, closes may have arrived since: the
        // next pass (the request is still waiting, level-triggered) looks again before refusing.
        if (slots_.LowestFree() == 0 && !freshPass_)
            return;
        std::optional<Listener::Accepted> accepted;
        try {
            accepted = listener_.Accept(socket);
        } catch (const std::exception&) {
            // Not logged: the request is lost (or waits, out of descriptors).
            return;
        }
        if (!accepted)
            return;
        freshPass_ = false;
        if (slots_.LowestFree() == 0) {
            ++counters_.tally.refused;
            trail_.Record(" : Connection Refused - No Available Socket (" + accepted->peer + ")");
            continue;  // closed with nothing sent
        }
        Admit(std::move(*accepted));
    }
}

void PolicyService::Admit(Listener::Accepted accepted)
{
    const std::string peer = accepted.peer;
    const std::int32_t index = slots_.LowestFree();
    const std::int32_t taken = slots_.Take(
        std::make_unique<Connection>(loop_, std::move(accepted.fd), peer, index, static_cast<ConnectionEvents&>(*this)), clock_());
    const bool withinCap = addresses_.Admit(taken, peer, settings_.maxPerAddress, [this](std::int32_t slot) {
        return slots_.IsActive(slot) && !slots_.At(slot).connection->PeerGone();
    });
    if (!withinCap) {
        ++counters_.tally.refused;
        ++counters_.tally.refusedPerAddress;
        trail_.Record(" : Connection Refused - Too Many Connections From Address (" + peer + ")");
        CloseSlot(taken);
        return;
    }
    counters_.SeenConnected(addresses_.Live());
    ++counters_.tally.admitted;
    slots_.At(taken).connection->Watch();
}

// --- the command protocol ---------------------------------------------------------------

void PolicyService::OnReadable(Connection& connection)
{
    const std::int32_t index = connection.Tag();
    trap_.Run("sckAccept_DataArrival", [&] {
        if (state_ != State::Running)
            return;
        Slot& slot = slots_.At(index);
        slot.lastActivity = clock_();
        const std::int32_t limit = settings_.maxCommandLength;
        connection.Read(slot.buffer, CommandProtocol::ReadRoom(slot.buffer.size(), limit));
        if (CommandProtocol::TooLong(slot.buffer, limit)) {
            ++counters_.tally.commandTooLong;
            WriteSlotActivity(index, "Command Too Long");
            CloseSlot(index);
            return;
        }
        // One command per arrival: another one behind it waits for the next.
        if (const std::optional<CommandProtocol::Command> command = CommandProtocol::TakeCommand(slot.buffer))
            Answer(index, *command);
    });
}

void PolicyService::Answer(std::int32_t index, CommandProtocol::Command recognised)
{
    using CommandProtocol::Command;
    Slot& slot = slots_.At(index);
    Connection& connection = *slot.connection;
    switch (recognised) {
    case Command::Ping:
        connection.Send("PONG" + common::NUL);
        ++counters_.tally.ping;
        break;
    case Command::Version:
        connection.Send(std::string("VERSION ") + common::kVersion + common::NUL);
        ++counters_.tally.version;
        break;
    case Command::PolicyRequest:
        // Looked up for every request: an edit counts from the next one. Held once in memory
        // however many connections are still receiving it; the reply and its NUL in one
        // write, as clients of that era read it in one read.
        connection.SendShared(document_.Reply(policyPath_, settings_.policy));
        ++counters_.tally.policy;
        break;
    case Command::Invalid: {
        if (slot.invalidCount == INT32_MAX)
            throw GatewardenError("Overflow");
        ++slot.invalidCount;
        ++counters_.tally.invalid;
        WriteSlotActivity(index, "Invalid Command");
        if (slot.invalidCount >= settings_.invalidLimit) {
            ++counters_.tally.tooManyInvalid;
            WriteSlotActivity(index, "Too Many Invalid Commands");
            CloseSlot(index);
        }
        return;
    }
    }
    slot.invalidCount = 0;
    WriteSlotActivity(index, CommandProtocol::ActivityText(recognised));
}

void PolicyService::OnPeerClosed(Connection& connection)
{
    const std::int32_t index = connection.Tag();
    trap_.Run("sckAccept_Close", [&] {
        // MaxConnections bounds connections at one time: the slot is free again at once.
        if (slots_.IsActive(index))
            CloseSlot(index);
    });
}

// --- the sweep ----------------------------------------------------------------------------

void PolicyService::StartSweep()
{
    if (sweepTimer_ == 0)
        sweepTimer_ = loop_.AddTimer(kSweepInterval, kSweepInterval, [this] { Sweep(); });
}

void PolicyService::StopSweep()
{
    if (sweepTimer_ == 0)
        return;
    loop_.CancelTimer(sweepTimer_);
    sweepTimer_ = 0;
}

void PolicyService::QueueInLoop(std::function<void()> job)
{
    loop_.QueueInLoop([alive = std::weak_ptr<bool>(alive_), job = std::move(job)] {
        if (!alive.expired())
            job();
    });
}

void PolicyService::Sweep()
{
    trap_.Run("Timer1_Timer", [this] {
        linger_.Expire();
        listener_.Resume();
        if (state_ != State::Running)
            return;
        const auto timeout = std::chrono::seconds(settings_.timeoutSeconds);
        for (const std::int32_t index : IdleSweep::Due(slots_, clock_(), timeout)) {
            ++counters_.tally.timeouts;
            WriteSlotActivity(index, "Timeout");
            CloseSlot(index);
        }
    });
}
