#pragma once
// The helper process: the local proxy and the control server on one event loop, from start-up to
// an orderly shutdown.

namespace vh {

// The helper-process role. Returns the exit status: 0 after an orderly shutdown or when another
// helper already serves; start-up failures end the process with status 1.
int runHelper(bool openPage);

// Sends all log output of the process to helper.log in the configuration directory, moving a log
// of more than 1 MiB aside to helper.log.1 first.
void setupLog();

}  // namespace vh
