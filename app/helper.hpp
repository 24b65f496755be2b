#pragma once

namespace vh {

// The helper-process role. Returns the exit status: 0 after an orderly shutdown or when another
// helper already serves; start-up failures end the process with status 1.
int runHelper(bool openPage);

}  // namespace vh
