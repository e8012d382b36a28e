// Cost of one filter evaluation per record: the resolved tree against its
// optimised copy (constants folded, prefix and LIKE tests made partial
// compares), over a small in-memory record.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "db/base/EngineErrors.h"
#include "db/expr/ExprEvaluator.h"
#include "db/expr/ExprOptimizer.h"
#include "db/expr/ExprResolver.h"
#include "db/expr/ExpressionParser.h"
#include "db/expr/ExpressionTree.h"

namespace {

// The sizes here must agree with Bind: Name's 32 bytes and Age's 4 are the ValueSize it reports.
struct TRecord {
  char Name[32] = "Smithson";
  int32_t Age = 40;
};

// Matches the spelling exactly and returns false for a name it does not know. The field numbers it
// hands out, 1 and 2, are what Value later selects on.
bool Bind(void*, TExpToken* Node) {
  if (Node->ColumnName == "Name") {
    Node->FieldNumber = 1;
    Node->DataType = DataType::String;
    Node->ValueSize = 32;
    return true;
  }
  if (Node->ColumnName == "Age") {
    Node->FieldNumber = 2;
    Node->DataType = DataType::Integer;
    Node->ValueSize = 4;
    return true;
  }
  return false;
}

void Value(void*, void* Context, TExpToken* Node) {
  auto* record = static_cast<TRecord*>(Context);
  Node->IsNull = 0;
  if (Node->FieldNumber == 1) {
    size_t n = std::strlen(record->Name) + 1;
    // The size is set before the copy and counts the terminator, so "Smithson" gives 9 rather than
    // the 32 declared in Bind.
    Node->SetValueSize(uint32_t(n));
    std::memcpy(Node->Value, record->Name, n);
  } else {
    std::memcpy(Node->Value, &record->Age, 4);
  }
}

TExpToken* Resolved(const std::string& text) {
  TExpressionParser parser;
  parser.ErrorCode = ZEFTAR_INVALIDFILTER;
  parser.ContextName = "filter expression";
  parser.SetText(text);
  // Reads the first token, so that ParseOrExpression has a current one to start from. The returned
  // tree belongs to the caller.
  parser.NextToken();
  TExpToken* tree = parser.ParseOrExpression(ParseFlag::Filter);
  ResolveExpression(ZEFTAR_INVALIDFILTER, "", "", "filter expression", tree, nullptr, nullptr, &Bind,
                    true, true);
  return tree;
}

void RunFilter(benchmark::State& state, const char* text, bool optimise) {
  TExpToken* tree = Resolved(text);
  // Without optimising, run is merely another name for tree; with it, run is a second tree, which
  // is why the cleanup below frees it separately.
  TExpToken* run = optimise ? OptimizeExpression(tree, nullptr, &Value, 0, 0, false, false) : tree;
  TRecord record;
  for (auto _ : state) {
    TExpToken* result = EvaluateExpression(run, &record, nullptr, &Value, 0, 0);
    benchmark::DoNotOptimize(result->Value[0]);
    // Each evaluation hands back a token that must be released within the pass, so its release is
    // part of the measured time.
    ReleaseExpToken(result);
  }
  if (optimise) FreeExpressionTree(run);
  FreeExpressionTree(tree);
}

// With Age 40 both sides hold, and 18 + 3 is the constant part that can fold to 21.
void BM_Comparison(benchmark::State& state) { RunFilter(state, "Age >= 18 + 3 AND Age < 65", state.range(0)); }
void BM_LikePrefix(benchmark::State& state) { RunFilter(state, "Name LIKE 'Smith%'", state.range(0)); }
void BM_Functions(benchmark::State& state) {
  RunFilter(state, "UPPER(SUBSTRING(Name FROM 1 FOR 5)) = UPPER('smith')", state.range(0));
}

}  // namespace

// Arg 0 times the resolved tree and Arg 1 the optimised one.
BENCHMARK(BM_Comparison)->Arg(0)->Arg(1);
BENCHMARK(BM_LikePrefix)->Arg(0)->Arg(1);
BENCHMARK(BM_Functions)->Arg(0)->Arg(1);
