#pragma once

// Wait cursor for the length of a blocking link operation; restore() ends it early.
class TgWaitCursor
{
public:
    TgWaitCursor();
    ~TgWaitCursor();
    TgWaitCursor(const TgWaitCursor &) = delete;
    TgWaitCursor &operator=(const TgWaitCursor &) = delete;

    void restore();

private:
    bool active = true;
};
