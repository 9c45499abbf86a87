#pragma once

// Ties a stand-alone simulator to the process that started it, when that process asks for it by
// putting its own id into ZOR_SIM_PARENT_PID: the simulator is sent SIGTERM as soon as that
// process ends, however it ends (also by SIGKILL, and also when it had become the controller by
// exec). Returns false when the parent is gone already, so the simulator should not start at all.
// Without the variable nothing is tied and the result is true.
bool endWithParent();
