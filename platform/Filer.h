#pragma once
// The properties a component keeps in a form resource beyond its published
// ones (a query's parameters, a block of bytes kept for another tool). A
// component names each in DefineProperties with a reader and a writer; the
// filer calls whichever its direction needs.
//
// Layout of the defined properties of one component (integers little-endian):
//
//   size        content
//   1           name length n (1 to 255); 0 ends the list
//   n           the property name
//   4           value length v
//   v           the value bytes, as the property's writer made them
//   ...         further properties, then the 0 that ends the list
//
// A reader refuses data that ends early, runs past its end or names a
// property the component does not define, with EReadError saying which.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/Component.h"
#include "platform/DatabaseError.h"

// Damaged or foreign form data.
class EReadError : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

class TFiler {
 public:
  // ancestor: the component this one is inherited from in the form; a
  // property equal to the ancestor's need not be written.
  explicit TFiler(const TComponent* ancestor = nullptr) : ancestor_(ancestor) {}
  virtual ~TFiler() = default;
  TFiler(const TFiler&) = delete;
  TFiler& operator=(const TFiler&) = delete;

  const TComponent* Ancestor() const { return ancestor_; }
  // read takes the value bytes; write gives them, and is called only when
  // hasData is true.
  virtual void DefineBinaryProperty(const std::string& name, const std::function<void(const std::string&)>& read,
                                    const std::function<std::string()>& write, bool hasData) = 0;

 private:
  const TComponent* ancestor_;
};

class TPropertyWriter : public TFiler {
 public:
  using TFiler::TFiler;
  void DefineBinaryProperty(const std::string& name, const std::function<void(const std::string&)>& read,
                            const std::function<std::string()>& write, bool hasData) override;
  // The properties written, with the end of the list.
  std::string Data() const;

 private:
  std::string data_;
};

class TPropertyReader : public TFiler {
 public:
  // Splits the data into its properties; EReadError when it is damaged.
  explicit TPropertyReader(const std::string& data);
  void DefineBinaryProperty(const std::string& name, const std::function<void(const std::string&)>& read,
                            const std::function<std::string()>& write, bool hasData) override;
  // EReadError naming a property that no definition took.
  void CheckAllRead() const;

 private:
  // By name as written; each taken once.
  std::map<std::string, std::string> values_;
};

// The defined properties of a component, written against its ancestor.
std::string WriteDefinedProperties(TComponent& component, const TComponent* ancestor = nullptr);
// Reads them back into the component; the caller brackets it with the
// component's loading state (BeginLoading ... Loaded) as a form reader does.
void ReadDefinedProperties(TComponent& component, const std::string& data);

// Little-endian reading and writing of the values that property writers
// build; a read past the end raises EReadError naming what was read.
class TPropertyBytesReader {
 public:
  TPropertyBytesReader(const std::string& data, std::string what) : data_(data), what_(std::move(what)) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  std::string Bytes(size_t count);
  size_t Remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }
  [[noreturn]] void Fail(const std::string& reason) const;

 private:
  const std::string& data_;
  std::string what_;
  size_t pos_ = 0;
};

void AppendU8(std::string& out, uint8_t v);
void AppendU16(std::string& out, uint16_t v);
void AppendU32(std::string& out, uint32_t v);
void AppendU64(std::string& out, uint64_t v);
