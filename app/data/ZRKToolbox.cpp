/*
 * Reads and writes typed values under one registry key, choosing each registry call from the kind
 * of a variant, and adds static helpers for version text, zero padding and a challenge with its
 * response. SetApplicationName opens the key, and ReadValue and WriteValue then work on whatever
 * key the shared registry object has open, so it has to be called first. ReadSubKeyValue moves
 * that same object to a subkey and afterwards back again. The static helpers use none of this
 * state; NewServiceChallenge opens a registry object of its own.
 */
#include "app/data/ZRKToolbox.h"

#include <random>
#include <sstream>
#include <vector>

#include "app/data/Settings.h"
#include "platform/Messages.h"
#include "platform/Hmac.h"
#include "platform/VersionInfo.h"

namespace {

// The variant kinds the store cannot hold at all: asking for them is a
// programming error worth a message.
bool IsRefusedKind(uint16_t kind) {
  switch (kind) {
    case varEmpty: case varNull: case varOleStr: case varDispatch: case varError:
    case varVariant: case varUnknown: case varTypeMask: case varArray: case varByRef:
      return true;
    default:
      // An array or by-reference kind carries its flag beside the element's kind, so varArray |
      // varInteger equals no case above and is caught by its bit.
      return (kind & (varArray | varByRef)) != 0;
  }
}

}  // namespace

// No key is open after construction. BaseKey_ ends in a backslash because the application name is
// appended to it directly.
TZRKToolbox::TZRKToolbox() : Registry_(std::make_unique<TRegistry>()), BaseKey_("SOFTWARE\\ZRK\\") {}

TZRKToolbox::~TZRKToolbox() {
  if (Registry_) Registry_->CloseKey();
}

void TZRKToolbox::SetApplicationName(const std::string& name) {
  // A blank name returns before anything is changed, so a key opened by an earlier call stays in
  // use.
  if (name.empty()) {
    ShowMessage("ZRKToolbox: Registry not initialised - blank 'ApplicationName' argument");
    return;
  }
  RootKey_ = HKEY_LOCAL_MACHINE;
  ApplicationKey_ = BaseKey_ + name;
  // Switching the root closes an open key, so the open below is taken from
  // the root then; with the same root it is taken from the open key.
  Registry_->SetRootKey(RootKey_);
  try {
    Registry_->OpenKey(ApplicationKey_, true);
  } catch (const ERegistryException&) {
    // The open's result is not checked: later reads find no values and give
    // their defaults, later writes report their failure.
  }
}

TVariant TZRKToolbox::ReadValue(const std::string& valueName, const TVariant& defaultValue) {
  // This comes before the kind is looked at, so a default of an unsupported kind brings up the
  // message only when the value exists.
  if (!Registry_->ValueExists(valueName)) return defaultValue;
  uint16_t kind = defaultValue.VarType();
  if (IsRefusedKind(kind)) {
    ShowMessage("ZRKToolbox: Unable to load [" + valueName + "] as default type is unsupported");
    return TVariant();
  }
  TVariant result;
  try {
    switch (kind) {
      case varSmallint: case varInteger: case varByte:
        // All three kinds come back as an Integer variant, whichever of them the default had.
        result = TVariant::Integer(Registry_->ReadInteger(valueName));
        break;
      case varSingle: case varDouble:
        result = TVariant::Double(Registry_->ReadFloat(valueName));
        break;
      case varCurrency:
        // Currency travels as its scaled number in both directions; WriteValue stores
        // CurrencyScaledValue to match.
        result = TVariant::CurrencyScaled(Registry_->ReadCurrency(valueName));
        break;
      case varDate:
        result = TVariant::Date(Registry_->ReadDate(valueName));
        break;
      case varBoolean:
        result = TVariant::Boolean(Registry_->ReadBool(valueName));
        break;
      case varString:
        result = TVariant::String(Registry_->ReadString(valueName));
        break;
      default:
        // A kind that is neither refused nor listed gives an empty variant, not the default, and
        // shows no message.
        return TVariant();
    }
  } catch (const ERegistryException&) {
    // A value stored under another kind than its default's (an old install,
    // a hand edit) reads as the default rather than ending the program.
    return defaultValue;
  }
  // The empty name is the key's unnamed value. Empty text there counts as not set and gives the
  // default, while under any other name empty text is returned as it is.
  if (valueName.empty() && result.IsString() && result.AsString().empty()) return defaultValue;
  return result;
}

// The value's own kind picks the registry call, so a value reads back properly only with a default
// of a matching kind. False means nothing was reported as stored.
bool TZRKToolbox::WriteValue(const std::string& valueName, const TVariant& value) {
  uint16_t kind = value.VarType();
  if (IsRefusedKind(kind)) {
    ShowMessage("ZRKToolbox: Unable to write [" + valueName + "] as DataValue type is unsupported");
    return false;
  }
  try {
    switch (kind) {
      case varSmallint: case varInteger: case varByte:
        Registry_->WriteInteger(valueName, value.AsInteger());
        break;
      case varSingle: case varDouble:
        Registry_->WriteFloat(valueName, value.AsDouble());
        break;
      case varCurrency:
        Registry_->WriteCurrency(valueName, value.CurrencyScaledValue());
        break;
      case varDate:
        Registry_->WriteDate(valueName, value.AsDouble());
        break;
      case varBoolean:
        Registry_->WriteBool(valueName, value.AsBoolean());
        break;
      case varString:
        Registry_->WriteString(valueName, value.AsString());
        break;
      default:
        // Kinds with no stored form (word, 64-bit integer ...) write nothing.
        return false;
    }
  } catch (const std::exception& e) {
    ShowMessage("ZRKToolbox: Exception occured writing Registry value [" + valueName + "]\r\n" + e.what());
    return false;
  }
  return true;
}

TVariant TZRKToolbox::ReadSubKeyValue(const std::string& subKey, const std::string& valueName,
                                      const TVariant& defaultValue) {
  // The path is remembered before the key is closed, since it is needed both to build the subkey's
  // path and to return to the key at the end.
  std::string remembered = Registry_->CurrentPath();
  Registry_->CloseKey();
  Registry_->SetRootKey(HKEY_LOCAL_MACHINE);
  TVariant result = defaultValue;
  // The leading backslash makes the path count from the root. With "SOFTWARE\ZRK\X" open and
  // subkey "Y" it becomes "\SOFTWARE\ZRK\X\Y".
  std::string path = "\\" + remembered + "\\" + subKey;
  if (Registry_->KeyExists(path) && Registry_->OpenKey(path, false))
    result = ReadValue(valueName, defaultValue);
  Registry_->CloseKey();
  // Later ReadValue and WriteValue calls depend on the main key being open again, whether or not
  // the subkey was found.
  Registry_->OpenKey("\\" + remembered, false);
  return result;
}

std::string TZRKToolbox::GetVersionTranslation(const std::string& fileName) {
  auto info = FindFileVersionInfo(fileName);
  return info ? info->translation : std::string();
}

std::string TZRKToolbox::GetVersionString(const std::string& fileName, const std::string& itemName) {
  auto info = FindFileVersionInfo(fileName);
  // Version information without a translation is treated as none, even if it holds items.
  if (!info || info->translation.empty()) return "";
  auto it = info->items.find(itemName);
  return it == info->items.end() ? std::string() : it->second;
}

void TZRKToolbox::ShowVersion(const std::string& fileName, TVersionLabel& label) {
  std::string version = GetVersionString(fileName, "FileVersion");
  std::vector<std::string> parts;
  std::stringstream ss(version);
  for (std::string p; std::getline(ss, p, '.');) parts.push_back(p);
  parts.resize(4);
  label.SetCaption("Version " + parts[0] + "." + ZeroPad(TVariant::String(parts[2]), 2));
  label.SetHint("Build: " + parts[3]);
  label.SetShowHint(true);
}

// Pads on the left and never cuts: 7 at width 2 gives "07", 123 stays "123". Booleans and other
// kinds that are neither text nor ordinal give an empty string.
std::string TZRKToolbox::ZeroPad(const TVariant& value, int width) {
  std::string s;
  if (value.IsString()) s = value.AsString();
  else if (value.IsOrdinal() && value.VarType() != varBoolean) s = std::to_string(value.AsInt64());
  else return "";
  while (static_cast<int>(s.size()) < width) s = "0" + s;
  return s;
}

std::string TZRKToolbox::ServiceResponse(const std::string& secret, const std::string& challenge) {
  // The empty response is what TServiceChallenge::Enabled reads as service mode being off.
  if (secret.empty()) return "";
  TSha256Digest mac = HmacSha256(secret, "Quorvix Vanto service " + challenge);
  std::string response;
  // One digit from each of five 32-bit words keeps the digits independent
  // and the bias of the modulo negligible.
  for (int i = 0; i < 5; ++i) {
    // Word i is taken from digest bytes 4i to 4i+3, highest byte first, so the five words use the
    // first 20 of the 32 bytes. The byte order is fixed here and does not depend on the machine.
    uint32_t w = uint32_t(mac[4 * i]) << 24 | uint32_t(mac[4 * i + 1]) << 16 |
                 uint32_t(mac[4 * i + 2]) << 8 | mac[4 * i + 3];
    response += static_cast<char>('0' + w % 10);
  }
  return response;
}

TServiceChallenge TZRKToolbox::NewServiceChallenge() {
  static std::mt19937 gen{std::random_device{}()};
  gen.seed(std::random_device{}());
  std::uniform_int_distribution<int> below(0, 65534);
  int n;
  // Draws below 10000 are thrown away rather than shifted, which leaves 10000 to 65534 equally
  // likely and the challenge five digits long.
  do n = below(gen);
  while (n < 10000);
  TServiceChallenge c;
  c.Challenge = std::to_string(n);
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  std::string secret;
  // A secret that is absent or not stored as a string leaves the text empty, and so the response
  // too.
  if (reg.OpenKey(std::string("\\SOFTWARE\\ZRK\\") + kAppName, false) &&
      reg.GetDataType(kServiceSecret) == TRegDataType::rdString)
    secret = reg.ReadString(kServiceSecret);
  c.Response = ServiceResponse(secret, c.Challenge);
  return c;
}
