// The operator suite's main: one application object for every scenario, as
// the program has one, named as the program names itself.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quorvix Vanto Administrator");
  QApplication::setApplicationDisplayName("Quorvix Vanto Administrator");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
