#include "db/engine/StorageFileLinks.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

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

// The data file resets itself in place: the spare records its memory
// keeps point back at that place. The files are closed, so the object holds
// no handle, lock or cached change.
bool TStorageDataFileLink::Renew() noexcept { return file_.ResetClosed(); }

// The index file resets itself in place: a new object would clear its
// 4 KB header and 33 caches only to take the old one's memory back.
bool TStorageIndexFileLink::Renew() noexcept { return file_.ResetClosed(); }

// So does the BLOB file: every table object renewed renews it, whether
// the table it served had BLOB fields or not.
bool TStorageBlobFileLink::Renew() noexcept { return file_.ResetClosed(); }
