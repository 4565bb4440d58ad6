// SIGTERM, SIGINT, SIGHUP and SIGUSR1 brought into the event loop through a self-pipe; SIGPIPE ignored.
#pragma once

#include <QObject>

class QSocketNotifier;

// Only a write to the pipe happens inside the signal handler; the notifier turns it into
// a Qt signal on the main thread, also inside a modal dialog's loop. A second SIGTERM or
// SIGINT ends the process at once, by that signal.
class SignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

signals:
    void StopSignal();
    void ReloadSignal();
    // SIGUSR1: an operator asks for the counters.
    void CountersSignal();

private:
    void Drain();
    QSocketNotifier* notifier_ = nullptr;
};
