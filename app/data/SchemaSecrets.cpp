#include "app/data/SchemaSecrets.h"

#include <stdexcept>

#include "app/data/Settings.h"
#include "app/data/ZRKToolbox.h"
#include "db/base/Win1252.h"

namespace {

// A setting's value as an engine string, checked by the rule of its kind.
std::string ReadEngineText(TZRKToolbox& store, const char* name, const char* defaultValue,
                           void (*check)(std::string_view)) {
  std::string utf8 = store.ReadValue(name, TVariant::String(defaultValue)).AsString();
  std::string engine = Utf8ToWin1252(utf8);
  try {
    // A character the engine's code page lacks would silently become '?',
    // and the table would be encrypted with a password no one typed.
    if (Win1252ToUtf8(engine) != utf8)
      throw std::invalid_argument("It holds a character the database cannot store");
    check(engine);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("Setting \"") + name + "\": " + e.what());
  }
  return engine;
}

}  // namespace

TSchemaSecrets ReadSchemaSecrets(TZRKToolbox& dataStore) {
  TSchemaSecrets secrets;
  secrets.UsersTablePassword = ReadEngineText(dataStore, kUsersTablePassword, kDefaultUsersTablePassword,
                                              &CheckUsersTablePassword);
  secrets.AdministratorPassword = ReadEngineText(dataStore, kDefaultAdminPassword,
                                                 kDefaultAdministratorPassword, &CheckAdministratorPassword);
  return secrets;
}

TSchemaSecrets ReadSchemaSecrets() {
  TZRKToolbox store;
  store.SetApplicationName(kDataAppName);
  return ReadSchemaSecrets(store);
}

std::string SiteCreateTablesScript() { return CreateTablesScript(ReadSchemaSecrets()); }
