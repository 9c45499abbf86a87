// Every test runs with a home of its own: HOME and the XDG folders of the user's files point into
// a temporary folder made for the test's process and removed when it ends. So nothing a test runs
// writes into the user's folders: not the check-mark icon the style sheet draws into the cache
// folder, not the per-user settings, not a file dialog's last folder, not QStandardPaths in its
// test mode (which writes under HOME), nor a program the test starts. Built into each test
// executable, not into the support library, so that it is there before main() runs.

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdlib>

namespace {

class TestHome
{
public:
    TestHome()
    {
        QByteArray base = qgetenv("TMPDIR");
        if (base.isEmpty())
            base = "/tmp";
        QByteArray pattern = base + "/zor_test_home_XXXXXX";
        if (!mkdtemp(pattern.data()))
            return;
        path = pattern;
        qputenv("HOME", path);
        qputenv("XDG_CACHE_HOME", path + "/.cache");
        qputenv("XDG_CONFIG_HOME", path + "/.config");
        qputenv("XDG_DATA_HOME", path + "/.local/share");
        qputenv("XDG_STATE_HOME", path + "/.local/state");
    }

    ~TestHome()
    {
        if (!path.isEmpty())
            QDir(QFile::decodeName(path)).removeRecursively();
    }

    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

private:
    QByteArray path;
};

const TestHome home;

} // namespace
