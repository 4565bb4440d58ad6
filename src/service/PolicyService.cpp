// Connection slots, admission and refusal, the command protocol and the one-second sweep.
#include "PolicyService.h"

#include "EpollSocketLayer.h"
#include "GatewardenError.h"
#include "ServerSettings.h"
#include "modCommonFunctions.h"
#include "modGatewarden.h"

#include <QCoreApplication>

#include <climits>
#include <ctime>
#include <exception>
#include <sys/resource.h>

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

const char* const kOwner = "frmMain";
const char* const kErrorLog = "ERROR.LOG";

// Arrays and element indices are checked, never trusted: an index beyond the arrays (they
// may have been created anew with fewer slots) is a failure for the caller's trap.
template <typename T>
T& At(std::vector<T>& array, std::int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= array.size())
        throw GatewardenError("Subscript out of range");
    return array[static_cast<std::size_t>(index)];
}

std::int16_t ElementIndex(std::int32_t index)
{
    if (index < INT16_MIN || index > INT16_MAX)
        throw GatewardenError("Overflow");
    return static_cast<std::int16_t>(index);
}

bool BlankAfterLeadingSpaces(const std::string& text) { return text.find_first_not_of(' ') == std::string::npos; }

// The last-activity time: seconds since the epoch, free of daylight-saving ambiguity.
std::string Now() { return std::to_string(static_cast<long long>(std::time(nullptr))); }

std::string LowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

template <typename Step>
void Ignoring(Step step)
{
    try {
        step();
    } catch (...) {
    }
}

} // namespace

PolicyService::PolicyService(QObject* parent) : PolicyService(std::make_unique<EpollSocketLayer>(), parent)
{
    nesting_.SetYieldInterval(kYieldInterval);
    qtPollInterval_ = std::chrono::milliseconds(5);
}

PolicyService::PolicyService(std::unique_ptr<SocketLayer> sockets, QObject* parent)
    : QObject(parent), sockets_(std::move(sockets)),
      nesting_([this] { DispatchYield(); }, [this] { TickNow(); }, [this] { AfterOutermost(); })
{
    sockets_->SetEventSink(this);
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &PolicyService::OnTimerTick);
}

PolicyService::~PolicyService()
{
    timer_.stop();
    sockets_->SetEventSink(nullptr);
}

SocketLayer& PolicyService::Sockets() { return *sockets_; }

CounterSnapshot PolicyService::Counters() const
{
    CounterSnapshot snapshot = counters_.tally;
    snapshot.connected = addresses_.Live();
    snapshot.slotCount = UpperBound() < 0 ? 0 : UpperBound();
    snapshot.upSeconds = counters_.UpSeconds();
    return snapshot;
}

std::int32_t PolicyService::UpperBound() const { return static_cast<std::int32_t>(SocketTimes.size()) - 1; }

void PolicyService::WriteActivity(const std::string& message)
{
    const std::string line = modGatewarden::ActivityStamp() + message;
    modGatewarden::DebugText(line);
    modGatewarden::WriteLog(line);
}

std::string PolicyService::SlotLine(std::int32_t index, const char* what)
{
    return " : [" + std::to_string(index) + "] " + what + " (" + sockets_->RemoteHostIP(ElementIndex(index)) + ")";
}

// --- the yield and the outermost loop ------------------------------------------

void PolicyService::DispatchYield()
{
    // A yield costs nothing when nothing waits: the socket events come from the batch the
    // outer loop took, and Qt's descriptors are looked at only every few milliseconds.
    sockets_->DispatchTaken();
    if (QCoreApplication::instance() == nullptr)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - qtPolled_ >= qtPollInterval_) {
        qtPolled_ = now;
        QCoreApplication::processEvents();
    } else {
        QCoreApplication::sendPostedEvents();
    }
}

void PolicyService::OnSocketsReady()
{
    // Inside a yield DoEvents dispatches itself; the notifier only serves the outer loop.
    if (nesting_.YieldDepth() != 0)
        return;
    // The pass's pane lines leave together, before the loop waits again.
    modGatewarden::GatherConsole();
    struct Release {
        ~Release() { modGatewarden::ReleaseConsole(); }
    } release;
    sockets_->DispatchReady();
}

void PolicyService::TickNow()
{
    sockets_->OnTick();
    Timer1_Timer();
}

void PolicyService::AfterOutermost()
{
    // Requests that arrived while an admission was yielding are offered again now.
    if (ServerState >= 1)
        sockets_->ReofferPending();
}

void PolicyService::OnTimerTick() { nesting_.Tick(); }

void PolicyService::OnConnectionRequest(std::int32_t requestId)
{
    HandlerNesting::Scope scope(nesting_);
    sckListen_ConnectionRequest(requestId);
}

void PolicyService::OnDataArrival(std::int16_t index, std::int32_t bytesWaiting)
{
    HandlerNesting::Scope scope(nesting_, index);
    std::int16_t element = index;
    sckAccept_DataArrival(element, bytesWaiting);
}

void PolicyService::OnClose(std::int16_t index)
{
    HandlerNesting::Scope scope(nesting_, index);
    std::int16_t element = index;
    sckAccept_Close(element);
}

void PolicyService::SetTimerEnabled(bool enabled)
{
    timerEnabled_ = enabled;
    if (!enabled) {
        timer_.stop();
        nesting_.DropHeldTick();
    } else if (QCoreApplication::instance() != nullptr) {
        timer_.start();
    }
}

bool PolicyService::TimerEnabled() const { return timerEnabled_; }

// --- slots ---------------------------------------------------------------------

std::int32_t PolicyService::SlotLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMaxSlots;
    const rlim_t usable = limit.rlim_cur > static_cast<rlim_t>(kReservedDescriptors)
                              ? limit.rlim_cur - static_cast<rlim_t>(kReservedDescriptors)
                              : 0;
    return usable >= static_cast<rlim_t>(kMaxSlots) ? kMaxSlots : static_cast<std::int32_t>(usable);
}

void PolicyService::CreateSlotArrays(std::int32_t slotCount)
{
    std::int32_t count = slotCount < 0 ? 0 : slotCount;
    const std::int32_t limit = SlotLimit();
    if (count > limit) {
        modCommonFunctions::LogError("CreateSlotArrays", modGatewarden::AppVersion, kOwner,
                                     "MaxConnections " + std::to_string(slotCount) + " is more than this process can serve; using "
                                         + std::to_string(limit) + " slots",
                                     kErrorLog);
        count = limit;
    }
    const auto size = static_cast<std::size_t>(count) + 1;
    SocketTimes.assign(size, std::string());
    SocketBuffers.assign(size, std::string());
    InvalidCounts.assign(size, 0);
    lastActivity_.assign(size, {});
    SocketTimes.shrink_to_fit();
    SocketBuffers.shrink_to_fit();
    InvalidCounts.shrink_to_fit();
    lastActivity_.shrink_to_fit();
    addresses_.Reset(size);
}

void PolicyService::Touch(std::int32_t index)
{
    At(SocketTimes, index) = Now();
    At(lastActivity_, index) = clock_();
}

bool PolicyService::IdleTooLong(std::int32_t index) const
{
    // Whole seconds of the local time would drop a client up to a second early, and a step
    // of the clock would drop every one or none: the steady clock, to the nanosecond.
    if (index < 0 || static_cast<std::size_t>(index) >= lastActivity_.size())
        throw GatewardenError("Subscript out of range");
    const auto idle = clock_() - lastActivity_[static_cast<std::size_t>(index)];
    return idle >= std::chrono::seconds(modGatewarden::TimeoutDefault);
}

void PolicyService::OpenListenPort()
{
    sockets_->SetLingerSeconds(modGatewarden::TimeoutDefault);
    listenFailure_.clear();
    modGatewarden::RunTrapped("OpenListenPort", kOwner, kErrorLog, [this] {
        try {
            // The same port again (a reload that left it alone) keeps the socket that is
            // open: closing it would reset every connection still waiting to be accepted.
            sockets_->SetLocalPort(modGatewarden::ListenPort);
            if (sockets_->ListeningAsSet())
                return;
            sockets_->ListenClose();
            sockets_->Listen();
        } catch (...) {
            listenFailure_ = FailureText(std::current_exception());
            // The box says the same whatever happened; the error log gets the real reason.
            modGatewarden::ShowMessage("The listen port is being used by another application.", "Error",
                                       modGatewarden::MessageIcon::Critical);
            throw;
        }
    });
}

std::int32_t PolicyService::GetFreeSocket()
{
    std::int32_t found = 0;
    modGatewarden::RunTrapped("GetFreeSocket", kOwner, kErrorLog, [&] {
        const std::int32_t n = UpperBound();
        for (std::int32_t i = 1; i <= n; ++i) {
            if (BlankAfterLeadingSpaces(At(SocketTimes, i))) {
                found = i;
                return;
            }
        }
    });
    return found;
}

bool PolicyService::IsActive()
{
    bool active = false;
    modGatewarden::RunTrapped("IsActive", kOwner, kErrorLog, [&] {
        const std::int32_t n = UpperBound();
        for (std::int32_t i = 1; i <= n; ++i) {
            if (!BlankAfterLeadingSpaces(At(SocketTimes, i))) {
                active = true;
                return;
            }
        }
    });
    return active;
}

void PolicyService::UnloadSocket(std::int32_t index)
{
    addresses_.Forget(index);
    Ignoring([&] { At(SocketTimes, index).clear(); });
    Ignoring([&] { At(SocketBuffers, index).clear(); });
    Ignoring([&] { At(InvalidCounts, index) = 0; });
    Ignoring([&] { sockets_->Close(ElementIndex(index)); });
    Ignoring([&] { sockets_->Destroy(ElementIndex(index)); });
    // A released slot gives its memory back, not only its length.
    Ignoring([&] { At(SocketBuffers, index).shrink_to_fit(); });
}

void PolicyService::CloseAllSockets()
{
    const std::int32_t n = UpperBound();
    for (std::int32_t i = 0; i <= n; ++i) {
        Ignoring([&] {
            const std::int16_t element = ElementIndex(i);
            if (!sockets_->Exists(element))
                return;
            // A closed element keeps its "0" until a tick that never comes.
            if (sockets_->State(element) != sckClosed)
                UnloadSocket(i);
        });
    }
}

void PolicyService::StopService()
{
    ServerState = -1;
    SetTimerEnabled(false);
    CloseAllSockets();
    Ignoring([this] { sockets_->ClosePendingRequests(); });
    modGatewarden::WriteLog(modGatewarden::ActivityStamp() + " : --- GWD Unloaded");
}

// --- admission -------------------------------------------------------------------

bool PolicyService::AdmitAddress(std::int16_t element)
{
    const bool admitted = addresses_.Admit(element, sockets_->RemoteHostIP(element), modGatewarden::MaxPerAddress,
                                           [this](std::int32_t slot) {
                                               bool gone = true;
                                               Ignoring([&] { gone = sockets_->PeerGone(ElementIndex(slot)); });
                                               return !gone;
                                           });
    if (admitted)
        counters_.SeenConnected(addresses_.Live());
    return admitted;
}

void PolicyService::sckListen_ConnectionRequest(std::int32_t requestId)
{
    if (ServerState <= 0 || Busy > 0) {
        // Not accepted: the request waits in the backlog and is offered again once the
        // handler that is yielding now has returned.
        sockets_->LeavePending(requestId);
        return;
    }
    std::int16_t element = 0;
    try {
        Busy = 101;
        element = ElementIndex(GetFreeSocket());
        if (element == 0 && nesting_.Depth() > 1) {
            // Inside another handler's yield, a slot may belong to a client that has gone
            // and whose close waits for that handler: the request waits for the outermost
            // loop, where every close that has arrived is seen first.
            Busy = 0;
            sockets_->LeavePending(requestId);
            return;
        }
        if (element == 0) {
            // Clients that have gone but whose close is not handled yet hold slots that are
            // free in truth: take in what has arrived, then look again. Refused only when
            // every slot holds a live connection.
            sockets_->DispatchReady();
            element = ElementIndex(GetFreeSocket());
        }
        if (element > 0) {
            sockets_->Create(element);
            Busy = element;
        }
        sockets_->Close(element);
        sockets_->Accept(element, requestId);
        if (element > 0 && !AdmitAddress(element)) {
            WriteActivity(" : Connection Refused - Too Many Connections From Address (" + sockets_->RemoteHostIP(element) + ")");
            ++counters_.tally.refused;
            ++counters_.tally.refusedPerAddress;
            UnloadSocket(element);
            Busy = 0;
            return;
        }
        if (element > 0) {
            ++counters_.tally.admitted;
            // The slot is active before the first yield: a command that arrives meanwhile is
            // handled on a slot that is set up, and what it leaves in the buffer stays there.
            Touch(element);
            At(SocketBuffers, element).clear();
            At(InvalidCounts, element) = 0;
        }
        DoEvents();
        sockets_->SendData(element, std::string());
        DoEvents();
        if (element == 0) {
            ++counters_.tally.refused;
            WriteActivity(" : Connection Refused - No Available Socket (" + sockets_->RemoteHostIP(0) + ")");
            sockets_->Close(0);
        }
        Busy = 0;
    } catch (...) {
        // Not logged: the request is lost and the slot is free again.
        Ignoring([&] { sockets_->Close(element); });
        if (element > 0)
            UnloadSocket(element);
        Busy = 0;
    }
}

void PolicyService::sckAccept_Close(std::int16_t& index)
{
    modGatewarden::RunTrapped("sckAccept_Close", kOwner, kErrorLog, [&] {
        const std::string& stamp = At(SocketTimes, index);
        if (stamp != "0" && !stamp.empty()) {
            addresses_.Forget(index);
            sockets_->Close(index);
            At(SocketTimes, index) = "0";
            // MaxConnections bounds connections at one time: the slot is free again before
            // this yield, so a client that comes once this one has gone finds it. Every
            // caller is done with the slot by now; only an admission of it that is still
            // yielding would use it again, and then the release waits for the outermost loop.
            if (Busy == index)
                ReleaseWhenOutermost(index);
            else
                UnloadSocket(index);
        }
        DoEvents();
    });
}

void PolicyService::ReleaseWhenOutermost(std::int32_t index)
{
    // A slot that was released and taken again meanwhile is active, and is left alone.
    RunWhenOutermost([this, index] {
        if (index >= 0 && static_cast<std::size_t>(index) < SocketTimes.size() && SocketTimes[static_cast<std::size_t>(index)] == "0")
            UnloadSocket(index);
    });
}

// --- the command protocol ---------------------------------------------------------

void PolicyService::sckAccept_DataArrival(std::int16_t& index, std::int32_t /*bytesTotal*/)
{
    modGatewarden::RunTrapped("sckAccept_DataArrival", kOwner, kErrorLog, [&] {
        if (ServerState < 1)
            return;
        // Element 0 is no slot: a refused client that spoke during the refusal's yields
        // gets nothing, as a refusal promises (the data is dropped with the socket).
        if (index <= 0)
            return;
        const std::int32_t i = index;
        Touch(i);
        // Read no more than can still pass the length test: whatever lies beyond would
        // drop the connection anyway, and memory stays bounded by the limit per slot.
        const auto limit = static_cast<std::size_t>(modGatewarden::MaxCommandLength < 0 ? 0 : modGatewarden::MaxCommandLength);
        const std::size_t held = At(SocketBuffers, i).size();
        const std::size_t room = held <= limit ? limit - held + 1 : 1;
        const std::string text = sockets_->GetData(index, room);
        DoEvents();
        std::string& buffer = At(SocketBuffers, i);
        buffer += text;
        if (buffer.size() > limit) {
            ++counters_.tally.commandTooLong;
            WriteActivity(SlotLine(i, "Command Too Long"));
            sckAccept_Close(index);
            return;
        }
        const auto nul = buffer.find('\0');
        if (nul == std::string::npos)
            return;
        const std::string command = LowerCase(modCommonFunctions::TrimSpaces(buffer.substr(0, nul)));
        buffer.erase(0, nul + 1);

        std::string reply;
        std::shared_ptr<const std::string> document;
        const char* what = nullptr;
        std::uint64_t* tally = nullptr;
        if (command == "ping") {
            reply = "PONG";
            what = "PING Received";
            tally = &counters_.tally.ping;
        } else if (command == "version") {
            reply = "VERSION " + modGatewarden::AppVersion;
            what = "VERSION Received";
            tally = &counters_.tally.version;
        } else if (command == "<policy-file-request/>") {
            // Looked up for every request: an edit counts from the next one. Held once in
            // memory however many connections are still receiving it.
            document = document_.Reply(modGatewarden::PolicyFilePath(), modGatewarden::Policy);
            what = "Policy Requested";
            tally = &counters_.tally.policy;
        }
        if (what != nullptr) {
            At(InvalidCounts, i) = 0;
            // The reply and its NUL in one write: clients of that era read it in one read.
            if (document)
                sockets_->SendShared(index, document);
            else
                sockets_->SendData(index, reply + modCommonFunctions::NUL);
            ++*tally;
            WriteActivity(SlotLine(i, what));
            DoEvents();
            return;
        }
        std::int32_t& count = At(InvalidCounts, i);
        if (count == INT32_MAX)
            throw GatewardenError("Overflow");
        ++count;
        const std::int32_t reached = count;
        ++counters_.tally.invalid;
        WriteActivity(SlotLine(i, "Invalid Command"));
        if (reached >= modGatewarden::CounterInvalid) {
            ++counters_.tally.tooManyInvalid;
            WriteActivity(SlotLine(i, "Too Many Invalid Commands"));
            sckAccept_Close(index);
            return;
        }
        DoEvents();
    });
}

// --- the sweep -------------------------------------------------------------------

void PolicyService::Timer1_Timer()
{
    modGatewarden::RunTrapped("Timer1_Timer", kOwner, kErrorLog, [this] {
        if (Busy > 0)
            return;
        const std::int32_t n = UpperBound();
        for (std::int32_t i = 1; i <= n; ++i) {
            if (ServerState == -1) {
                SetTimerEnabled(false);
                return;
            }
            const std::string stamp = At(SocketTimes, i);
            if (modCommonFunctions::TrimSpaces(stamp) == "0") {
                UnloadSocket(i);
            } else if (!BlankAfterLeadingSpaces(stamp) && IdleTooLong(i)) {
                ++counters_.tally.timeouts;
                WriteActivity(SlotLine(i, "Timeout"));
                std::int16_t element = ElementIndex(i);
                sckAccept_Close(element);
            }
            DoEvents();
        }
    });
}
