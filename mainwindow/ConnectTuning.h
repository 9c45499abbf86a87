#pragma once

// Reply limits of the reads that the connect workflow makes on its own (identity and the baud
// recovery's identity probes, the parameter reads, the LUT health read after a connect), and of the
// other reads of all parameters: the reload after a firmware upgrade and the panel's read-back
// (重载, after 初始化, after a discard of unsaved edits), and the least reply limit of the
// background debug poll (taken when the window is made). The program runs with these defaults;
// a test that is not about them gives them limits that a loaded machine meets.
struct ConnectTuning
{
    int identityTimeoutMs = 120;
    int identityRetries = 3;
    int probeIdentityTimeoutMs = 180; // per rate of the high-baud recovery
    int probeIdentityRetries = 2;
    int paramTimeoutMs = 250; // each of the 20 parameter reads of a connect
    int paramRetries = 3;
    int reloadParamTimeoutMs = 180; // each parameter read of the reload after a firmware upgrade
    int reloadParamRetries = 4;
    int readBackTimeoutMs = 250; // each parameter read of the panel's read-back
    int readBackRetries = 3;
    double lutHealthIdleSec = 0.3;
    int debugPollLeastTimeoutMs = 0; // 0: each debug poll waits as long as the line's rate calls for
};

const ConnectTuning &connectTuning();
void setConnectTuningForTesting(const ConnectTuning &tuning);
