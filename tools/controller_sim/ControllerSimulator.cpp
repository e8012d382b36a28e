/*
 * Plays 16 controllers on one serial line: bytes go in with the caller's time in milliseconds, and
 * answers come out with the time each is due, so delivering them on time is up to the caller.
 * Receive collects bytes until a frame is whole and passes it to HandleFrame, which counts the
 * command, picks the faults that apply and lets Execute read or change the addressed controller.
 * Idle has to be called between receptions, or an unfinished frame would stay and join later
 * bytes. Dump writes the controllers and faults as JSON that Load can take back.
 */
#include "tools/controller_sim/ControllerSimulator.h"

#include <cstdio>
#include <utility>

#include "comms/Frame.h"
#include "db/base/EngineUtils.h"

namespace {

// The simulator counts seconds from 1 January 2000; the engine's date values
// count days from 30 December 1899, 36526 days earlier.
constexpr double kDay2000 = 36526;

// 1 January 2000 is day 0 and 2 January is 36527 - 36526 = 1. Earlier dates come out negative.
int64_t DaysFromCivil(int y, int m, int d) {
  return static_cast<int64_t>(EncodeDateValue(y, m, d) - kDay2000);
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  DecodeDateValue(static_cast<double>(z) + kDay2000, y, m, d);
}

}  // namespace

// The day count is 64 bits wide and makes the whole sum so. That is needed: late in the century
// the seconds pass 3 billion, more than a 32-bit int holds. Each day counts 86400 seconds, with no
// daylight saving shift.
int64_t TControllerSimulator::SecondsOf(const TControllerClock& c) {
  return DaysFromCivil(c.Year, c.Month, c.Day) * 86400 + c.Hour * 3600 + c.Minute * 60 + c.Second;
}

TControllerClock TControllerSimulator::ClockAt(int64_t seconds) {
  TControllerClock c;
  int64_t days = seconds / 86400, rest = seconds % 86400;
  // Division rounds toward zero, so a time before 2000 has to borrow a day. For -1 second, days is
  // 0 and rest is -1; they become -1 and 86399, which is 31 December 1999, 23:59:59.
  if (rest < 0) rest += 86400, --days;
  CivilFromDays(days, c.Year, c.Month, c.Day);
  c.Hour = static_cast<int>(rest / 3600);
  c.Minute = static_cast<int>(rest / 60 % 60);
  c.Second = static_cast<int>(rest % 60);
  c.DayOfWeek = DayOfWeek(c.Year, c.Month, c.Day);
  return c;
}

namespace {

// Spaces are skipped wherever they stand, so the spaced text that HexBytes writes into a dump
// reads back. Both letter cases are accepted, empty text gives no bytes, and what names the field
// in the error.
std::string ParseHex(const std::string& text, std::string_view what) {
  std::string out;
  int nibbles = 0, value = 0;
  for (char ch : text) {
    if (ch == ' ') continue;
    int v = ch >= '0' && ch <= '9' ? ch - '0'
            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                     : -1;
    if (v < 0) throw EJsonError(std::string(what) + " must be hex digits");
    value = value * 16 + v;
    if (++nibbles == 2) out.push_back(static_cast<char>(value)), nibbles = 0, value = 0;
  }
  if (nibbles) throw EJsonError(std::string(what) + " has an odd number of hex digits");
  return out;
}

// The command's name in logs and in the "received" counts: its letter (two
// for the write commands), a byte that is no printable character as <XX>,
// so that every name is text the state file can hold.
std::string CommandOf(const std::string& data) {
  if (data.empty()) return "";
  std::string raw = data[0] == 'W' && data.size() >= 2 ? data.substr(0, 2) : data.substr(0, 1);
  std::string name;
  // The unsigned type matters: a byte from 0x80 up held in a signed char would be negative and
  // index before the start of kDigits. Byte 05 becomes <05>.
  for (unsigned char c : raw) {
    if (c >= 0x20 && c < 0x7F) {
      name.push_back(static_cast<char>(c));
    } else {
      static const char kDigits[] = "0123456789ABCDEF";
      name += {'<', kDigits[c >> 4], kDigits[c & 15], '>'};
    }
  }
  return name;
}

// ---- JSON of the state ----

const struct {
  const char* name;
  uint8_t TControllerConfig::*field;
} kConfigFields[] = {
    {"readerAApbTime", &TControllerConfig::ReaderAApbTime},
    {"readerBApbTime", &TControllerConfig::ReaderBApbTime},
    {"doorAStrikeTenths", &TControllerConfig::DoorAStrikeTenths},
    {"doorAOpenDelayTenths", &TControllerConfig::DoorAOpenDelayTenths},
    {"doorAAllowedOpen", &TControllerConfig::DoorAAllowedOpen},
    {"doorALeftOpen", &TControllerConfig::DoorALeftOpen},
    {"doorBStrikeTenths", &TControllerConfig::DoorBStrikeTenths},
    {"doorBOpenDelayTenths", &TControllerConfig::DoorBOpenDelayTenths},
    {"doorBAllowedOpen", &TControllerConfig::DoorBAllowedOpen},
    {"doorBLeftOpen", &TControllerConfig::DoorBLeftOpen},
    {"doorFlags", &TControllerConfig::DoorFlags},
    {"alarmFlags", &TControllerConfig::AlarmFlags},
    {"readerFlags", &TControllerConfig::ReaderFlags},
    {"octPulseTime", &TControllerConfig::OctPulseTime},
    {"doorStates", &TControllerConfig::DoorStates},
};

// Dump and LoadFaults share this table. A kind without an entry would be dumped without its "kind"
// key, and LoadFaults would then refuse that dump.
const std::pair<TFaultKind, const char*> kFaultNames[] = {
    {TFaultKind::Silence, "silence"},         {TFaultKind::Nak, "nak"},
    {TFaultKind::BadChecksum, "bad-checksum"}, {TFaultKind::Late, "late"},
    {TFaultKind::WrongLetter, "wrong-letter"}, {TFaultKind::ShortReply, "short-reply"},
    {TFaultKind::BadDate, "bad-date"},         {TFaultKind::StrayBytes, "stray-bytes"},
};

std::string TwoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string DateText(int y, int m, int d) {
  return std::to_string(y) + "-" + TwoDigits(m) + "-" + TwoDigits(d);
}
std::string TimeText(int h, int m, int s) {
  return TwoDigits(h) + ":" + TwoDigits(m) + ":" + TwoDigits(s);
}

// "YYYY-MM-DD" and "HH:MM:SS" (or "HH:MM" when seconds is null).
void ParseDate(const std::string& text, int& y, int& m, int& d, std::string_view what) {
  // The final %c converts only if something follows the day, so a result of exactly 3 means that
  // the text ended there: "2024-01-05x" gives 4. The test for 3 also comes before IsValidDate,
  // which therefore sees only values that were read.
  char tail = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 || !IsValidDate(y, m, d) ||
      y < 2000 || y > 2099)
    throw EJsonError(std::string(what) + " must be a date YYYY-MM-DD from 2000 to 2099");
}
// A null s selects the short form. sec then stays 0 and passes the range check, and the caller's
// seconds are written only once everything has been accepted.
void ParseTime(const std::string& text, int& h, int& m, int* s, std::string_view what) {
  char tail = 0;
  int sec = 0;
  bool ok = s ? std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &h, &m, &sec, &tail) == 3
              : std::sscanf(text.c_str(), "%2d:%2d%c", &h, &m, &tail) == 2;
  if (!ok || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59)
    throw EJsonError(std::string(what) + (s ? " must be a time HH:MM:SS" : " must be a time HH:MM"));
  if (s) *s = sec;
}

// The range applies only to a value that is present; def is returned unchecked. Callers use this
// to notice a missing key, passing -1 as the default with a range that starts at 0.
int Int(const TJson& obj, const char* key, int def, int min, int max) {
  const TJson* v = obj.Find(key);
  return v ? static_cast<int>(v->AsInt(key, min, max)) : def;
}
bool Bool(const TJson& obj, const char* key, bool def) {
  const TJson* v = obj.Find(key);
  return v ? v->AsBool(key) : def;
}

TJson TransactionJson(const TTransactionRecord& r) {
  TJson e = TJson::Object();
  // Ten characters of date, a space and eight of time make the 19 that TransactionFrom insists on.
  e.Set("time", DateText(r.Year, r.Month, r.Day) + " " + TimeText(r.Hour, r.Minute, r.Second));
  e.Set("flags", static_cast<int>(r.Flags));
  e.Set("slot", static_cast<int>(r.Slot));
  return e;
}

TTransactionRecord TransactionFrom(const TJson& e) {
  TTransactionRecord r;
  // A missing time becomes an empty string, which fails the length test below like any malformed
  // one. Binding the result to a const reference keeps the temporary string alive to the end of
  // the function.
  const std::string& time = e.Find("time") ? e.Find("time")->AsString("time") : "";
  // The fixed length makes the cuts below valid: characters 0 to 9 are the date and 11 to 18 the
  // time.
  if (time.size() != 19) throw EJsonError("transaction time must be YYYY-MM-DD HH:MM:SS");
  ParseDate(time.substr(0, 10), r.Year, r.Month, r.Day, "transaction time");
  ParseTime(time.substr(11), r.Hour, r.Minute, &r.Second, "transaction time");
  r.Flags = static_cast<uint8_t>(Int(e, "flags", 0, 0, 255));
  r.Slot = static_cast<uint16_t>(Int(e, "slot", 0, 0, 65535));
  return r;
}

// The clock is passed in because c holds only the moment it was last set, not the current time.
// The keys must match those read by ControllerFrom, apart from the address, which Load reads
// itself.
TJson ControllerJson(int address, const TSimulatedController& c, const TControllerClock& clock) {
  TJson j = TJson::Object();
  j.Set("address", address);
  j.Set("present", c.Present);
  j.Set("version", std::string(c.Version.begin(), c.Version.end()));
  j.Set("memorySize", static_cast<int>(c.MemorySize));
  TJson config = TJson::Object();
  for (const auto& f : kConfigFields) config.Set(f.name, static_cast<int>(c.Config.*f.field));
  j.Set("config", config);
  TJson cl = TJson::Object();
  cl.Set("date", DateText(clock.Year, clock.Month, clock.Day));
  cl.Set("time", TimeText(clock.Hour, clock.Minute, clock.Second));
  cl.Set("running", c.ClockRunning);
  j.Set("clock", cl);
  TJson dst = TJson::Object();
  dst.Set("summerDay", c.Daylight.SummerDay);
  dst.Set("summerMonth", c.Daylight.SummerMonth);
  dst.Set("winterDay", c.Daylight.WinterDay);
  dst.Set("winterMonth", c.Daylight.WinterMonth);
  dst.Set("flags", static_cast<int>(c.Daylight.DaylightFlags));
  j.Set("daylight", dst);
  TJson holidays = TJson::Array();
  // A mask may use all 32 bits, which a plain int could not hold, so it is widened first.
  for (uint32_t mask : c.Holidays) holidays.Push(static_cast<int64_t>(mask));
  j.Set("holidays", holidays);
  TJson days = TJson::Array();
  for (const auto& [slot, day] : c.AccessDays) {
    TJson d = TJson::Object();
    d.Set("slot", slot);
    TJson zones = TJson::Array();
    for (bool z : day.ZoneActive) zones.Push(z);
    d.Set("zones", zones);
    TJson breaks = TJson::Array();
    for (const auto& b : day.Breaks) breaks.Push(TwoDigits(b.Hours) + ":" + TwoDigits(b.Minutes));
    d.Set("breaks", breaks);
    days.Push(d);
  }
  j.Set("accessParameters", days);
  TJson holders = TJson::Array();
  for (const auto& [slot, h] : c.Holders) {
    TJson o = TJson::Object();
    o.Set("slot", slot);
    o.Set("card", static_cast<int64_t>(h.CardNumber));
    o.Set("apb", h.Apb);
    o.Set("accessA", h.AccessA);
    o.Set("accessB", h.AccessB);
    holders.Push(o);
  }
  j.Set("holders", holders);
  TJson txns = TJson::Object();
  txns.Set("first", static_cast<int>(c.First));
  txns.Set("second", static_cast<int>(c.Second));
  TJson events = TJson::Array();
  for (const auto& e : c.Events) events.Push(TransactionJson(e));
  txns.Set("events", events);
  j.Set("transactions", txns);
  // Memory that is all zero is left out, since 32768 bytes would add 65536 digits for each
  // controller.
  bool blank = true;
  for (uint8_t b : c.Memory) blank &= b == 0;
  if (!blank) {
    std::string hex;
    hex.reserve(c.Memory.size() * 2);
    static const char digits[] = "0123456789ABCDEF";
    for (uint8_t b : c.Memory) hex.push_back(digits[b >> 4]), hex.push_back(digits[b & 15]);
    j.Set("memory", hex);
  }
  j.Set("unlocked", c.Unlocked);
  j.Set("writeOpen", c.WriteOpen);
  TJson received = TJson::Object();
  for (const auto& [cmd, n] : c.Received) received.Set(cmd, n);
  j.Set("received", received);
  return j;
}

// Starts from a default controller and overrides what the JSON names, so a missing key mostly
// keeps its default. Bad input throws, and since the result is a separate object the running
// controllers are not touched.
TSimulatedController ControllerFrom(const TJson& j, int64_t nowMs, int64_t startClock) {
  TSimulatedController c;
  // Without a "clock" entry the controller shows the start time plus the whole seconds elapsed: a
  // start of 1000 and 2500 ms give 1002. Setting ClockSetAtMs to now keeps ClockOf from adding
  // that elapsed time again.
  c.ClockSecondsAtSet = startClock + nowMs / 1000;
  c.ClockSetAtMs = nowMs;
  c.Present = Bool(j, "present", true);
  if (const TJson* v = j.Find("version")) {
    const std::string& text = v->AsString("version");
    if (text.size() != 3) throw EJsonError("version must be three characters");
    std::copy(text.begin(), text.end(), c.Version.begin());
  }
  c.MemorySize = static_cast<uint16_t>(Int(j, "memorySize", kMemorySize, 0, kMemorySize));
  // Once a "config" object is present, each field it does not name becomes 0; without the object
  // the default configuration stays.
  if (const TJson* config = j.Find("config"))
    for (const auto& f : kConfigFields) c.Config.*f.field = static_cast<uint8_t>(Int(*config, f.name, 0, 0, 255));
  if (const TJson* cl = j.Find("clock")) {
    // Date and time may be given separately, and the missing half comes from the default clock.
    // With only "08:00:00" the date stays that of the simulator's clock.
    TControllerClock clock = TControllerSimulator::ClockAt(c.ClockSecondsAtSet);
    if (const TJson* d = cl->Find("date"))
      ParseDate(d->AsString("clock date"), clock.Year, clock.Month, clock.Day, "clock date");
    if (const TJson* t = cl->Find("time"))
      ParseTime(t->AsString("clock time"), clock.Hour, clock.Minute, &clock.Second, "clock time");
    c.ClockSecondsAtSet = TControllerSimulator::SecondsOf(clock);
    c.ClockRunning = Bool(*cl, "running", true);
  }
  if (const TJson* dst = j.Find("daylight")) {
    c.Daylight.SummerDay = Int(*dst, "summerDay", 1, 1, 31);
    c.Daylight.SummerMonth = Int(*dst, "summerMonth", 1, 1, 12);
    c.Daylight.WinterDay = Int(*dst, "winterDay", 1, 1, 31);
    c.Daylight.WinterMonth = Int(*dst, "winterMonth", 1, 1, 12);
    c.Daylight.DaylightFlags = static_cast<uint8_t>(Int(*dst, "flags", 0, 0, 255));
  }
  if (const TJson* h = j.Find("holidays")) {
    const auto& items = h->Items("holidays");
    if (items.size() != 12) throw EJsonError("holidays must hold 12 month masks");
    // The loop relies on the exact count of 12 tested above, as it indexes both lists without
    // another check.
    for (int m = 0; m < 12; ++m) c.Holidays[m] = static_cast<uint32_t>(items[m].AsInt("holiday mask", 0, 0xFFFFFFFF));
  }
  if (const TJson* days = j.Find("accessParameters")) {
    for (const TJson& d : days->Items("accessParameters")) {
      TAccessParameterDay day;
      day.Slot = Int(d, "slot", -1, 0, kAccessParameterSlots - 1);
      if (day.Slot < 0) throw EJsonError("access parameter day needs a slot");
      if (const TJson* zones = d.Find("zones")) {
        const auto& z = zones->Items("zones");
        if (z.size() != 5) throw EJsonError("zones must hold 5 flags");
        for (int i = 0; i < 5; ++i) day.ZoneActive[i] = z[i].AsBool("zone flag");
      }
      if (const TJson* breaks = d.Find("breaks")) {
        const auto& b = breaks->Items("breaks");
        if (b.size() != 4) throw EJsonError("breaks must hold 4 times");
        for (int i = 0; i < 4; ++i)
          ParseTime(b[i].AsString("break"), day.Breaks[i].Hours, day.Breaks[i].Minutes, nullptr, "break");
      }
      // A second entry for the same slot replaces the first without an error. Holders below behave
      // the same way.
      c.AccessDays[day.Slot] = day;
    }
  }
  if (const TJson* holders = j.Find("holders")) {
    for (const TJson& o : holders->Items("holders")) {
      THolderRecord h;
      h.Slot = Int(o, "slot", -1, 0, kHolderSlots - 1);
      if (h.Slot < 0) throw EJsonError("holder needs a slot");
      if (const TJson* card = o.Find("card")) h.CardNumber = static_cast<uint32_t>(card->AsInt("card", 0, 0xFFFFFFFF));
      h.Apb = Bool(o, "apb", false);
      h.AccessA = Int(o, "accessA", 0, 0, 15);
      h.AccessB = Int(o, "accessB", 0, 0, 15);
      c.Holders[h.Slot] = h;
    }
  }
  if (const TJson* txns = j.Find("transactions")) {
    if (const TJson* events = txns->Find("events"))
      for (const TJson& e : events->Items("events")) c.Events.push_back(TransactionFrom(e));
    // The counters are 16 bits wide, so a distance of 65536 would look like 0. At most 65535
    // events can be told apart.
    if (c.Events.size() > 65535) throw EJsonError("too many transactions");
    // Without "first" the events count as numbers 0 up to their count, as if they were the first
    // ever recorded.
    c.First = static_cast<uint16_t>(Int(*txns, "first", static_cast<int>(c.Events.size()), 0, 65535));
    // Without "second" nothing counts as fetched: it becomes the number of the oldest event held.
    // The cast wraps as the counters do, so first 2 with 5 events gives 65533. With first 10 and 3
    // events the list holds 7, 8 and 9, and second may be 7 to 10. The check below refuses 6, at
    // distance 4, and also 11, whose distance wraps to 65535.
    c.Second = static_cast<uint16_t>(Int(*txns, "second", static_cast<uint16_t>(c.First - c.Events.size()), 0, 65535));
    // The host fetches only what the controller still holds.
    if (static_cast<uint16_t>(c.First - c.Second) > c.Events.size())
      throw EJsonError("transactions: second counter lies before the first event held");
  }
  if (const TJson* mem = j.Find("memory")) {
    std::string bytes = ParseHex(mem->AsString("memory"), "memory");
    // A memory image is taken whole or not at all, because reads and writes index Memory on the
    // assumption that it has its full size.
    if (bytes.size() != static_cast<size_t>(kMemorySize)) throw EJsonError("memory must hold 32768 bytes");
    c.Memory.assign(bytes.begin(), bytes.end());
  }
  c.Unlocked = Bool(j, "unlocked", false);
  c.WriteOpen = Bool(j, "writeOpen", false);
  if (const TJson* received = j.Find("received"))
    for (const auto& [cmd, n] : received->Members("received"))
      c.Received[cmd] = static_cast<int>(n.AsInt("received count", 0, 1 << 30));
  return c;
}

}  // namespace

// The start clock is also kept, since Load derives the clock of every controller it reads from it.
TControllerSimulator::TControllerSimulator(int64_t startClock) : StartClock_(startClock) {
  for (TSimulatedController& c : Controllers_) c.ClockSecondsAtSet = startClock;
}

// The time is worked out on demand from the last setting, so nothing has to tick. An address
// outside the array makes at() throw.
TControllerClock TControllerSimulator::ClockOf(int address, int64_t nowMs) const {
  const TSimulatedController& c = Controllers_.at(address);
  int64_t seconds = c.ClockSecondsAtSet;
  // Part seconds are dropped: 2999 ms after the setting adds 2. A stopped clock ignores nowMs and
  // keeps showing the second it was set to.
  if (c.ClockRunning) seconds += (nowMs - c.ClockSetAtMs) / 1000;
  return ClockAt(seconds);
}

// Drops the start of a frame whose rest has not come. A gap of exactly kFrameGapMs is already
// enough, measured from the last call of Receive.
void TControllerSimulator::Idle(int64_t nowMs) {
  if (Pending_.empty() || nowMs - LastByteMs_ < kFrameGapMs) return;
  Note("RX dropped partial frame " + HexBytes(Pending_));
  Pending_.clear();
}

// The bytes may hold a piece of a frame, one frame or several, with noise between them. An
// unfinished frame stays at the front of Pending_ for the next call, and the answers are returned
// in the order of their frames.
std::vector<TSimulatorOutput> TControllerSimulator::Receive(std::string_view bytes, int64_t nowMs) {
  std::vector<TSimulatorOutput> out;
  Pending_.append(bytes);
  LastByteMs_ = nowMs;
  std::string noise;
  for (;;) {
    size_t eot = Pending_.find(static_cast<char>(qvframe::kEOT));
    // Everything before the EOT is noise. With no EOT, find returns npos, and both this line and
    // the erase then take the whole buffer, so the loop ends with nothing pending.
    noise += Pending_.substr(0, eot);
    Pending_.erase(0, eot);
    if (Pending_.empty()) break;
    TParsedFrame frame;
    TFrameParse r = ParseFrame(Pending_, frame);
    // The EOT stays at the front of Pending_, so the next call parses the same frame again with
    // more bytes behind it.
    if (r == TFrameParse::Partial) break;
    if (r == TFrameParse::Invalid) {
      // Not a frame after all: skip its EOT and look for the next one.
      noise.push_back(Pending_[0]);
      // Only the EOT goes, not all the bytes that were examined, because a real frame may begin
      // among them.
      Pending_.erase(0, 1);
      continue;
    }
    // Noise is noted before the frame that followed it, so the log keeps the order of the line.
    // Clearing it stops the same bytes from being logged again at the end.
    if (!noise.empty()) Note("RX noise " + HexBytes(noise)), noise.clear();
    std::string raw = Pending_.substr(0, frame.Size);
    Pending_.erase(0, frame.Size);
    if (!frame.ToController()) {
      Note("RX frame not for a controller " + HexBytes(raw));
      continue;
    }
    if (Log)
      Note("RX " + std::to_string(frame.Header2) + " " + CommandOf(frame.Data) + " " + HexBytes(raw) +
           (frame.ChecksumOK ? "" : " (bad checksum)"));
    for (TSimulatorOutput& o : HandleFrame(frame.Header2, frame.Data, frame.ChecksumOK, nowMs))
      out.push_back(std::move(o));
  }
  if (!noise.empty()) Note("RX noise " + HexBytes(noise));
  return out;
}

// Returns one output at most; an empty list means that the host hears nothing. The address indexes
// the array directly and must be 0 to 15.
std::vector<TSimulatorOutput> TControllerSimulator::HandleFrame(int address, const std::string& data,
                                                                bool checksumOK, int64_t nowMs) {
  TSimulatedController& c = Controllers_[address];
  if (!c.Present) return {};  // nobody at this address
  // A damaged frame is refused before its command is counted or matched, so it uses up neither the
  // After nor the Count of a fault.
  if (!checksumOK) {
    ++c.Received["bad checksum"];
    return {{nowMs, std::string(1, static_cast<char>(qvframe::kNAK))}};
  }
  const std::string command = CommandOf(data);
  ++c.Received[command];

  // Each matching fault first lets After commands pass, then acts Count times; a negative Count
  // never runs out. With after 2 and count 1, the first two matching commands are answered
  // normally, the third is hit and the fault is spent. Several faults can act on one command. The
  // pointers stay valid because Faults_ does not grow or shrink here.
  std::vector<const TSimulatorFault*> active;
  for (TSimulatorFault& f : Faults_) {
    if (f.Count == 0 || (f.Address >= 0 && f.Address != address) ||
        (!f.Command.empty() && f.Command != command))
      continue;
    if (f.After > 0) {
      --f.After;
      continue;
    }
    if (f.Count > 0) --f.Count;
    active.push_back(&f);
  }
  // If two active faults have the same kind, the first in the list is used, though both have spent
  // a count.
  auto has = [&](TFaultKind kind) -> const TSimulatorFault* {
    for (const TSimulatorFault* f : active)
      if (f->Kind == kind) return f;
    return nullptr;
  };

  // Returning before Execute leaves the controller as it was: the command is counted as received
  // but has no effect.
  if (has(TFaultKind::Silence)) {
    Note("   " + std::to_string(address) + " stays silent (fault)");
    return {};
  }
  TAnswer answer;
  // A NAK fault also skips Execute. The faults below change only the answer, after the command has
  // taken effect, so the host may get a broken answer to a write that was carried out.
  if (has(TFaultKind::Nak)) answer.Kind = TAnswer::Nak;
  else answer = Execute(c, command, data, nowMs);

  std::string bytes;
  // Stray bytes go in front of the answer and in the same output, so both are due at the same
  // time.
  if (const TSimulatorFault* f = has(TFaultKind::StrayBytes)) bytes += f->Bytes;
  const TSimulatorFault* wrong = has(TFaultKind::WrongLetter);
  switch (answer.Kind) {
    case TAnswer::None:
      return {};
    case TAnswer::Nak:
      bytes.push_back(static_cast<char>(qvframe::kNAK));
      break;
    case TAnswer::Ack:
      // A bare ACK has no letter to falsify, so the host gets a reply frame holding just the wrong
      // letter instead.
      if (wrong) bytes += BuildReplyFrame(std::string(1, wrong->Letter));
      else bytes.push_back(static_cast<char>(qvframe::kACK));
      break;
    case TAnswer::Reply: {
      std::string reply = answer.Data;
      // This must come before the wrong letter is put in, because reply[0] still has to tell which
      // reply it is and so which byte holds the month. The size tests keep the write inside the
      // reply.
      if (has(TFaultKind::BadDate)) {
        // Month: data 6 of the clock reply, data 5 of a transaction.
        if (reply[0] == 'I' && reply.size() > 6) reply[6] = 0x1A;
        if (reply[0] == 'X' && reply.size() > 5) reply[5] = 0x1A;
      }
      if (wrong) reply[0] = wrong->Letter;
      // A negative Length drops just the last byte, and a Length beyond the reply changes nothing.
      // A 5-byte reply is cut to 4 by default, to 2 by length 2 and stays whole with length 9. The
      // frame is built afterwards, around the shortened data.
      if (const TSimulatorFault* f = has(TFaultKind::ShortReply)) {
        size_t keep = f->Length < 0 ? reply.size() - 1 : static_cast<size_t>(f->Length);
        if (keep < reply.size()) reply.resize(keep);
      }
      std::string frame = BuildReplyFrame(reply);
      // The checksum is the last byte of the frame. Flipping all its bits always gives a different
      // value, for example 41 becomes BE.
      if (has(TFaultKind::BadChecksum)) frame.back() = static_cast<char>(frame.back() ^ 0xFF);
      bytes += frame;
      break;
    }
  }
  // Only the delivery moves. Execute has already run at nowMs, so a late clock reply carries the
  // time of the request.
  int64_t due = nowMs;
  if (const TSimulatorFault* f = has(TFaultKind::Late)) due += f->DelayMs;
  return {{due, bytes}};
}

// Each branch tests length, content and permission before it changes anything, so a NAK means that
// the controller is as it was. The command must be the name CommandOf makes from the same data.
TControllerSimulator::TAnswer TControllerSimulator::Execute(TSimulatedController& c,
                                                            const std::string& command,
                                                            const std::string& data, int64_t nowMs) {
  TAnswer ack{TAnswer::Ack, {}};
  TAnswer nak{TAnswer::Nak, {}};
  auto reply = [](std::string d) { return TAnswer{TAnswer::Reply, std::move(d)}; };
  const size_t n = data.size();

  if (command == "C") {
    // The exact length is tested first because the result of DecodeConfig is used on the next line
    // without a check.
    if (n != kConfigDataLength) return nak;
    c.Config = *DecodeConfig(data);
    return ack;
  }
  if (command == "I") {
    std::optional<TDateTimeCommand> dt = n == kDateTimeCommandLength ? DecodeDateTimeCommand(data) : std::nullopt;
    if (!dt) return nak;
    // The time and the moment of setting belong together: ClockOf adds what has elapsed since
    // ClockSetAtMs, so changing one alone would shift the clock. ClockRunning is left alone, and a
    // stopped clock stays stopped at the new time.
    c.ClockSecondsAtSet = SecondsOf(dt->Clock);
    c.ClockSetAtMs = nowMs;
    c.Daylight = *dt;
    return ack;
  }
  if (command == "H") {
    std::optional<THolidayMonth> m = n == kHolidaysDataLength ? DecodeHolidays(data) : std::nullopt;
    if (!m) return nak;
    c.Holidays[m->MonthIndex] = m->DayMask;
    return ack;
  }
  if (command == "S") {
    std::optional<TAccessParameterDay> d =
        n == kAccessParameterDataLength ? DecodeAccessParameterDay(data) : std::nullopt;
    if (!d) return nak;
    c.AccessDays[d->Slot] = *d;
    return ack;
  }
  if (command == "T") {
    std::optional<THolderRecord> h = n == kHolderDataLength ? DecodeHolder(data) : std::nullopt;
    if (!h) return nak;
    c.Holders[h->Slot] = *h;
    return ack;
  }
  if (command == "L") {
    if (!IsPrepare(data)) return nak;
    // One prepare allows one W1 or W2, which takes the permission away again. Other commands in
    // between do not cancel it.
    c.Unlocked = true;
    return ack;
  }
  // W2 empties the holder list at once, while W1 opens the memory for M until W0 closes it. A
  // memory write therefore runs L, W1, any number of M, then W0. A refused W1 or W2 of the wrong
  // length leaves the unlock in place.
  if (command == "W2" || command == "W1") {
    if (n != 2 || !c.Unlocked) return nak;
    c.Unlocked = false;
    if (command == "W2") c.Holders.clear();
    else c.WriteOpen = true;
    return ack;
  }
  if (command == "W0") {
    if (n != 2 || !c.WriteOpen) return nak;
    c.WriteOpen = false;
    return ack;
  }
  if (command == "M") {
    std::optional<TMemoryWrite> w = n == kMemoryWriteDataLength ? DecodeMemoryWrite(data) : std::nullopt;
    // The end of the block is compared, so one that would reach past MemorySize is refused whole.
    // MemorySize can be set below the real size of Memory, and the part above it then answers NAK.
    if (!w || !c.WriteOpen || (w->Block + 1) * kMemoryBlockSize > c.MemorySize) return nak;
    std::copy(w->Bytes.begin(), w->Bytes.end(), c.Memory.begin() + w->Block * kMemoryBlockSize);
    return ack;
  }
  if (command == "m") {
    std::optional<uint16_t> address = n == 3 ? DecodeWordArgument(data) : std::nullopt;
    // Unlike M, which takes a block number, m takes a byte address, so a read may start anywhere.
    // The sum is formed as an int and cannot wrap for addresses near 65535.
    if (!address || *address + kMemoryBlockSize > c.MemorySize) return nak;
    TMemoryBlock block;
    std::copy_n(c.Memory.begin() + *address, kMemoryBlockSize, block.begin());
    return reply(EncodeMemoryReply(block));
  }
  if (command == "x") {
    std::optional<uint16_t> v = n == 3 ? DecodeWordArgument(data) : std::nullopt;
    if (!v) return nak;
    // This is the number of the oldest event held, and all arithmetic wraps at 16 bits. With First
    // 2 and 5 events it is 65533: asking for 65535 gives offset 2, while asking for 2 gives offset
    // 5 and is refused.
    const uint16_t base = static_cast<uint16_t>(c.First - c.Events.size());
    const uint16_t offset = static_cast<uint16_t>(*v - base);
    if (offset >= c.Events.size()) return nak;
    // Fetching the next one moves the second counter on; fetching one
    // already fetched (the host lost the answer) changes nothing.
    if (static_cast<uint16_t>(*v - c.Second) < static_cast<uint16_t>(c.First - c.Second))
      c.Second = static_cast<uint16_t>(*v + 1);
    // The event stays in the list after it is fetched, which is what makes a repeated request
    // possible.
    return reply(EncodeTransactionReply(c.Events[offset]));
  }
  // The remaining commands are plain two-byte requests. Empty data fails the length test and, like
  // an unknown letter, ends in the NAK below.
  if (n == 2 && IsRequest(data, data[0])) {
    switch (data[0]) {
      case 'c': return reply(EncodeConfig(c.Config));
      case 'v': return reply(EncodeVersionReply({c.Version, c.MemorySize}));
      case 'a': return reply(EncodeCountersReply({c.First, c.Second}));
      case 'i': {
        // The index comes from the distance between pointers, so c must be the element inside
        // Controllers_ and not a copy.
        int address = static_cast<int>(&c - Controllers_.data());
        return reply(EncodeClockReply(ClockOf(address, nowMs)));
      }
    }
  }
  return nak;
}

// Writes all 16 controllers in address order, absent ones included, each with its clock as it
// stands at nowMs.
TJson TControllerSimulator::Dump(int64_t nowMs) const {
  TJson state = TJson::Object();
  TJson controllers = TJson::Array();
  for (int a = 0; a < 16; ++a) controllers.Push(ControllerJson(a, Controllers_[a], ClockOf(a, nowMs)));
  state.Set("controllers", controllers);
  TJson faults = TJson::Array();
  for (const TSimulatorFault& f : Faults_) {
    TJson o = TJson::Object();
    o.Set("address", f.Address);
    o.Set("command", f.Command);
    for (const auto& [kind, name] : kFaultNames)
      if (kind == f.Kind) o.Set("kind", name);
    // Count and After are written as they stand now, so a dump loaded again carries on where the
    // faults had got to.
    o.Set("count", f.Count);
    o.Set("after", f.After);
    o.Set("delayMs", f.DelayMs);
    o.Set("letter", std::string(1, f.Letter));
    o.Set("length", f.Length);
    o.Set("bytes", HexBytes(f.Bytes));
    faults.Push(o);
  }
  state.Set("faults", faults);
  return state;
}

// Only "kind" is required. Left out, address -1 and an empty command match everything and count -1
// never ends. The order of the list is kept, and HandleFrame depends on it when two faults share a
// kind.
std::vector<TSimulatorFault> TControllerSimulator::LoadFaults(const TJson& faults) {
  std::vector<TSimulatorFault> out;
  for (const TJson& o : faults.Items("faults")) {
    TSimulatorFault f;
    f.Address = Int(o, "address", -1, -1, 15);
    // The text is compared with the name from CommandOf, so a write command needs both characters,
    // as in "W1", and an unprintable byte is spelled like "<05>".
    if (const TJson* cmd = o.Find("command")) f.Command = cmd->AsString("command");
    const TJson* kind = o.Find("kind");
    if (!kind) throw EJsonError("fault needs a kind");
    bool known = false;
    for (const auto& [k, name] : kFaultNames)
      if (kind->AsString("kind") == name) f.Kind = k, known = true;
    if (!known) throw EJsonError("unknown fault kind " + kind->AsString());
    f.Count = Int(o, "count", -1, -1, 1 << 30);
    f.After = Int(o, "after", 0, 0, 1 << 30);
    f.DelayMs = Int(o, "delayMs", 0, 0, 600000);
    if (const TJson* letter = o.Find("letter")) {
      if (letter->AsString("letter").size() != 1) throw EJsonError("letter must be one character");
      f.Letter = letter->AsString()[0];
    }
    // Here -1 stands for one byte less than the full reply, while 0 is a real length that leaves
    // the reply without data.
    f.Length = Int(o, "length", -1, -1, static_cast<int>(qvframe::kMaxDataLength));
    if (const TJson* bytes = o.Find("bytes")) f.Bytes = ParseHex(bytes->AsString("bytes"), "bytes");
    out.push_back(std::move(f));
  }
  return out;
}

// Everything is built in local variables and installed at the end, so a document that throws
// halfway leaves the running state as it was. The state is replaced, not merged: controllers not
// listed become absent, and without a "faults" key the old faults are gone. Bytes already waiting
// in Pending_ are kept.
void TControllerSimulator::Load(const TJson& state, int64_t nowMs) {
  std::array<TSimulatedController, 16> controllers;
  for (TSimulatedController& c : controllers) c.Present = false;
  std::vector<TSimulatorFault> faults;
  if (const TJson* list = state.Find("controllers")) {
    for (const TJson& j : list->Items("controllers")) {
      const TJson* address = j.Find("address");
      if (!address) throw EJsonError("controller needs an address");
      int a = static_cast<int>(address->AsInt("address", 0, 15));
      // If an address is listed twice, the later entry replaces the earlier one completely.
      controllers[a] = ControllerFrom(j, nowMs, StartClock_);
    }
  } else if (!state.IsObject()) {
    throw EJsonError("state must be an object");
  }
  if (const TJson* f = state.Find("faults")) faults = LoadFaults(*f);
  Controllers_ = std::move(controllers);
  Faults_ = std::move(faults);
}
