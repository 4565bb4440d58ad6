// The server core's loop hosted in the toolkit's: one notifier on its descriptor, one timer for its next deadline.
#pragma once

#include "EventLoop.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

// Runs what is ready in the core whenever its descriptor is readable or its next timer is
// due, also inside a modal dialog's loop; the core wakes its descriptor for anything queued
// from the window's handlers, so the host never polls.
class CoreLoopHost : public QObject {
public:
    explicit CoreLoopHost(EventLoop& loop, QObject* parent = nullptr);

private:
    void RunReady();
    // Arms the timer for the core's next deadline (none: stopped).
    void Arm();

    EventLoop& loop_;
    QSocketNotifier notifier_;
    QTimer deadline_;
};
