// The main of every C++ test program. ONNX Runtime's telemetry is turned off
// before any test can start ONNX Runtime, which reads ORT_DISABLE_TELEMETRY
// once, when its first environment is made, and otherwise leaves session
// files in the temporary folder and a database under ~/.cache: a test program
// run by hand leaves nothing behind, as under ctest (which sets it too).
#include <gtest/gtest.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
