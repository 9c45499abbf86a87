/*
 * Opens a pseudo-terminal pair and puts both ends in raw mode. The master is made non-blocking,
 * both descriptors are close-on-exec, and both are kept until destruction. On failure the error
 * text is kept and both descriptors stay -1.
 */
#include "sim/SimPty.h"

#include <asm/ioctls.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {
// The kernel's termios2 (asm/termbits.h clashes with glibc's termios.h, so it is spelt out here).
struct termios2
{
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    // The layout must match the kernel's struct exactly, because TCGETS2 fills it by address.
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};

void makeRaw(int fd)
{
    struct termios t;
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
}
} // namespace

SimPty::SimPty()
{
    char name[256] = {};
    // The name buffer receives the slave's path; terminal settings and window size are left at
    // their defaults.
    if (::openpty(&masterFd, &slaveFd, name, nullptr, nullptr) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        masterFd = slaveFd = -1;
        return;
    }
    makeRaw(masterFd);
    makeRaw(slaveFd);
    ::fcntl(masterFd, F_SETFL, ::fcntl(masterFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(masterFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(slaveFd, F_SETFD, FD_CLOEXEC);
    path = QString::fromLocal8Bit(name);
}

SimPty::~SimPty()
{
    if (slaveFd >= 0)
        ::close(slaveFd);
    if (masterFd >= 0)
        ::close(masterFd);
}

int SimPty::hostBaud() const
{
    if (masterFd < 0)
        return 0;
    termios2 t {};
    if (::ioctl(masterFd, TCGETS2, &t) != 0)
        return 0;
    // c_ospeed holds the rate as a plain number, including non-standard rates.
    return static_cast<int>(t.c_ospeed);
}
