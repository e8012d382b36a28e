/*
 * Compares what a simulated controller holds, read from a JSON dump of the simulator, with what
 * the site's own data would put there. Each query loads the dump into a fresh simulator and takes
 * one controller out by address, so no state is kept between calls. Differences come back as
 * readable lines, and an empty list means that everything compared agrees.
 */
#include "tests/app/operator/OperatorLineState.h"

#include <QDate>
#include <map>

#include "comms/ControllerCommands.h"
#include "comms/ControllerMessages.h"
#include "comms/SiteData.h"
#include "tools/controller_sim/ControllerSimulator.h"
#include "tools/controller_sim/Json.h"

namespace {

TSimulatedController ControllerOf(const std::string& dump, int address) {
  TControllerSimulator line;
  line.Load(TJson::Parse(dump), 0);
  return line.Controller(address);
}

std::string HolderText(const THolderRecord& h) {
  return "slot " + std::to_string(h.Slot) + " card " + std::to_string(h.CardNumber) + " apb " +
         std::to_string(h.Apb) + " A " + std::to_string(h.AccessA) + " B " + std::to_string(h.AccessB);
}

}  // namespace

std::vector<std::string> LineDifferences(TCommsSiteData& site, const std::string& dump, int address) {
  std::vector<std::string> out;
  const TSimulatedController c = ControllerOf(dump, address);
  const std::string who = "controller " + std::to_string(address) + ": ";

  const std::optional<TControllerRow> row = site.FindController(address);
  // Without the site's row there is no configuration to compare with, so this is the one
  // difference that ends the comparison early.
  if (!row) return {who + "no row in the site"};
  if (!(c.Config == ConfigFromRow(*row))) out.push_back(who + "configuration differs");

  std::map<int, THolderRecord> holders;
  for (const THolderRow& h : site.Holders()) {
    // Encoding the row for this address and decoding it again gives the expected record in the
    // same form as the controller's, so the two compare directly.
    const std::optional<std::string> data = BuildHolderData(h, address);
    const std::optional<THolderRecord> record = data ? DecodeHolder(*data) : std::nullopt;
    if (!record) {
      out.push_back(who + "holder " + std::to_string(h.Key) + " cannot be sent");
      continue;
    }
    holders[record->Slot] = *record;
  }
  for (const auto& [slot, h] : holders) {
    auto it = c.Holders.find(slot);
    if (it == c.Holders.end()) out.push_back(who + "missing " + HolderText(h));
    else if (!(it->second == h)) out.push_back(who + "holds " + HolderText(it->second) + " for " + HolderText(h));
  }
  // The loop above starts from the site's holders and cannot notice extra ones; this one finds
  // slots that only the controller has.
  for (const auto& [slot, h] : c.Holders)
    if (!holders.count(slot)) out.push_back(who + "holds a holder the site has not: " + HolderText(h));

  std::map<int, TAccessParameterDay> days;
  for (const TAccessParameterRow& ap : site.AccessParameters()) {
    if (ap.Key < 1 || ap.Key > 8) continue;
    for (int day = 0; day < 8; ++day) {
      const std::optional<std::string> data = BuildAccessParameterData(ap, day);
      const std::optional<TAccessParameterDay> d = data ? DecodeAccessParameterDay(*data) : std::nullopt;
      if (d) days[d->Slot] = *d;
      else out.push_back(who + "access parameter " + std::to_string(ap.Key) + " cannot be sent");
    }
  }
  // Keys 1 to 8 with 8 days each make 64 distinct slots; a missing parameter row, for example,
  // leaves 56.
  if (days.size() != 64) out.push_back(who + "the site has " + std::to_string(days.size()) + " parameter days");
  if (!(c.AccessDays == days)) out.push_back(who + "access parameters differ");

  const QDate today = QDate::currentDate();
  const std::vector<TCalendarDate> dates = site.Holidays();
  std::array<uint32_t, 12> masks{};
  for (int k = 1; k <= 12; ++k) {
    const TYearMonth month = HolidayFrameMonth({today.year(), today.month(), today.day()}, k);
    // Indexed by calendar month, January at 0, not by k, so the order in which k yields the months
    // does not matter.
    masks[month.Month - 1] = HolidayDayMask(dates, month);
  }
  if (!(c.Holidays == masks)) out.push_back(who + "holidays differ");
  return out;
}

int FramesTaken(const std::string& dump, int address, const std::string& command) {
  const TSimulatedController c = ControllerOf(dump, address);
  auto it = c.Received.find(command);
  // A command with no entry counts as 0 frames.
  return it == c.Received.end() ? 0 : it->second;
}

std::vector<int> HolderSlots(const std::string& dump, int address) {
  std::vector<int> taken;
  // The loop binds to a member of the returned temporary, which keeps that controller alive until
  // the loop ends.
  for (const auto& [slot, h] : ControllerOf(dump, address).Holders) taken.push_back(slot);
  return taken;
}
