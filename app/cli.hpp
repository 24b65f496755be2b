#pragma once
#include <string>
#include <vector>

namespace vh {

// Picks the one role the arguments (after the program name) ask for and runs it; returns the
// process's exit status.
int runMain(const std::vector<std::string>& args);
void usage();

}  // namespace vh
