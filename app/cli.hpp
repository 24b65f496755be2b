#pragma once
// The program's entry point and its roles: the arguments pick the helper process, the
// native-messaging host, installing or uninstalling, or a call to the running helper.
#include <string>
#include <vector>

namespace vh {

// Picks the one role the arguments (after the program name) ask for and runs it; returns the
// process's exit status.
int runMain(const std::vector<std::string>& args);
void usage();

}  // namespace vh
