#pragma once
// The database components ask the operator through dialogs of their own:
// the password of an encrypted table that the session does not hold (a
// backup restored from another site, say), and the login of a database
// server. The program installs them once, before the first table opens.
void InstallSessionDialogs();
