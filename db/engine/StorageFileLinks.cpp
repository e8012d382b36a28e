#include "db/engine/StorageFileLinks.h"

#include <algorithm>
#include <cstdint>

void TStorageDataFileLink::CreateTableFile(const TTableDefinition& d) {
  file_.CreateTableFile(d.LanguageId, d.SortId, d.UserMajorVersion, d.UserMinorVersion, d.Encrypted,
                        d.Password, d.Description, d.BlobBlockSize, uint16_t(std::min<size_t>(d.Fields.size(), UINT16_MAX)),
                        d.Fields.data());
  file_.WriteHeader(true);
  file_.WriteFieldDescriptors();
}
