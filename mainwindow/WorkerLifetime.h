#pragma once

class QThread;

// Ends the life of a worker thread whose result has been handled: asks its event loop to quit,
// waits up to waitMs for the thread to end and deletes the object later. A thread still running
// after the wait is never destroyed under it: its deletion waits for its finished signal.
void retireWorkerThread(QThread *worker, unsigned long waitMs = 1000);
