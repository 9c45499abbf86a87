#pragma once

// Shared pieces of the fuzz targets. Each target is a check function that feeds one input to a
// reader of outside bytes and verifies what the reader promises; a broken promise throws
// FuzzPromiseBroken. Built with ZOR_FUZZ_ENTRY the target source also carries libFuzzer's entry
// point (one executable per target); without it the check functions are linked into the corpus
// replay test of the normal suite.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

struct FuzzPromiseBroken : std::logic_error
{
    using std::logic_error::logic_error;
};

[[noreturn]] inline void fuzzFail(const char *file, int line, const QString &what)
{
    throw FuzzPromiseBroken(std::string(file) + ":" + std::to_string(line) + ": " + what.toStdString());
}

#define FUZZ_REQUIRE(cond, what)                                                                   \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fuzzFail(__FILE__, __LINE__, (what));                                                  \
    } while (0)

// Reads an input front to back; past its end every read gives zeros or empty arrays, so a short
// input is still a complete (if dull) scenario.
class FuzzInput
{
public:
    explicit FuzzInput(const QByteArray &bytes) : data(bytes) {}

    bool atEnd() const { return pos >= data.size(); }
    int remaining() const { return data.size() - pos; }

    quint8 byte() { return atEnd() ? 0 : quint8(data.at(pos++)); }
    quint16 u16() { return quint16(byte() | (byte() << 8)); }
    quint32 u32() { return quint32(u16()) | (quint32(u16()) << 16); }
    bool flag() { return byte() & 1; }
    // A value in [0, n) (n > 0).
    int below(int n) { return n <= 256 ? byte() % n : u16() % n; }

    QByteArray bytes(int n)
    {
        n = qMax(0, qMin(n, remaining()));
        const QByteArray out = data.mid(pos, n);
        pos += n;
        return out;
    }
    QByteArray rest() { return bytes(remaining()); }

private:
    QByteArray data;
    int pos = 0;
};

using FuzzCheck = void (*)(const QByteArray &input);

#ifdef ZOR_FUZZ_ENTRY
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

#define ZOR_FUZZ_TARGET(check)                                                                     \
    extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)                                   \
    {                                                                                              \
        static QCoreApplication app(*argc, *argv);                                                 \
        return 0;                                                                                  \
    }                                                                                              \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)                        \
    {                                                                                              \
        try {                                                                                      \
            check(QByteArray(reinterpret_cast<const char *>(data), int(size)));                    \
        } catch (const FuzzPromiseBroken &broken) {                                                \
            std::fprintf(stderr, "promise broken: %s\n", broken.what());                           \
            std::abort();                                                                          \
        }                                                                                          \
        return 0;                                                                                  \
    }
#else
#define ZOR_FUZZ_TARGET(check)
#endif

// The check functions, one per target (the target's name is its source file's name).
void checkConfFile(const QByteArray &input);
void checkModbusFrames(const QByteArray &input);
void checkDebugStream(const QByteArray &input);
void checkLutHealth(const QByteArray &input);
void checkLutTable(const QByteArray &input);
void checkIntelHex(const QByteArray &input);
void checkLoaderReply(const QByteArray &input);
void checkFirmwareMeta(const QByteArray &input);
void checkVersionList(const QByteArray &input);
void checkRecordFile(const QByteArray &input);
void checkOwedReplies(const QByteArray &input);
void checkThicknessLink(const QByteArray &input);
