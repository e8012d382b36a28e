#pragma once
// The settings store that stands in for the Windows registry: a tree of keys
// below a few root keys, each key with a default value and named, typed
// values. Key and value names compare without regard to case and keep the
// case they were created with.
//
// The whole tree lives in one file in the .reg text form, at the path named
// by QUORVIX_REGISTRY (else <config folder>/quorvix/registry.reg). Every
// change rewrites the file atomically; every read first picks up a file that
// another store object or process has rewritten.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

constexpr uint32_t HKEY_CLASSES_ROOT = 0x80000000u;
constexpr uint32_t HKEY_CURRENT_USER = 0x80000001u;
constexpr uint32_t HKEY_LOCAL_MACHINE = 0x80000002u;
constexpr uint32_t HKEY_USERS = 0x80000003u;

// The stored kinds; the numbers are those of the .reg form's hex(N).
enum class TRegDataType : uint32_t {
  rdUnknown = 0,
  rdString = 1,
  rdExpandString = 2,
  rdBinary = 3,
  rdInteger = 4,
};

class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Path of the settings file in force now.
std::string RegistryFilePath();

// The .reg text of the subtree below root\path (path without the root name).
// Returns false when the key does not exist.
bool RegistryExportText(uint32_t root, const std::string& path, std::string& text);
// Writes that text to a file; false when the key does not exist or the file
// cannot be written.
bool RegistryExportFile(uint32_t root, const std::string& path, const std::string& fileName);
// Merges the keys and values of a .reg text into the store.
void RegistryImportText(const std::string& text);

// One open key at a time, as the platform's registry object has it.
class TRegistry {
 public:
  TRegistry() = default;
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;
  ~TRegistry() { CloseKey(); }

  uint32_t RootKey() const { return root_; }
  // Switching the root closes the open key.
  void SetRootKey(uint32_t root);

  // A key starting with '\' is taken from the root, any other from the open
  // key. Creates the missing keys when canCreate; false when the key does not
  // exist and may not be created.
  bool OpenKey(const std::string& key, bool canCreate);
  bool OpenKeyReadOnly(const std::string& key);
  void CloseKey();
  bool HasOpenKey() const { return open_; }
  // Path of the open key below the root, without a leading '\'.
  const std::string& CurrentPath() const { return path_; }

  bool KeyExists(const std::string& key) const;
  bool DeleteKey(const std::string& key);  // with its values and subkeys
  std::vector<std::string> GetKeyNames() const;
  std::vector<std::string> GetValueNames() const;

  bool ValueExists(const std::string& name) const;
  bool DeleteValue(const std::string& name);
  // rdUnknown for a missing value.
  TRegDataType GetDataType(const std::string& name) const;
  // Size of the stored data in bytes, -1 for a missing value.
  int GetDataSize(const std::string& name) const;

  // Readers raise ERegistryException for a missing value or one of another
  // stored kind ("Invalid data type for '<name>'"); ReadString gives "" for a
  // missing value.
  int32_t ReadInteger(const std::string& name) const;
  bool ReadBool(const std::string& name) const;
  std::string ReadString(const std::string& name) const;
  double ReadFloat(const std::string& name) const;
  double ReadDate(const std::string& name) const;
  int64_t ReadCurrency(const std::string& name) const;  // scaled by 10,000
  std::vector<uint8_t> ReadBinaryData(const std::string& name) const;

  // Writers raise ERegistryException when no key is open or the file cannot
  // be written.
  void WriteInteger(const std::string& name, int32_t value);
  void WriteBool(const std::string& name, bool value);
  void WriteString(const std::string& name, const std::string& value);
  void WriteExpandString(const std::string& name, const std::string& value);
  void WriteFloat(const std::string& name, double value);
  void WriteDate(const std::string& name, double value);
  void WriteCurrency(const std::string& name, int64_t scaled);
  void WriteBinaryData(const std::string& name, const std::vector<uint8_t>& data);

 private:
  std::string Resolve(const std::string& key) const;
  std::vector<uint8_t> ReadTyped(const std::string& name, TRegDataType want) const;
  void WriteTyped(const std::string& name, TRegDataType type, std::vector<uint8_t> data);

  uint32_t root_ = HKEY_CURRENT_USER;
  bool open_ = false;
  std::string path_;
};
