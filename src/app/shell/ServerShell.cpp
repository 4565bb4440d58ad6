// The start-up order, the single-instance refusal, SIGHUP reload and the stopping path.
#include "ServerShell.h"

#include "AppPaths.h"
#include "BindHelperPath.h"
#include "CounterText.h"
#include "FolderOwnership.h"
#include "FrontCounterText.h"
#include "FrontService.h"
#include "PolicyService.h"
#include "ServerSettings.h"
#include "ServiceManager.h"
#include "SignalWatcher.h"
#include "SingleInstance.h"
#include "ActivityStamp.h"
#include "CommandLine.h"
#include "Product.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

std::string NotListeningReason(const ListenState& state)
{
    using BindHelperClient::Outcome;
    const std::string port = std::to_string(state.port);
    if (state.listening || state.failure.empty())
        return {};
    if (state.helper) {
        const int error = state.helper->error;
        switch (state.helper->outcome) {
        case Outcome::Missing:
            return "port " + port + " needs root or the bind helper, which is missing";
        case Outcome::Untrusted:
            return "the bind helper for port " + port + " is not run, as others could change it (see ERROR.LOG)";
        case Outcome::NotPermitted:
            return "port " + port + " needs the bind helper, which only root and group " + BindHelperClient::kGroup +
                   " may run (" + BindHelperClient::JoinGroupCommand(::getuid()) + ")";
        case Outcome::NotRun:
            return "the bind helper for port " + port + " could not be run (" + std::strerror(error) + ")";
        case Outcome::NoAnswer:
            return "the bind helper did not answer for port " + port;
        case Outcome::Refused:
            if (error == EADDRINUSE)
                return "port " + port + " is in use";
            return "the bind helper could not open port " + port + " (" + std::strerror(error) + ")";
        case Outcome::Bound:
            break;
        }
    }
    // The system's words without the addresses the layer adds in brackets.
    const std::string reason = state.failure.substr(0, state.failure.find(" ("));
    if (reason == std::strerror(EADDRINUSE))
        return "port " + port + " is in use";
    return "port " + port + " could not be opened (" + reason + ")";
}

std::string ListeningText(const ListenState& state)
{
    const std::string port = std::to_string(state.port);
    if (state.listening)
        return "Listening on " + port;
    const std::string reason = NotListeningReason(state);
    return reason.empty() ? "Not listening on port " + port : "Not listening: " + reason;
}

ServerShell::ServerShell(EventLoop& loop)
    : loop_(loop), trail_(errors_), settings_(errors_), trap_(errors_, "frmMain", logging::ErrorLog::Main),
      trackingTrap_(errors_, "frmMain", logging::ErrorLog::Tracking),
      service_(std::make_unique<PolicyService>(loop, errors_, trail_, messages_)),
      fronts_(std::make_unique<FrontService>(loop, errors_, trail_))
{
}

ServerShell::~ServerShell()
{
    loop_.CancelTimer(unitStatusTimer_);
    loop_.CancelTimer(errorLogSweep_);
}

void ServerShell::SetShowHandler(std::function<void(const std::string& activationToken)> handler)
{
    showHandler_ = std::move(handler);
    if (instance_)
        instance_->SetShowHandler(showHandler_);
}

PolicyService& ServerShell::Service() { return *service_; }

FrontService& ServerShell::Fronts() { return *fronts_; }

void ServerShell::ApplyFronts()
{
    std::vector<std::int32_t> policyPorts = passedPorts_;
    if (policyPorts.empty())
        policyPorts = {settings_.Current().listenPort, service_->ListenPort()};
    fronts_->Apply(settings_.Current(), policyPorts, service_->Slots().Count());
}

void ServerShell::RaiseOpenFileLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // No further than every slot plus the program's own descriptors can use.
    const rlim_t useful = static_cast<rlim_t>(PolicyService::kMaxSlots) + PolicyService::kReservedDescriptors + 1;
    rlim_t wanted = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > useful ? useful : limit.rlim_max;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool ServerShell::BeginStartup(const StartOptions& options, int& exitCode)
{
    exitCode = 0;
    // A peer or a reader that went away is an error to handle, never a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    listenAddresses_ = options.listenAddresses;

    // Before the lock: a status socket the service manager made is the single-instance channel.
    passed_ = ServiceManager::TakePassedSockets();
    instance_ = std::make_unique<SingleInstance>(loop_);
    if (passed_.status.Get() >= 0)
        instance_->AdoptListeningSocket(passed_.status.Release());
    const SingleInstance::Outcome outcome = instance_->Acquire();
    if (outcome == SingleInstance::Outcome::AlreadyRunning) {
        // Nothing else is touched: no log line, no settings, no port. Standard error says why
        // nothing started, so a start that gives way is never silent.
        const std::string name = AppPaths::ExecutableName();
        std::string answer = "it did not answer the request to show itself";
        switch (instance_->RequestShow(SingleInstance::ActivationTokenOfThisStart())) {
        case SingleInstance::ShowAnswer::Shown:
            answer = "asked it to show its window";
            break;
        case SingleInstance::ShowAnswer::NoWindow:
            answer = "it runs without a window, so there is none to show (" + name +
                     " --status tells how it serves; stop it and start it again to have the window)";
            break;
        case SingleInstance::ShowAnswer::NoAnswer:
            break;
        }
        std::fprintf(stderr, "%s: already running for this user (lock in %s); %s\n", name.c_str(),
                     SingleInstance::RuntimeFolder().c_str(), answer.c_str());
        return false;
    }
    if (outcome == SingleInstance::Outcome::Unavailable) {
        const std::string note = AppPaths::ExecutableName() + ": no private runtime folder (" + instance_->WhyUnavailable() +
                                 "); running without the single-instance lock\n";
        [[maybe_unused]] const ssize_t n = ::write(2, note.data(), note.size());
    }
    // Only a window can show itself; headless answers that it has none.
    if (showHandler_)
        instance_->SetShowHandler(showHandler_);
    instance_->SetStatusReport([this] {
        const ListenState state = Listening();
        const std::string reason = NotListeningReason(state);
        return "listening=" + std::string(state.listening ? "1" : "0") + "\nport=" + std::to_string(state.port) + "\n" +
               (reason.empty() ? "" : "listen_failure=" + reason + "\n") + CounterText::KeyValueLines(service_->Counters()) +
               FrontCounterText::KeyValueLines(fronts_->Counters());
    });

    if (!common::SwitchValue("/?", false, options.arguments).empty()) {
        DisplayHelp();
        return false;
    }
    const std::string ver = common::SwitchValue("/VER", false, options.arguments);
    const std::string version = common::SwitchValue("/VERSION", false, options.arguments);
    if (!ver.empty() || !version.empty()) {
        messages_.Show(common::kVersion, common::kProgramTitle, logging::MessageIcon::None);
        return false;
    }

    // Another user who can write the application folder or its files could make the program
    // overwrite, truncate or serve any file it can reach: refuse to start instead.
    const std::string fault = CheckAndHoldAppFolder();
    if (!fault.empty()) {
        messages_.Show("Gatewarden will not start: " + fault + ". Another user could make it write or "
                       "serve files it should not. Correct the owner or mode and start again.",
                       common::kProgramTitle, logging::MessageIcon::Critical);
        exitCode = 1;
        return false;
    }

    signals_ = std::make_unique<SignalWatcher>(
        loop_, SignalWatcher::Handlers {[this] { OnStopSignal(); }, [this] { OnReloadSignal(); }, [this] { OnCountersSignal(); }});
    RaiseOpenFileLimit();
    errorLogSweep_ = loop_.AddTimer(std::chrono::seconds(1), std::chrono::seconds(1),
                                    [this] { errors_.SweepRepeats(false); });
    // The sweep runs from here on; its ticks do nothing until the service is serving.
    service_->StartSweep();

    const std::string settingsFault = settings_.Load();
    if (!settingsFault.empty()) {
        messages_.Show("Gatewarden will not start: " + settingsFault + ". Shorten the file and start again.",
                       common::kProgramTitle, logging::MessageIcon::Critical);
        exitCode = 1;
        return false;
    }
    service_->Apply(settings_.Current());
    service_->CreateSlots(settings_.Current().maxConnections);
    return true;
}

void ServerShell::FinishStartup()
{
    service_->StartServing();
    PrepareListening();
    ++listenAttempts_;
    service_->OpenListenPort();
    ReportListenPortNotApplied();
    trail_.ShowLogTail();
    trail_.Record(std::string(" : --- GWD v") + common::kVersion + " Loaded");
    // After the policy port, whose ports no front may take, and after the banner, which
    // their lines follow; before the service manager hears that the program is ready.
    ApplyFronts();
    fronts_->StartServing();
    fronts_->SetTimerEnabled(true);
    NotifyListening(false);

    // The first status above names the port; the counters follow every few seconds.
    if (unitStatusTimer_ == 0 && ServiceManager::IsManaged())
        unitStatusTimer_ = loop_.AddTimer(std::chrono::milliseconds(kUnitStatusIntervalMs),
                                          std::chrono::milliseconds(kUnitStatusIntervalMs), [this] { ReportUnitStatus(); });
}

std::string ServerShell::StatusLine() const
{
    return CounterText::ShortLine(service_->Counters()) + FrontCounterText::ShortPart(fronts_->Counters());
}

ListenState ServerShell::Listening() const
{
    ListenState state;
    state.listening = service_->IsListening();
    // Before the first opening, the port it will open.
    const std::int32_t opened = service_->ListenPort();
    state.port = !passedPorts_.empty() ? passedPorts_.front()
                 : opened != 0         ? opened
                                       : settings_.Current().listenPort;
    state.failure = state.listening ? std::string() : service_->ListenFailure();
    state.attempts = listenAttempts_;
    if (!state.listening)
        state.helper = service_->Listeners().HelperAnswer();
    return state;
}

void ServerShell::ReportUnitStatus()
{
    // Not listening, the unit keeps saying why.
    if (service_->IsListening())
        ServiceManager::NotifyStatus(StatusLine());
}

void ServerShell::OnCountersSignal()
{
    // Only reads the counters: written at once.
    trail_.Record(CounterText::ActivityMessage(service_->Counters()) + FrontCounterText::ActivityPart(fronts_->Counters()));
}

void ServerShell::PrepareListening()
{
    for (const std::string& refused : passed_.refused)
        trap_.Report("OpenListenPort", "the service manager passed " + refused + "; it is not used");
    passed_.refused.clear();
    fronts_->AdoptPassed(passed_.frontListeners, passed_.frontPorts);
    passed_.frontListeners.clear();
    if (passed_.listeners.empty()) {
        service_->Listeners().SetAddresses(listenAddresses_);
        // Where the package puts it beside this executable; the environment has no say.
        service_->Listeners().SetBindHelper(BindHelperPath());
        return;
    }
    // The service manager's sockets stand in for ListenPort and --listen alike.
    passedPorts_ = passed_.ports;
    service_->Listeners().Adopt(passed_.listeners);
    passed_.listeners.clear();
}

void ServerShell::ReportListenPortNotApplied()
{
    if (passedPorts_.empty())
        return;
    const std::int32_t wanted = settings_.Current().listenPort;
    const std::string notApplied =
        ServiceManager::ListenPortNotApplied(wanted, passedPorts_, "the service manager passed the listening socket");
    if (notApplied.empty()) {
        reportedPort_ = 0;
        return;
    }
    if (wanted == reportedPort_)
        return;
    reportedPort_ = wanted;
    trap_.Report("OpenListenPort", notApplied);
}

void ServerShell::NotifyListening(bool reloadEnded)
{
    ReportListeningStatus();
    // Start-up is ready once it serves: a port that cannot be opened leaves the start pending
    // (the manager's start timeout then fails the unit). A reload has ended either way, and
    // the manager waits to hear that.
    if (service_->IsListening() || reloadEnded)
        ServiceManager::NotifyReady();
}

void ServerShell::ReportListeningStatus()
{
    const ListenState state = Listening();
    if (state.listening) {
        const std::string port = std::to_string(state.port) + (passedPorts_.empty() ? "" : " (passed by the service manager)");
        ServiceManager::NotifyStatus("Serving policy requests on port " + port);
    } else {
        ServiceManager::NotifyStatus("Not listening: the listen port could not be opened (see ERROR.LOG)");
    }
}

std::string ServerShell::ListenChanges() const
{
    const settings::ServerSettings& settings = settings_.Current();
    std::string changes;
    // A passed socket stays whatever listenport says. A port that could not be opened is
    // tried again.
    if (passedPorts_.empty() && (settings.listenPort != service_->ListenPort() || !service_->IsListening()))
        changes = "listenport " + std::to_string(settings.listenPort);
    if (settings.maxConnections != service_->SlotsAsked())
        changes += (changes.empty() ? "" : ", ") + std::string("maxconnections ") + std::to_string(settings.maxConnections);
    return changes;
}

void ServerShell::ReopenListening()
{
    ++listenAttempts_;
    service_->OpenListenPort();
    service_->CreateSlots(settings_.Current().maxConnections);
}

void ServerShell::ApplySettings()
{
    settings_.Load();
    service_->Apply(settings_.Current());
    ApplyFronts();
    ReportListenPortNotApplied();
    if (!service_->IsActive()) {
        service_->WhenIdle(nullptr);
        ReopenListening();
        return;
    }
    // Sizing the slots anew would drop every client: the port and the slot count wait for
    // the last of them, and say so.
    const std::string changes = ListenChanges();
    if (changes.empty()) {
        service_->WhenIdle(nullptr);
        return;
    }
    const std::int32_t inUse = service_->Slots().ActiveCount();
    trail_.Record(" : New Settings Wait For " + std::to_string(inUse) + (inUse == 1 ? " Connection" : " Connections") +
                      " To End - " + changes);
    service_->WhenIdle([this] {
        trackingTrap_.Run("ApplySettings", [this] {
            const std::string applied = ListenChanges();
            ReopenListening();
            if (!applied.empty())
                trail_.Record(" : New Settings Applied - " + applied);
            ReportListeningStatus();
        });
    });
}

void ServerShell::DisplayHelp()
{
    trackingTrap_.Run("DisplayHelp", [this] {
        messages_.Show("/VERSION or /VER - Show version information\r\n/? - Help", "Command Line Parameters",
                       logging::MessageIcon::Information);
    });
}

void ServerShell::StopAndExit(int status)
{
    ServiceManager::NotifyStopping();
    trap_.Run("Form_QueryUnload", [this] {
        try {
            fronts_->Stop();
            service_->StopService();
        } catch (...) {
            messages_.Show("An Error Occurred While Unloading!", "Error", logging::MessageIcon::Information);
            throw;
        }
    });
    // At once: no return into handlers that a modal loop has suspended, nor into the
    // destructors that would write the last repeat counts.
    errors_.SweepRepeats(true);
    trail_.Flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

void ServerShell::OnStopSignal()
{
    // Taken at once, also inside a modal loop: the process ends without unwinding.
    if (stopHandler_)
        stopHandler_();
    else
        StopAndExit(0);
}

void ServerShell::OnReloadSignal()
{
    // A rotated activity log is let go at once; the next line opens the path anew.
    trail_.ReopenLog();
    // The settings change between events, never under a handler that is running.
    service_->QueueInLoop([this] {
        ServiceManager::NotifyReloading();
        trackingTrap_.Run("ApplySettings", [this] { ApplySettings(); });
        NotifyListening(true);
    });
}
