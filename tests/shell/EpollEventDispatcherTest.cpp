// The headless event loop: timers, posted events, wake-ups from other threads, notifiers and
// the service's handlers in one epoll set. Each case runs in a thread whose loop is one.
#include "EpollEventDispatcher.h"
#include "TempDir.h"
#include "UniqueFd.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr int kDeadlineMs = 10000;

// Runs body in a new thread whose event loop is an EpollEventDispatcher.
class EpollThread : public QThread {
public:
    explicit EpollThread(std::function<void(EpollEventDispatcher&)> body) : body_(std::move(body))
    {
        loop_ = new EpollEventDispatcher;
        setEventDispatcher(loop_);
    }
    bool Valid() const { return loop_->Valid(); }

protected:
    void run() override { body_(*loop_); }

private:
    std::function<void(EpollEventDispatcher&)> body_;
    EpollEventDispatcher* loop_;
};

void RunInEpollLoop(std::function<void(EpollEventDispatcher&)> body)
{
    EpollThread thread(std::move(body));
    ASSERT_TRUE(thread.Valid());
    thread.start();
    ASSERT_TRUE(thread.wait(QDeadlineTimer(2 * kDeadlineMs)));
}

// Runs the thread's loop until quit, or fails the case at the deadline.
void ExecWithDeadline(QEventLoop& loop)
{
    bool late = false;
    QTimer::singleShot(kDeadlineMs, &loop, [&] {
        late = true;
        loop.quit();
    });
    loop.exec();
    EXPECT_FALSE(late) << "the loop did not finish before the deadline";
}

// Both ends of a local stream socket pair, non-blocking.
struct SocketPair {
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            a.Reset(fds[0]);
            b.Reset(fds[1]);
        }
    }
    UniqueFd a;
    UniqueFd b;
};

TEST(EpollEventDispatcher, TimersFireInOrderRepeatAndStop)
{
    RunInEpollLoop([](EpollEventDispatcher& dispatcher) {
        QEventLoop loop;
        std::vector<std::string> order;
        int ticks = 0;
        QTimer repeating;
        repeating.setInterval(5);
        QObject::connect(&repeating, &QTimer::timeout, [&] {
            if (++ticks == 3) {
                repeating.stop();
                order.push_back("third tick");
            }
        });
        repeating.start();
        QTimer::singleShot(60, &loop, [&] { order.push_back("60 ms"); });
        QTimer::singleShot(30, &loop, [&] { order.push_back("30 ms"); });
        QTimer::singleShot(100, &loop, [&] { loop.quit(); });

        QTimer far;
        far.start(kDeadlineMs * 6);
        const int left = dispatcher.remainingTime(far.timerId());
        EXPECT_GT(left, kDeadlineMs * 5);
        EXPECT_LE(left, kDeadlineMs * 6);
        EXPECT_EQ(dispatcher.remainingTime(-5), -1);
        EXPECT_EQ(dispatcher.registeredTimers(&far).size(), 1);

        ExecWithDeadline(loop);
        EXPECT_EQ(ticks, 3);
        EXPECT_EQ(order, (std::vector<std::string> {"third tick", "30 ms", "60 ms"}));
        far.stop();
        EXPECT_TRUE(dispatcher.registeredTimers(&far).isEmpty());
    });
}

// A job posted from another thread wakes a loop that waits with no timer at all.
TEST(EpollEventDispatcher, PostedEventFromAnotherThreadWakesTheLoop)
{
    std::atomic<QObject*> target {nullptr};
    std::atomic<bool> ran {false};
    EpollThread thread([&](EpollEventDispatcher&) {
        QEventLoop loop;
        target = &loop;
        loop.exec();
        ran = true;
        target = nullptr;
    });
    ASSERT_TRUE(thread.Valid());
    thread.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (target.load() == nullptr && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(target.load(), nullptr);
    // Queued to the receiver's thread: only the wake-up can end the wait.
    QMetaObject::invokeMethod(target.load(), "quit", Qt::QueuedConnection);
    ASSERT_TRUE(thread.wait(QDeadlineTimer(kDeadlineMs)));
    EXPECT_TRUE(ran.load());
}

// Read, write and hang-up on one descriptor; a notifier switched off by another's handler in
// the same pass hears nothing; a regular file counts as always ready.
TEST(EpollEventDispatcher, NotifiersFollowTheirDescriptors)
{
    RunInEpollLoop([](EpollEventDispatcher&) {
        SocketPair pair;
        ASSERT_GE(pair.a.Get(), 0);
        QEventLoop loop;
        int reads = 0;
        int writes = 0;
        QSocketNotifier reader(pair.a.Get(), QSocketNotifier::Read);
        QSocketNotifier writer(pair.a.Get(), QSocketNotifier::Write);
        QObject::connect(&writer, &QSocketNotifier::activated, [&] {
            // Writable at once; switched off so the loop does not spin on it.
            ++writes;
            writer.setEnabled(false);
            ASSERT_EQ(::write(pair.b.Get(), "x", 1), 1);
        });
        QObject::connect(&reader, &QSocketNotifier::activated, [&] {
            char byte = 0;
            const ssize_t n = ::read(pair.a.Get(), &byte, 1);
            if (n == 1) {
                ++reads;
                // The peer goes: the hang-up wakes the read notifier again.
                pair.b.Reset();
            } else if (n == 0) {
                reader.setEnabled(false);
                loop.quit();
            }
        });
        ExecWithDeadline(loop);
        EXPECT_EQ(writes, 1);
        EXPECT_EQ(reads, 1);
    });

    RunInEpollLoop([](EpollEventDispatcher&) {
        SocketPair first;
        SocketPair second;
        ASSERT_GE(first.a.Get(), 0);
        ASSERT_GE(second.a.Get(), 0);
        ASSERT_EQ(::write(first.b.Get(), "1", 1), 1);
        ASSERT_EQ(::write(second.b.Get(), "2", 1), 1);
        QEventLoop loop;
        auto one = std::make_unique<QSocketNotifier>(first.a.Get(), QSocketNotifier::Read);
        auto two = std::make_unique<QSocketNotifier>(second.a.Get(), QSocketNotifier::Read);
        int heard = 0;
        // Both are ready in the same pass: whichever comes first deletes the other.
        QObject::connect(one.get(), &QSocketNotifier::activated, [&] {
            ++heard;
            two.reset();
            one->setEnabled(false);
            QTimer::singleShot(50, &loop, &QEventLoop::quit);
        });
        QObject::connect(two.get(), &QSocketNotifier::activated, [&] {
            ++heard;
            one.reset();
            two->setEnabled(false);
            QTimer::singleShot(50, &loop, &QEventLoop::quit);
        });
        ExecWithDeadline(loop);
        EXPECT_EQ(heard, 1);
    });

    RunInEpollLoop([](EpollEventDispatcher&) {
        TempDir dir;
        const UniqueFd fd(::open(dir.File("plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(fd.Get(), 0);
        QEventLoop loop;
        QSocketNotifier file(fd.Get(), QSocketNotifier::Read);
        int heard = 0;
        QObject::connect(&file, &QSocketNotifier::activated, [&] {
            ++heard;
            file.setEnabled(false);
            loop.quit();
        });
        ExecWithDeadline(loop);
        EXPECT_EQ(heard, 1);
    });
}

// The loop's own set takes the service's handlers beside the notifiers: a descriptor added
// there is handed to its handler by the loop's wait, with no notifier in between, and a job
// queued on the set runs in the loop's thread.
TEST(EpollEventDispatcher, ServiceHandlersRunFromTheLoopsWait)
{
    RunInEpollLoop([](EpollEventDispatcher& dispatcher) {
        EXPECT_EQ(EpollEventDispatcher::LoopPollerOfThisThread(), &dispatcher.LoopPoller());
        SocketPair pair;
        ASSERT_GE(pair.a.Get(), 0);
        QEventLoop loop;
        struct Reader : PollHandler {
            std::function<void(std::uint32_t)> ready;
            void OnReady(std::uint32_t events) override { ready(events); }
        } reader;
        std::string got;
        reader.ready = [&](std::uint32_t) {
            char buffer[16];
            const ssize_t n = ::read(pair.a.Get(), buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<std::size_t>(n));
            if (got == "ping") {
                dispatcher.LoopPoller().Remove(pair.a.Get(), &reader);
                // Queued in this thread's loop, which the set belongs to.
                dispatcher.LoopPoller().QueueInLoop([&] { loop.quit(); });
            }
        };
        ASSERT_TRUE(dispatcher.LoopPoller().Add(pair.a.Get(), EPOLLIN, &reader));
        QTimer::singleShot(20, &loop, [&] { ASSERT_EQ(::write(pair.b.Get(), "ping", 4), 4); });
        ExecWithDeadline(loop);
        EXPECT_EQ(got, "ping");
    });
    // Under the toolkit's own loop there is no such set.
    EXPECT_EQ(EpollEventDispatcher::LoopPollerOfThisThread(), nullptr);
}

} // namespace
