#pragma once
// The program's settings store: values under HKEY_LOCAL_MACHINE
// "SOFTWARE\ZRK\" + application name, read typed by the kind of the default
// the caller passes and written typed by the value's own kind.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Registry.h"
#include "platform/Variant.h"

// What ShowVersion fills in; the window layer copies it onto its label.
class TVersionLabel {
 public:
  virtual ~TVersionLabel() = default;
  virtual void SetCaption(const std::string& caption) = 0;
  virtual void SetHint(const std::string& hint) = 0;
  virtual void SetShowHint(bool show) = 0;
};

struct TServiceChallenge {
  std::string Challenge;  // five digits, 10000 to 65534
  std::string Response;   // empty when service mode is off
  bool Enabled() const { return !Response.empty(); }
};

class TZRKToolbox {
 public:
  TZRKToolbox();
  ~TZRKToolbox();
  TZRKToolbox(const TZRKToolbox&) = delete;
  TZRKToolbox& operator=(const TZRKToolbox&) = delete;

  void SetApplicationName(const std::string& name);
  TVariant ReadValue(const std::string& valueName, const TVariant& defaultValue);
  bool WriteValue(const std::string& valueName, const TVariant& value);
  TVariant ReadSubKeyValue(const std::string& subKey, const std::string& valueName,
                           const TVariant& defaultValue);

  static std::string GetVersionTranslation(const std::string& fileName);
  static std::string GetVersionString(const std::string& fileName, const std::string& itemName);
  static void ShowVersion(const std::string& fileName, TVersionLabel& label);
  static std::string ZeroPad(const TVariant& value, int width);

  // The challenge of a service login and the response that answers it. The
  // response is keyed by the site secret "ServiceSecret" of the settings key
  // "SOFTWARE\ZRK\Quorvix Vanto"; with no secret set, service mode is off and
  // the response is empty.
  static TServiceChallenge NewServiceChallenge();
  // The response to a challenge under a secret, as a service technician's
  // tool computes it.
  static std::string ServiceResponse(const std::string& secret, const std::string& challenge);

  TRegistry& Registry() { return *Registry_; }
  uint32_t RootKey() const { return RootKey_; }
  const std::string& ApplicationKey() const { return ApplicationKey_; }
  const std::string& BaseKey() const { return BaseKey_; }

 private:
  std::unique_ptr<TRegistry> Registry_;
  uint32_t RootKey_ = 0;
  std::string ApplicationKey_;
  std::string BaseKey_;
};
