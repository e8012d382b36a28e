// Filter texts as a user or a saved view gives them: parsed with the filter
// grammar, bound to a table's fields, normalised, written as a tree for a
// server and read back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/engine/FilterPreparation.h"
#include "db/expr/ExpressionParser.h"
#include "db/expr/ExpressionTree.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool Bind(void* data, TExpToken* node) {
  static const std::vector<TFieldDescriptor> fields = FuzzTableDefinition().Fields;
  for (const TFieldDescriptor& f : fields)
    if (f.Name().size() == node->ColumnName.size() &&
        strncasecmp(f.Name().c_str(), node->ColumnName.c_str(), f.Name().size()) == 0)
      return BindFilterColumn(node, &f);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TExpressionParser parser;
  TExpToken* tree = nullptr;
  try {
    tree = ParseFilterText(parser, text, "Fuzz", "Holders");
    ResolveFilterTree(tree, "Fuzz", "Holders", nullptr, &Bind);
    NormalizeFilterComparisons(tree);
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
