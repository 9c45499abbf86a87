/*
 * Keeps one Row per parameter key and moves it between RAM states as reads, writes and sensor
 * actions are reported; the query methods read those rows back. unsaved() is the single test of
 * whether Flash is known to hold the shown value, and pendingEdit keeps that test's answer while a
 * row is Unread. clear() starts over with Idle rows showing the given values, and the update
 * methods add a default row for any key not seen before.
 */
#include "device/ParamFlashStates.h"

void ParamFlashStates::clear(const QMap<QString, qint64> &shown)
{
    rows.clear();
    for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
        Row r;
        r.shown = it.value();
        rows.insert(it.key(), r);
    }
}

void ParamFlashStates::readFromFlash(const QString &key, qint64 raw)
{
    // QMap's operator[] inserts a default Idle row for an unknown key, so a read of a key not
    // passed to clear() adds it.
    Row &r = rows[key];
    r.shown = raw;
    r.ram = Ram::Known;
    r.flash = raw;
    r.pendingEdit = false;
}

void ParamFlashStates::readFromRam(const QString &key, qint64 raw)
{
    Row &r = rows[key];
    r.shown = raw;
    r.ram = Ram::Known;
    // Flash is untouched, so the flag follows whether the Flash value still equals the new one:
    // with flash 5, a read of 7 sets pendingEdit and a read of 5 clears it.
    r.pendingEdit = unsaved(r);
}

void ParamFlashStates::written(const QString &key, qint64 raw)
{
    Row &r = rows[key];
    r.shown = raw;
    r.ram = Ram::Known;
    r.pendingEdit = unsaved(r);
}

void ParamFlashStates::notRead(const QString &key)
{
    Row &r = rows[key];
    // Only a Known row's shown value is the RAM value, so its unsaved state is kept in pendingEdit
    // before the row turns Unread; an already Unread row keeps its earlier flag.
    if (r.ram == Ram::Known)
        r.pendingEdit = unsaved(r);
    r.ram = Ram::Unread;
}

QMap<QString, qint64> ParamFlashStates::discarded()
{
    QMap<QString, qint64> shown;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Row &r = it.value();
        r.pendingEdit = false;
        if (r.flash) {
            // RAM holds the Flash value again, known or not: a row that was not read stays so.
            r.shown = *r.flash;
            shown.insert(it.key(), r.shown);
        } else {
            // With no Flash value known, what the reload put in RAM is unknown.
            r.ram = Ram::Unread;
        }
    }
    return shown;
}

void ParamFlashStates::factoryReset()
{
    for (Row &r : rows) {
        r.ram = Ram::Unread;
        r.flash.reset();
        r.pendingEdit = false;
    }
}

void ParamFlashStates::factoryResetUnknown()
{
    for (Row &r : rows) {
        if (r.ram == Ram::Known)
            r.pendingEdit = unsaved(r);
        // Idle rows stay Idle: no sensor value was ever claimed for them.
        if (r.ram != Ram::Idle)
            r.ram = Ram::Unread;
        r.flash.reset();
    }
}

void ParamFlashStates::restarted()
{
    factoryReset();
}

void ParamFlashStates::saved()
{
    for (Row &r : rows) {
        // A Known row's shown value is now in Flash; an Unread row with a pending edit saved an
        // unknown value, so its Flash value is forgotten.
        if (r.ram == Ram::Known)
            r.flash = r.shown;
        else if (r.pendingEdit)
            r.flash.reset();
        // A row not read and not written since: its RAM value is the Flash value already known,
        // or unknown in both.
        r.pendingEdit = false;
    }
}

void ParamFlashStates::saveUnknown()
{
    for (Row &r : rows) {
        // Flash is forgotten only where a done and an undone save would differ; pendingEdit stays
        // set, since the edit may still be unsaved.
        if (r.ram == Ram::Known ? unsaved(r) : r.pendingEdit)
            r.flash.reset();
    }
}

bool ParamFlashStates::unsaved(const Row &r)
{
    // An unknown Flash value always counts as unsaved.
    return !(r.flash && *r.flash == r.shown);
}

bool ParamFlashStates::isUnsaved(const QString &key) const
{
    const auto it = rows.constFind(key);
    return it != rows.constEnd() && it->ram == Ram::Known && unsaved(*it);
}

bool ParamFlashStates::isUnread(const QString &key) const
{
    const auto it = rows.constFind(key);
    return it != rows.constEnd() && it->ram == Ram::Unread;
}

bool ParamFlashStates::holdsUnsaved(const QString &key) const
{
    const auto it = rows.constFind(key);
    if (it == rows.constEnd())
        return false;
    switch (it->ram) {
    case Ram::Known:
        return unsaved(*it);
    case Ram::Unread:
        return it->pendingEdit;
    case Ram::Idle:
        break;
    }
    return false;
}

bool ParamFlashStates::anyUnsaved() const
{
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        if (holdsUnsaved(it.key()))
            return true;
    }
    return false;
}

bool ParamFlashStates::mayDifferFromFlash() const
{
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        // A row with unknown Flash counts even when Idle or Unread, since its cache may hold
        // anything.
        if (!it->flash || holdsUnsaved(it.key()))
            return true;
    }
    return false;
}

QMap<QString, qint64> ParamFlashStates::unsavedValues() const
{
    QMap<QString, qint64> out;
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        if (isUnsaved(it.key()))
            out.insert(it.key(), it->shown);
    }
    return out;
}
