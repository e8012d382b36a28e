/*
 * Turns the defined properties of a component into one byte string and back. Both directions call
 * the component's own DefineProperties: a TPropertyWriter appends a record for a property as it is
 * named, while a TPropertyReader splits the data by name in its constructor and then hands the
 * values out. CheckAllRead comes last, when whatever is left in the map is a property that no
 * definition asked for.
 */
#include "platform/Filer.h"

namespace {

constexpr const char* kDataEndsEarly = "ends early";

}  // namespace

void AppendU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
// The low byte goes out first whatever the machine's own order: 0x1234 is appended as 34 12.
void AppendU16(std::string& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void AppendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void AppendU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void TPropertyBytesReader::Fail(const std::string& reason) const {
  throw EReadError("Error reading " + what_ + ": the data " + reason);
}

std::string TPropertyBytesReader::Bytes(size_t count) {
  // Compared with what is left rather than as pos_ + count, which a huge count could overflow.
  if (count > Remaining()) Fail(kDataEndsEarly);
  std::string out = data_.substr(pos_, count);
  pos_ += count;
  return out;
}

uint8_t TPropertyBytesReader::U8() {
  if (Remaining() < 1) Fail(kDataEndsEarly);
  return static_cast<uint8_t>(data_[pos_++]);
}

uint16_t TPropertyBytesReader::U16() {
  // The low half is read in a statement of its own, because C++ does not fix which operand of | is
  // evaluated first.
  uint16_t v = U8();
  return static_cast<uint16_t>(v | (U8() << 8));
}

uint32_t TPropertyBytesReader::U32() {
  uint32_t v = U16();
  return v | (static_cast<uint32_t>(U16()) << 16);
}

uint64_t TPropertyBytesReader::U64() {
  uint64_t v = U32();
  return v | (static_cast<uint64_t>(U32()) << 32);
}

void TPropertyWriter::DefineBinaryProperty(const std::string& name, const std::function<void(const std::string&)>&,
                                           const std::function<std::string()>& write, bool hasData) {
  if (!hasData) return;
  // The length is stored in one byte and 0 ends the list, so neither an empty name nor one of 256
  // bytes could be read back.
  if (name.empty() || name.size() > 255) throw EDatabaseError("Invalid property name '" + name + "'");
  std::string value = write();
  if (value.size() > UINT32_MAX) throw EDatabaseError("Property " + name + " is too large");
  AppendU8(data_, static_cast<uint8_t>(name.size()));
  data_ += name;
  AppendU32(data_, static_cast<uint32_t>(value.size()));
  data_ += value;
}

std::string TPropertyWriter::Data() const { return data_ + '\0'; }

TPropertyReader::TPropertyReader(const std::string& data) {
  TPropertyBytesReader in(data, "the form data");
  for (;;) {
    uint8_t length = in.U8();
    if (length == 0) break;
    std::string name = in.Bytes(length);
    uint32_t size = in.U32();
    // Bytes would refuse this too, but without naming the property.
    if (size > in.Remaining()) in.Fail("of property " + name + " " + kDataEndsEarly);
    if (values_.count(name)) in.Fail("holds property " + name + " twice");
    values_[name] = in.Bytes(size);
  }
  if (!in.AtEnd()) in.Fail("goes on after its end");
}

void TPropertyReader::DefineBinaryProperty(const std::string& name,
                                           const std::function<void(const std::string&)>& read,
                                           const std::function<std::string()>&, bool) {
  auto it = values_.find(name);
  if (it == values_.end()) return;
  std::string value = std::move(it->second);
  // Erased before read runs, so a second definition of the same name finds nothing.
  values_.erase(it);
  read(value);
}

void TPropertyReader::CheckAllRead() const {
  if (!values_.empty()) throw EReadError("Error reading the form data: property " + values_.begin()->first +
                                         " does not exist");
}

std::string WriteDefinedProperties(TComponent& component, const TComponent* ancestor) {
  TPropertyWriter writer(ancestor);
  component.DefineProperties(writer);
  return writer.Data();
}

void ReadDefinedProperties(TComponent& component, const std::string& data) {
  // Damaged data throws here, before the component is touched; an unknown property shows up after
  // the known ones were applied.
  TPropertyReader reader(data);
  component.DefineProperties(reader);
  reader.CheckAllRead();
}
