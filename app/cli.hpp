#pragma once
// app/: the program's entry point (main.cpp) and its roles. The command line picks one: the
// helper process (helper.hpp), the native-messaging host and install/uninstall (browser/), or a
// call to the running helper (instance/client.hpp). Nothing below app/ includes it.
#include <string>
#include <vector>

namespace vh {

// Picks the one role the arguments (after the program name) ask for and runs it; returns the
// process's exit status.
int runMain(const std::vector<std::string>& args);
void usage();

}  // namespace vh
