// Expression trees as a server sends them: read from the bytes, written
// again and read back.
#include <cstdint>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/expr/ExpressionTree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TExpToken* tree = nullptr;
  try {
    ReadExpressionTree(data, size, tree, "Fuzz");
    std::vector<uint8_t> bytes;
    WriteExpressionTree(tree, bytes);
    TExpToken* again = nullptr;
    ReadExpressionTree(bytes.data(), bytes.size(), again, "Fuzz");
    FreeExpressionTree(again);
  } catch (const EZEFTAREngineError&) {
  }
  FreeExpressionTree(tree);
  return 0;
}
