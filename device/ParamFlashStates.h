#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// What the program knows, per parameter, of the sensor's RAM cache and of its Flash: the value the
// panel shows, whether that value is the one in RAM, and the value Flash is known to hold. Every
// action on the parameters (reads, writes, save, discard, factory reset) updates it, and the
// panel's markers, its Download button and the questions before the port closes all read it.
//
// A row counts as saved only when its RAM value is known and Flash is known to hold that same
// value. A row whose RAM value is not known (its read failed or was stopped) is named as not read,
// and counts as unsaved only when a value written since may still sit in RAM.
class ParamFlashStates
{
public:
    enum class Ram {
        Idle,   // no sensor yet (port closed, or its values not read so far): nothing claimed
        Known,  // the value shown is the one in the sensor's RAM cache
        Unread, // its last read failed or was stopped: the value shown is not the sensor's
    };

    struct Row
    {
        qint64 shown = 0;
        Ram ram = Ram::Idle;
        std::optional<qint64> flash; // the value Flash is known to hold
        // RAM may hold a value written since that Flash is not known to hold (kept while the row
        // is not read, so that such an edit is still asked about).
        bool pendingEdit = false;
    };

    // No sensor: every row shows the given value, nothing is known of RAM or Flash.
    void clear(const QMap<QString, qint64> &shown);

    // A read while the sensor's cache equals its Flash (on connect, after a discard, a factory
    // reset or a restart): the value is in RAM and in Flash.
    void readFromFlash(const QString &key, qint64 raw);
    // A read of the cache alone: what Flash holds is not learnt from it.
    void readFromRam(const QString &key, qint64 raw);
    // A value the sensor confirmed writing into its cache.
    void written(const QString &key, qint64 raw);
    // A read that failed or was stopped: the row shows no value of the sensor's.
    void notRead(const QString &key);

    // The sensor's cache was reloaded from its Flash. Rows whose Flash value is known show it
    // again (returned, key -> value); the others are not read until a read says what they hold.
    QMap<QString, qint64> discarded();
    // Factory defaults went to RAM and Flash: nothing is known until read again.
    void factoryReset();
    // A factory reset whose answer never came: it may or may not have been done. Nothing is known
    // until read again, and an edit may still be in RAM.
    void factoryResetUnknown();
    // The sensor restarted (after an upgrade): its cache was loaded from a Flash that the new
    // program may have changed; nothing is known until read again.
    void restarted();
    // The cache was saved to Flash: every row whose RAM value is known (or not written since) is
    // in Flash now; rows whose RAM value is not known hold an unknown value there.
    void saved();
    // A save whose answer never came: it may or may not have been done. Flash is known only where
    // both outcomes give the same value.
    void saveUnknown();

    Row row(const QString &key) const { return rows.value(key); }
    bool contains(const QString &key) const { return rows.contains(key); }
    // The row's shown value is the sensor's, but Flash is not known to hold it (marked).
    bool isUnsaved(const QString &key) const;
    // The row shows no value of the sensor's (named as not read).
    bool isUnread(const QString &key) const;
    // The row may hold a value in RAM that Flash does not: Download saves it, closing asks.
    bool holdsUnsaved(const QString &key) const;
    bool anyUnsaved() const;
    // Whether the cache may differ from Flash anywhere: a reload must discard before it reads.
    bool mayDifferFromFlash() const;
    // Rows marked as unsaved, key -> value shown.
    QMap<QString, qint64> unsavedValues() const;

private:
    static bool unsaved(const Row &r);
    QMap<QString, Row> rows;
};
