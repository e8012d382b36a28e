#include "db/engine/RemoteRequests.h"

#include <array>

namespace {

using TRequestNames = std::array<const char*, kLastRemoteRequestCode + 1>;

constexpr TRequestNames MakeRequestNames() {
  TRequestNames names{};
  for (auto& name : names) name = "";
#define QV_REQUEST_NAME(name, value) names[value] = #name;
  QV_REMOTE_REQUESTS(QV_REQUEST_NAME)
#undef QV_REQUEST_NAME
  return names;
}

constexpr TRequestNames kRequestNames = MakeRequestNames();

}  // namespace

std::string GetRequestCodeName(uint32_t code) {
  return code < kRequestNames.size() ? kRequestNames[code] : "";
}
