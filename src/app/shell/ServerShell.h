// Start-up, single instance, signals and shutdown shared by the window and the headless server.
#pragma once

#include "ActivityTrail.h"
#include "BindHelperClient.h"
#include "ErrorReporter.h"
#include "ErrorTrap.h"
#include "EventLoop.h"
#include "MessageSink.h"
#include "ServiceManager.h"
#include "SettingsStore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class FrontService;
class PolicyService;

// Whether the server listens, on which port, and why not.
struct ListenState {
    bool listening = false;
    std::int32_t port = 0;
    // The system's reason when the port could not be opened.
    std::string failure;
    // Counts the attempts to open the port (start-up and every reopen after new settings).
    std::uint32_t attempts = 0;
    // What the bind helper made of the last attempt, when it was asked (port 843 refused).
    std::optional<BindHelperClient::Answer> helper;
};
// Why the port is not open, as the status line and --status say it: "port 843 is in use",
// "port 843 needs the bind helper, which only root and group gatewarden may run (adduser
// alice gatewarden)"; empty while listening or before any attempt failed.
std::string NotListeningReason(const ListenState& state);
// "Listening on 843", "Not listening: " and the reason, or "Not listening on port 843".
std::string ListeningText(const ListenState& state);
class SignalWatcher;
class SingleInstance;

// What the command line leaves for the shell.
struct StartOptions {
    // The program's own switches ("/?", "/VER"), in order.
    std::vector<std::string> arguments;
    // --listen: numeric addresses to bind in place of every address; none: every address.
    std::vector<std::string> listenAddresses;
};

// Owns the parts of the running program (the error reporter, the message sink, the activity
// trail, the settings store and the policy service) and runs the start-up order around them.
// The desktop layer wraps it: it hands the window the parts it needs, adds the tray icon and
// centres the window between BeginStartup and FinishStartup; headless runs the two back to back.
class ServerShell {
public:
    // The service's sockets and timers, the signals and the local socket live in loop, which
    // outlives the shell.
    explicit ServerShell(EventLoop& loop);
    ~ServerShell();
    ServerShell(const ServerShell&) = delete;
    ServerShell& operator=(const ServerShell&) = delete;

    // Another start asked the running instance to come forward; the handler gets the
    // desktop's token for that start (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID), or empty.
    // Without one (headless) the later start hears that there is no window to show.
    void SetShowHandler(std::function<void(const std::string& activationToken)> handler);
    // SIGTERM, SIGINT or the session's end: the desktop may tidy its tray icon first, then
    // calls StopAndExit. Without a handler (headless) the shell calls StopAndExit itself.
    void SetStopHandler(std::function<void()> handler) { stopHandler_ = std::move(handler); }

    PolicyService& Service();
    // The fronts on the games' ports.
    FrontService& Fronts();
    logging::ErrorReporter& Errors() { return errors_; }
    logging::MessageSink& Messages() { return messages_; }
    logging::ActivityTrail& Trail() { return trail_; }
    const settings::SettingsStore& Settings() const { return settings_; }

    // Steps up to sizing the slots (the service is still starting): the single-instance lock
    // (a running instance is asked to show itself), "/?", "/VER", the application folder, the
    // sweep timer (started here; it does nothing until the service serves), the settings, the
    // slots. Answers false when the program must end now; exitCode then holds its status.
    bool BeginStartup(const StartOptions& options, int& exitCode);

    // Serving from here: OpenListenPort, the log's tail on the pane, the start banner; then the
    // service manager hears that the program is ready, once the listening socket is open.
    // Listening sockets the service manager passed are served in place of binding.
    void FinishStartup();

    // What the Configuration command (and SIGHUP) does once the dialog has closed: the
    // settings loaded anew, then OpenListenPort and the slot arrays anew: at once when no slot is in use,
    // else once the last client in a slot has gone, with an activity line when the new port
    // or slot count starts to wait and one when it is applied.
    void ApplySettings();

    // The stopping path (PolicyService::StopService: no more sweeps, every connection
    // closed, the stop banner in the log only), then the process ends at once with the status given.
    [[noreturn]] void StopAndExit(int status);

    // The counters in one short line: the window's status line, the tray tip, the unit's status.
    std::string StatusLine() const;
    // The port listened on (or that could not be opened), which a new listenport waiting for
    // the connections in use to end is not yet.
    ListenState Listening() const;
    // How often the short line goes to the service manager as the unit's status text.
    static constexpr int kUnitStatusIntervalMs = 5000;

    // The command-line help box ("/?").
    void DisplayHelp();

    // Raises the open-file soft limit towards the hard limit, as far as slots can use it.
    static void RaiseOpenFileLimit();

private:
    void OnStopSignal();
    void OnReloadSignal();
    void PrepareListening();
    void ReportListenPortNotApplied();
    void NotifyListening(bool reloadEnded);
    void ReportListeningStatus();
    // The listenport and maxconnections read last where they are not in effect yet
    // ("listenport 8431, maxconnections 20"); empty when both are.
    std::string ListenChanges() const;
    // OpenListenPort and the slots sized anew for the settings read last; no slot in use.
    void ReopenListening();
    void OnCountersSignal();
    void ReportUnitStatus();
    // The settings to the fronts, with the ports the policy port holds and its slots.
    void ApplyFronts();

    EventLoop& loop_;
    // Declared in the order they are made: each part is handed the ones above it.
    logging::ErrorReporter errors_;
    logging::MessageSink messages_;
    logging::ActivityTrail trail_;
    settings::SettingsStore settings_;
    // The handlers of the shell's own carry the main window's name in the error logs.
    const logging::ErrorTrap trap_;
    const logging::ErrorTrap trackingTrap_;
    std::unique_ptr<PolicyService> service_;
    std::unique_ptr<FrontService> fronts_;
    std::vector<std::string> listenAddresses_;
    // What the service manager passed, taken at start-up: the status socket goes to the
    // single-instance channel at once, the listeners to the service when it starts serving.
    ServiceManager::PassedSockets passed_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<SignalWatcher> signals_;
    std::function<void(const std::string&)> showHandler_;
    std::function<void()> stopHandler_;
    // The ports of the sockets the service manager passed; empty when the program binds itself.
    std::vector<std::int32_t> passedPorts_;
    // The listenport last reported as not applied, so that a reload does not repeat the line.
    std::int32_t reportedPort_ = 0;
    std::uint32_t listenAttempts_ = 0;
    EventLoop::TimerId unitStatusTimer_ = 0;
    // Writes the counts of repeated error-log lines once their second has passed.
    EventLoop::TimerId errorLogSweep_ = 0;
};
