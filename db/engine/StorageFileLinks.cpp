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

void TStorageIndexFileLink::DefineIndexes(const TTableDefinition& d) {
  file_.AddPrimaryIndex(d.IndexDescriptors.empty() ? TIndexDescriptor{} : d.IndexDescriptors.front());
  for (size_t i = 1; i < d.IndexDescriptors.size(); ++i) file_.AddSecondaryIndex(d.IndexDescriptors[i]);
  if (d.TextIndex) file_.SetIndexDescriptor(IndexNumber::Text, *d.TextIndex);
  // On disk at once, as the data file's header is: another opener finds a
  // whole table.
  file_.WriteHeader(true);
}
