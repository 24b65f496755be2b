// The tests' entry point: like the program's own, it tells the platform layer its argv[0], which
// is where a system without /proc learns the running program's path.
#include <gtest/gtest.h>

#include "instance/platform.hpp"

int main(int argc, char** argv) {
  vh::setProgramName(argc > 0 ? argv[0] : "");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
