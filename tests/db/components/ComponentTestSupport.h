#pragma once
// What the component tests share: a fresh session list for every test (the
// engine stopped at the end), a data folder, and checks of the platform's
// database errors by their exact text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/base/EngineErrors.h"
#include "db/components/ZEFTARDatabase.h"
#include "db/components/ZEFTARSession.h"
#include "db/components/ZEFTARTable.h"
#include "db/engine/Engine.h"
#include "tests/support/TempDir.h"

// The text of the EDatabaseError that action throws; fails the test when it
// throws none or something else.
inline std::string DatabaseErrorText(const std::function<void()>& action) {
  try {
    action();
  } catch (const EZEFTAREngineError& e) {
    ADD_FAILURE() << "engine error instead of a database error: " << e.what();
    return e.what();
  } catch (const EDatabaseError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no database error";
  return {};
}

// The engine error that action throws.
inline EZEFTAREngineError EngineErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EZEFTAREngineError& e) {
    return e;
  }
  ADD_FAILURE() << "no engine error";
  return EZEFTAREngineError(0);
}

class TComponentFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    FinalizeSessionList();
    SetPasswordDialogFunction(nullptr);
    EXPECT_FALSE(EngineInitialized());
  }

  // A component standing for a form or data module that owns others.
  static std::unique_ptr<TComponent> NewOwner(const std::string& name) {
    auto owner = std::make_unique<TComponent>(nullptr);
    owner->SetName(name);
    return owner;
  }

  TTempDir folder;
};

// A data module holding a database "FI50675" on the fixture's folder and the
// tables a test makes; every component goes before the engine stops.
class TTableComponentFixture : public TComponentFixture {
 protected:
  void OpenDatabase() {
    database = new TZEFTARDatabase(&module);
    database->SetDatabaseName("FI50675");
    database->SetKeepConnection(false);
    database->SetDirectory(folder.path().string());
  }
  void TearDown() override {
    while (module.ComponentCount() > 0) delete module.Components(module.ComponentCount() - 1);
    TComponentFixture::TearDown();
  }

  TZEFTARTable* NewTable(const std::string& name) {
    auto* t = new TZEFTARTable(&module);
    t->SetDatabaseName("FI50675");
    t->SetTableName(name);
    return t;
  }

  TComponent module{nullptr};
  TZEFTARDatabase* database = nullptr;
};
