#pragma once
// The built-in secrets of the site database come from the settings, with the
// built-in values as defaults: the password "Users" is encrypted with (which
// the sessions must be given before the table opens) and the first
// Administrator account's password (which the login dialog types in after a
// database was created). Both are read from the key "Quorvix Vanto\Data".
//
// The table password is the stored table's password: a database keeps the
// one it was created with, so changing the setting later locks the program
// out of an existing "Users" table.
#include "app/data/Schema.h"

class TZRKToolbox;

// From a store opened on "Quorvix Vanto\Data". The values come back as
// Windows-1252 engine strings and are checked as CheckSchemaSecrets does;
// a value the code page cannot hold or the engine would refuse throws
// std::invalid_argument naming the setting.
TSchemaSecrets ReadSchemaSecrets(TZRKToolbox& dataStore);
// The same through a store of its own.
TSchemaSecrets ReadSchemaSecrets();
// The whole table-creation script with the site's secrets.
std::string SiteCreateTablesScript();
