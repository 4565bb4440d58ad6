// Delivering the rest of a closed connection's replies, bounded in time and in number.
#include "LingerQueue.h"

#include "Connection.h"

LingerQueue::LingerQueue(Clock clock) : clock_(std::move(clock)) {}

LingerQueue::~LingerQueue() = default;

void LingerQueue::Close(std::unique_ptr<Connection> connection)
{
    if (!connection || connection->Finish(*this))
        return;
    if (entries_.size() >= kMostLingering) {
        std::size_t oldest = 0;
        for (std::size_t k = 1; k < entries_.size(); ++k)
            if (entries_[k].since < entries_[oldest].since)
                oldest = k;
        End(oldest, true);
    }
    entries_.push_back({std::move(connection), clock_() + stallLimit_, ++arrivals_});
}

void LingerQueue::Expire()
{
    const auto now = clock_();
    for (std::size_t k = entries_.size(); k-- > 0;)
        if (now >= entries_[k].deadline)
            End(k, true);
}

void LingerQueue::Delivered(Connection& connection, bool alive, bool progressed)
{
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        if (entries_[k].connection.get() != &connection)
            continue;
        if (alive && connection.Pending() != 0) {
            // The limit is on a stall, not on the whole transfer: a slow reader of a large
            // document still gets all of it.
            if (progressed)
                entries_[k].deadline = clock_() + stallLimit_;
            return;
        }
        End(k, !alive);
        return;
    }
}

void LingerQueue::End(std::size_t at, bool reset)
{
    std::unique_ptr<Connection> ending = std::move(entries_[at].connection);
    entries_[at] = std::move(entries_.back());
    entries_.pop_back();
    ending->CloseNow(reset);
}
