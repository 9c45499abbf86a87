#pragma once

#include <QEventLoop>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

// Keeps the program's windows alive during a run of blocking device calls that may take seconds
// (a connect on a line where nothing answers): run() carries out one call on a helper thread
// while this thread's event loop turns, so windows repaint and timers run. While the object
// lives, what the user does to any window of the program (clicks, keys, the wheel, closing a
// window) is dropped, not kept for later: nothing the user does can run inside the calls, except
// on the widgets let through (a way to stop the wait) and closing the windows let through (which
// then decide what a close during the wait means).
class ResponsiveWait : public QObject
{
public:
    ResponsiveWait();
    ~ResponsiveWait() override;

    // Clicks and keys aimed at `widget` or its children reach it.
    void letInputThrough(QWidget *widget);
    // The window system's request to close `window` reaches it.
    void letCloseThrough(QWidget *window);

    template <typename F>
    auto run(F &&call) -> decltype(call())
    {
        using R = decltype(call());
        std::optional<R> result;
        std::exception_ptr error;
        std::unique_ptr<QThread> helper(QThread::create([&] {
            try {
                result.emplace(call());
            } catch (...) {
                error = std::current_exception();
            }
        }));
        QEventLoop loop;
        QObject::connect(helper.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        helper->start();
        loop.exec();
        helper->wait();
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *targetOf(QObject *watched, QEvent *event) const;

    QList<QPointer<QWidget>> inputTargets;
    QList<QPointer<QWidget>> closeTargets;
};
