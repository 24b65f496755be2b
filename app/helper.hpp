#pragma once
// The helper process: the local proxy and the control server on one event loop, from start-up to
// an orderly shutdown.

#include "common/files.hpp"

namespace vh {

// The helper-process role. Returns the exit status: 0 after an orderly shutdown or when another
// helper already serves; start-up failures end the process with status 1.
int runHelper(bool openPage);

// Sends all log output of the process to helper.log in the configuration directory, moving a log
// of more than 1 MiB aside to helper.log.1 first. Fails, opening nothing, when the folder is
// refused (another account's); a log that cannot be opened only discards the output.
Status setupLog();

}  // namespace vh
