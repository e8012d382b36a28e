#pragma once
// The English texts of the communications' language constants. Registered
// by the sequencer's constructor; a language file overrides them.
void RegisterCommsTexts();
