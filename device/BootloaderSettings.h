#pragma once

#include <QByteArray>
#include <QString>

// Two constants of the sensor's firmware, kept as settings so that a device generation with other
// values needs no new build. Both are read from conf.ini beside the program (the file AppConfig
// reads), with the rules of every key there: key names in any case, the value taken whole:
//   boot_jump_guard  the 16-bit value the user program accepts, written to register 0x003C, as
//                    the order to restart into its bootloader; hexadecimal like 0x5A5A or decimal
//   boot_force_tag   the 4 ASCII characters of the bootloader's force-loader command (0x10)
// A missing or malformed value keeps the default below; a malformed one is logged as a warning
// that names the key.
constexpr quint16 kDefaultBootJumpGuard = 0x5A5A;
constexpr char kDefaultBootForceTag[] = "ZORB";

// Values in use; the first call loads conf.ini beside the program unless a load or a test
// override came first. Safe to call from any thread.
quint16 bootJumpGuard();
QByteArray bootForceTag();

// Reads both keys from the given INI file; keys that are absent or malformed fall back to the
// defaults.
void loadBootloaderSettings(const QString &confPath);

// Test seam: fixes both values until the next load or override.
void setBootloaderSettingsForTesting(quint16 guard, const QByteArray &tag);
