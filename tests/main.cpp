// The tests' entry point, set up like the program's own: SIGPIPE ignored, and argv[0] told to the
// platform layer, which is where a system without /proc learns the running program's path.
#include <gtest/gtest.h>

#include <csignal>

#include "instance/client.hpp"
#include "instance/platform.hpp"

int main(int argc, char** argv) {
  // As in the program: a peer that went away fails a write instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  vh::setProgramName(argc > 0 ? argv[0] : "");
  // The helpers these programs find run the built program, not the test program.
  const std::string binary = VH_BINARY;
  vh::clientLimits().helperProgram = binary.substr(binary.rfind('/') + 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
