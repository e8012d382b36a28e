#pragma once
// The pending-update model: what each door controller still has to receive.
//
// Per controller, four Boolean columns of its "Controllers" row, true while
// the item is still to be sent: "Cfg Required", "Holidays Required",
// "DateTime Required" and "Delete Holders" (erase the controller's holder
// memory before the next holder upload).
//
// Per holder row and per access-parameter row, the INTEGER column
// "Controllers": bit n (value 2^n) set means controller n has not yet
// accepted the row. Only bits 0 to 15 mean anything; clearing a bit also
// drops any bit above 15, so a damaged value heals on the first upload.
//
// Editors and the main window set flags and masks when the site changes; the
// communications clear them as controllers accept the data. These functions
// work on plain values: the callers read a row, apply the rule and post it.
#include <cstdint>
#include <span>

// A "Controllers" column value. Masks the program makes lie in 0 to 0xFFFF.
using TControllerMask = int32_t;

inline constexpr TControllerMask kAllControllersMask = 0xFFFF;

// 2^controller; throws std::out_of_range outside 0 to 15.
TControllerMask ControllerBit(int controller);
bool MaskHasController(TControllerMask mask, int controller);
// mask OR 2^controller; the other bits stay as they are.
TControllerMask MaskWithController(TControllerMask mask, int controller);
// mask AND (2^controller XOR 0xFFFF): also clears every bit above 15.
TControllerMask MaskWithoutController(TControllerMask mask, int controller);

// One Controllers row as the active mask needs it.
struct TControllerActivity {
  int DeviceID = 0;
  bool Active = false;
};

// Bit n set when the row with "DeviceID" n is active. Rows with a DeviceID
// outside 0 to 15 take no part.
TControllerMask ActiveControllerMask(std::span<const TControllerActivity> rows);

// True when a row's mask still names a controller that is active: the
// update-due tests and the upload indicators. A pending bit of an inactive
// controller does not count.
bool MaskDueForActive(TControllerMask mask, TControllerMask activeMask);

// Whether the frame builders send a row to a controller: its bit is set, or
// a full update ("cbUpdateAll") sends every row.
bool RowDueForController(TControllerMask mask, int controller, bool fullUpdate);

// A holder flagged for deletion (card number 0) leaves the table once no
// active controller still has to receive the deletion.
bool HolderIsPurgeable(int64_t cardNumber, TControllerMask mask, TControllerMask activeMask);

// Access parameters 0 ("Never Allowed") and 9 ("Always Allowed") are fixed:
// never uploaded, their mask always 0.
bool IsUploadableAccessParameter(int key);
// The mask an access-parameter row may hold: 0 for the fixed ones.
TControllerMask AccessParameterMask(int key, TControllerMask mask);

// ---------------------------------------------------------------------------
// Controller flags

enum class TPendingFlag { Config, Holidays, DateTime, DeleteHolders };

// The Controllers column of a flag: "Cfg Required", ...
const char* PendingFlagColumn(TPendingFlag flag);

// The pending part of one Controllers row, with its "Active".
struct TControllerPending {
  bool Active = false;
  bool CfgRequired = false;
  bool HolidaysRequired = false;
  bool DateTimeRequired = false;
  bool DeleteHolders = false;

  bool Get(TPendingFlag flag) const;
  void Set(TPendingFlag flag, bool value);
  // The flag is set and the controller is active: something to send.
  bool Due(TPendingFlag flag) const { return Active && Get(flag); }
  // All four flags at once.
  void SetAll(bool value);
};

// What a controller's change of state means for every holder's and access
// parameter's mask.
enum class TMaskChange { None, AddController, RemoveController };

// The controller editor's OK on a changed row (a deactivation already
// confirmed by the operator). An active controller needs its configuration;
// one that has just become active needs everything, and every row is marked
// for it; one just made inactive needs nothing, and is taken out of every
// mask.
TMaskChange ApplyControllerEdit(TControllerPending& row, bool wasActive);
// A holder's mask after a controller's change of state.
TControllerMask ApplyMaskChange(TControllerMask mask, int controller, TMaskChange change);
// The same for an access-parameter row: the fixed ones stay at 0.
TControllerMask ApplyAccessParameterMaskChange(int key, TControllerMask mask, int controller,
                                               TMaskChange change);

// A door-state button of the main window: the configuration carries the state.
void MarkDoorStateChanged(TControllerPending& row);
// A holiday added, changed or removed: every active controller needs them.
void MarkHolidaysPending(TControllerPending& row);
// A date and time upload starts: every active controller gets it.
void MarkDateTimePending(TControllerPending& row);
// A full update that resends everything ("cbUpdateAll"): configuration,
// holder erase and holidays for an active controller chosen for it.
void MarkForFullUpdate(TControllerPending& row);
// The bits a full update adds to every holder's and access parameter's
// mask (access parameters through AccessParameterMask): all active
// controllers, or the one current controller.
TControllerMask FullUpdateMask(bool allControllers, TControllerMask activeMask, int currentController);
// The configuration was read from the controller: the row matches it, and a
// controller that answers is in use.
void MarkConfigDownloaded(TControllerPending& row);
// The controller accepted the item of a flag.
void MarkAccepted(TControllerPending& row, TPendingFlag flag);
