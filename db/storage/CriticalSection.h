#pragma once
// The guard of every shared structure of the storage files: the file list,
// each shared open file, the caches. It is re-entrant, because a caller that
// makes a seek and the following transfer one step holds the file's guard
// while the file's own operations take it again. Where two guards are held,
// the file list's is always taken before a file's.
#include <mutex>

#include "db/base/ReentrantLock.h"

using TCriticalSection = TReentrantLock;
using TCriticalSectionLock = std::lock_guard<TCriticalSection>;
