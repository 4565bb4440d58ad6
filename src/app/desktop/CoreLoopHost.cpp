// A pass of the core's loop from the toolkit's loop, without waiting.
#include "CoreLoopHost.h"

CoreLoopHost::CoreLoopHost(EventLoop& loop, QObject* parent)
    : QObject(parent), loop_(loop), notifier_(loop.BackendFd(), QSocketNotifier::Read)
{
    deadline_.setSingleShot(true);
    // A coarse timer may fire early and find nothing due; a precise one wakes once.
    deadline_.setTimerType(Qt::PreciseTimer);
    connect(&notifier_, &QSocketNotifier::activated, this, &CoreLoopHost::RunReady);
    connect(&deadline_, &QTimer::timeout, this, &CoreLoopHost::RunReady);
    Arm();
}

void CoreLoopHost::RunReady()
{
    loop_.RunOnce(0);
    Arm();
}

void CoreLoopHost::Arm()
{
    const int due = loop_.NextTimeoutMs();
    if (due < 0)
        deadline_.stop();
    else
        deadline_.start(due);
}
