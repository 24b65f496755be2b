// The tests' entry point, set up like the program's own: SIGPIPE ignored, and argv[0] told to the
// platform layer, which is where a system without /proc learns the running program's path.
#include <gtest/gtest.h>

#include <csignal>

#include "instance/platform.hpp"

int main(int argc, char** argv) {
  // As in the program: a peer that went away fails a write instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  vh::setProgramName(argc > 0 ? argv[0] : "");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
