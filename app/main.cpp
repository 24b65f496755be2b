#include <signal.h>

#include <string>
#include <vector>

#include "app/cli.hpp"
#include "instance/platform.hpp"

int main(int argc, char** argv) {
  // A peer that goes away mid-write must fail that write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  vh::setProgramName(argc > 0 ? argv[0] : "");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vh::runMain(args);
}
