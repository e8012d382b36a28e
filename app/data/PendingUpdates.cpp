/*
 * Holds the rules for what is still to be sent, as bit arithmetic on masks and changes to one
 * row's flags; nothing here reads or writes a table. An edit runs in two steps:
 * ApplyControllerEdit sets the row's flags and returns the change, which the caller then applies
 * to each holder and access-parameter mask. Single-bit work passes through ControllerBit, so a bad
 * controller number throws there.
 */
#include "app/data/PendingUpdates.h"

#include <stdexcept>
#include <string>

#include "app/data/Schema.h"

// The range is tested before the shift, as shifting by a negative or too large count is undefined.
// Controller 3 gives 8.
TControllerMask ControllerBit(int controller) {
  if (controller < 0 || controller >= kControllerCount)
    throw std::out_of_range("Controller " + std::to_string(controller) + " is outside 0 to " +
                            std::to_string(kControllerCount - 1));
  return TControllerMask(1) << controller;
}

bool MaskHasController(TControllerMask mask, int controller) { return (mask & ControllerBit(controller)) != 0; }

TControllerMask MaskWithController(TControllerMask mask, int controller) { return mask | ControllerBit(controller); }

TControllerMask MaskWithoutController(TControllerMask mask, int controller) {
  // The XOR inverts the bit within the low 16 bits: for controller 2, 0x0004 becomes 0xFFFB, and a
  // mask of 0x10005 ends as 0x0001.
  return mask & (ControllerBit(controller) ^ kAllControllersMask);
}

TControllerMask ActiveControllerMask(std::span<const TControllerActivity> rows) {
  // Keyed by DeviceID rather than by row position, so that a missing or
  // extra row cannot move another controller's bit.
  TControllerMask mask = 0;
  // The range test must come before ControllerBit, which would throw and lose the whole mask over
  // one stray row.
  for (const TControllerActivity& row : rows)
    if (row.Active && row.DeviceID >= 0 && row.DeviceID < kControllerCount) mask |= ControllerBit(row.DeviceID);
  return mask;
}

bool MaskDueForActive(TControllerMask mask, TControllerMask activeMask) {
  return (mask & activeMask & kAllControllersMask) != 0;
}

bool RowDueForController(TControllerMask mask, int controller, bool fullUpdate) {
  // On a full update the controller number is not looked at, so an invalid one throws only when
  // fullUpdate is false.
  return fullUpdate || MaskHasController(mask, controller);
}

bool HolderIsPurgeable(int64_t cardNumber, TControllerMask mask, TControllerMask activeMask) {
  // With mask 0x0005, a deleted holder stays while controller 0 or 2 is active; with only
  // controller 1 active it can go.
  return cardNumber == 0 && !MaskDueForActive(mask, activeMask);
}

bool IsUploadableAccessParameter(int key) {
  return key > kNeverAllowedAccessParameter && key < kAlwaysAllowedAccessParameter;
}

TControllerMask AccessParameterMask(int key, TControllerMask mask) {
  return IsUploadableAccessParameter(key) ? mask : 0;
}

const char* PendingFlagColumn(TPendingFlag flag) {
  switch (flag) {
    case TPendingFlag::Config: return kColCfgRequired;
    case TPendingFlag::Holidays: return kColHolidaysRequired;
    case TPendingFlag::DateTime: return kColDateTimeRequired;
    case TPendingFlag::DeleteHolders: return kColDeleteHolders;
  }
  // Reached only by a value outside the enumerators, such as a cast can make.
  throw std::logic_error("unknown pending flag");
}

bool TControllerPending::Get(TPendingFlag flag) const {
  switch (flag) {
    case TPendingFlag::Config: return CfgRequired;
    case TPendingFlag::Holidays: return HolidaysRequired;
    case TPendingFlag::DateTime: return DateTimeRequired;
    case TPendingFlag::DeleteHolders: return DeleteHolders;
  }
  throw std::logic_error("unknown pending flag");
}

void TControllerPending::Set(TPendingFlag flag, bool value) {
  switch (flag) {
    case TPendingFlag::Config: CfgRequired = value; return;
    case TPendingFlag::Holidays: HolidaysRequired = value; return;
    case TPendingFlag::DateTime: DateTimeRequired = value; return;
    case TPendingFlag::DeleteHolders: DeleteHolders = value; return;
  }
  throw std::logic_error("unknown pending flag");
}

void TControllerPending::SetAll(bool value) {
  CfgRequired = HolidaysRequired = DateTimeRequired = DeleteHolders = value;
}

// row.Active already holds the edited state, so the caller must keep the earlier one and pass it
// as wasActive.
TMaskChange ApplyControllerEdit(TControllerPending& row, bool wasActive) {
  if (row.Active) {
    row.CfgRequired = true;
    // The controller was active before as well: its other flags keep what is pending, and the
    // masks stay.
    if (wasActive) return TMaskChange::None;
    row.SetAll(true);
    return TMaskChange::AddController;
  }
  if (!wasActive) return TMaskChange::None;
  row.SetAll(false);
  return TMaskChange::RemoveController;
}

TControllerMask ApplyMaskChange(TControllerMask mask, int controller, TMaskChange change) {
  switch (change) {
    case TMaskChange::None: return mask;
    case TMaskChange::AddController: return MaskWithController(mask, controller);
    case TMaskChange::RemoveController: return MaskWithoutController(mask, controller);
  }
  throw std::logic_error("unknown mask change");
}

TControllerMask ApplyAccessParameterMaskChange(int key, TControllerMask mask, int controller,
                                               TMaskChange change) {
  // Any change of state also brings a fixed parameter's mask back to 0.
  if (change == TMaskChange::None) return mask;
  // For key 9, adding controller 2 to mask 0 gives 4 at first, and AccessParameterMask turns that
  // back to 0.
  return AccessParameterMask(key, ApplyMaskChange(mask, controller, change));
}

void MarkDoorStateChanged(TControllerPending& row) { row.CfgRequired = true; }

// An assignment, not only a set: an inactive controller loses a flag left over from before.
void MarkHolidaysPending(TControllerPending& row) { row.HolidaysRequired = row.Active; }

void MarkDateTimePending(TControllerPending& row) { row.DateTimeRequired = row.Active; }

void MarkForFullUpdate(TControllerPending& row) {
  // DateTimeRequired is left as it was.
  row.CfgRequired = row.Active;
  row.DeleteHolders = row.Active;
  row.HolidaysRequired = row.Active;
}

TControllerMask FullUpdateMask(bool allControllers, TControllerMask activeMask, int currentController) {
  // The single controller's bit is returned whether or not it is active.
  return allControllers ? (activeMask & kAllControllersMask) : ControllerBit(currentController);
}

void MarkConfigDownloaded(TControllerPending& row) {
  // Only this flag is cleared; the other three stay pending.
  row.CfgRequired = false;
  row.Active = true;
}

void MarkAccepted(TControllerPending& row, TPendingFlag flag) { row.Set(flag, false); }
