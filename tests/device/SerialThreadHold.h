#pragma once

// Shared by the device-link tests: holds a client's serial thread (in a signal handler) while
// bytes reach its port, so that what the test places "in time" or "late" is placed by the client's
// own state, not by how fast a busy machine runs the simulator. A reply that is in the port when
// the held thread comes back is there however late the thread got round to it: the client's
// readers take what has arrived when their limit passes.
//
// One hold at a time per process (the signal handler's state is static).

#include "ClientTestUtil.h"

#include <QElapsedTimer>

#include <atomic>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>

class SerialThreadHold
{
public:
    explicit SerialThreadHold(ProbeClient &client)
    {
        struct sigaction hold {};
        hold.sa_handler = &SerialThreadHold::onSignal;
        sigemptyset(&hold.sa_mask);
        // Installed once and left in place: a signal that reaches the thread after the hold's end
        // must find a handler that returns at once, not the default action (which ends the process).
        static const bool handlerInstalled = sigaction(SIGUSR2, &hold, nullptr) == 0;
        installed = handlerInstalled;
        releases = holds.load();
        active = true;
        expected = 0;
        serial = client.run([] { return pthread_self(); });
        fd = client.portHandle();
    }
    ~SerialThreadHold()
    {
        stopReleasing();
        active = false; // a hold still to begin returns at once
        releases = holds.load();
    }
    bool isValid() const { return installed && fd >= 0; }

    // Holds the serial thread from any thread (a simulator handler's included); the hold is meant
    // to last until `bytes` wait in the client's port (see releaseWhenQueued, releaseEachHold).
    void hold(int bytes) const
    {
        expected = bytes;
        pthread_kill(serial, SIGUSR2);
    }
    // Holds begun and not let go.
    static bool isHeld() { return holds.load() > releases.load(); }
    bool waitHeld(int timeoutMs = 30000) const
    {
        QElapsedTimer t;
        t.start();
        while (!isHeld() && t.elapsed() < timeoutMs)
            sleepMs(1);
        return isHeld();
    }
    // Bytes waiting in the port that the client has not read yet.
    int queued() const
    {
        int n = 0;
        return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
    }
    bool waitQueued(int bytes, int timeoutMs = 30000) const
    {
        QElapsedTimer t;
        t.start();
        while (queued() < bytes && t.elapsed() < timeoutMs)
            sleepMs(1);
        return queued() >= bytes;
    }
    void release() { releases = holds.load(); }
    // Waits for a hold, then for its bytes, and lets the thread go; false when either never came.
    bool releaseWhenQueued(int timeoutMs = 30000)
    {
        const bool ok = waitHeld(timeoutMs) && waitQueued(expected.load(), timeoutMs);
        release();
        return ok;
    }

    // From now on a thread of the test lets every hold go once its bytes wait in the port (or
    // after a bound, counted in misses()): the test can call the client directly meanwhile.
    void releaseEachHold()
    {
        stopReleasing();
        running = true;
        releaser = std::thread([this] {
            while (running) {
                if (isHeld()) {
                    if (!waitQueued(expected.load(), 5000))
                        ++missed;
                    release();
                }
                sleepMs(1);
            }
        });
    }
    void stopReleasing()
    {
        running = false;
        if (releaser.joinable())
            releaser.join();
    }
    // Holds let go without their bytes.
    int misses() const { return missed.load(); }

private:
    static void sleepMs(long ms)
    {
        const struct timespec pause{0, ms * 1000000L};
        nanosleep(&pause, nullptr);
    }
    static void onSignal(int)
    {
        if (!active)
            return;
        const int mine = ++holds;
        while (active && releases.load() < mine)
            sleepMs(1);
    }

    inline static std::atomic<int> holds{0};
    inline static std::atomic<int> releases{0};
    inline static std::atomic<bool> active{false};
    mutable std::atomic<int> expected{0};
    std::atomic<bool> running{false};
    std::atomic<int> missed{0};
    std::thread releaser;
    bool installed = false;
    pthread_t serial {};
    int fd = -1;
};
