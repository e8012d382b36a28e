// SQL scripts as a user writes them: split into statements, each one's kind
// recognised and the statement prepared over a table of the fuzzer's own.
#include <cstdint>
#include <memory>
#include <string_view>

#include "db/base/EZEFTAREngineError.h"
#include "db/expr/ExpressionLiterals.h"
#include "db/sql/QueryStatement.h"
#include "db/sql/SqlScript.h"
#include "fuzz/FuzzSupport.h"

namespace {

TDataDirectory* Directory() {
  static TDataSession session(false);
  static TDataDirectory* dir = [] {
    session.SetPrivateDir(FuzzFolder().Path());
    TDataDirectory* d = session.OpenDataDir("Fuzz", FuzzFolder().Path(), false);
    TDataTable* t = nullptr;
    d->CreateTable("Holders", FuzzTableDefinition(), false, false, t);
    d->CloseTable(t, false, false, false);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view script(reinterpret_cast<const char*>(data), size);
  TDataDirectory* dir = Directory();
  for (const TScriptStatement& s : SplitSqlScript(script)) {
    try {
      GetScriptStatementKind(s.Text);
      auto statement = std::make_unique<TQueryStatement>(dir);
      statement->Prepare(s.Text);
    } catch (const EZEFTAREngineError&) {
    } catch (const EConvertError&) {
      // A number too large for its clause fails as any integer text does.
    }
  }
  return 0;
}
