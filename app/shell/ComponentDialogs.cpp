/*
 * Forwards the program's start-up call to the database components' own installer.
 */
#include "app/shell/ComponentDialogs.h"

#include "db/components/gui/ZEFTARPasswordDialog.h"

void InstallSessionDialogs() { InstallComponentDialogs(); }
