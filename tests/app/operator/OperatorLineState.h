#pragma once
// What the controllers on the simulated line hold, held against the site's
// tables. Apart from the operator tests' sources because the comms codec and
// the application headers each name their own limits.
#include <string>
#include <vector>

class TCommsSiteData;

// The ways controller `address` of the simulator's dump differs from what
// the site's tables say it must hold after a full update: its
// configuration, every holder slot, the eight days of access parameters 1
// to 8, and the holidays of the twelve months from today's. Empty: none.
std::vector<std::string> LineDifferences(TCommsSiteData& site, const std::string& dump, int address);
// How many frames of `command` controller `address` took, by the dump.
int FramesTaken(const std::string& dump, int address, const std::string& command);
// The card slots controller `address` holds, by the dump.
std::vector<int> HolderSlots(const std::string& dump, int address);
