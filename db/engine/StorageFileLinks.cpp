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

// A file object is made anew at its own place: the spare pages and records
// its memory keeps point back at that place. The files are closed, so the
// old object holds no handle, lock or cached change; the lock waits are
// the ones the link was made with (a test factory shortens them). A
// failure to make the new object (memory) ends the program rather than
// leave the link without a file.
bool TStorageDataFileLink::Renew() noexcept {
  if (file_.IsOpen()) return false;
  const int attempts = file_.WriteMutexAttemptsSet();
  TDataFile::TKeptMemory kept = file_.TakeKeptMemory();
  std::string name = file_.TakeNameStorage();
  file_.~TDataFile();
  new (&file_) TDataFile(&owner_, std::move(kept));
  file_.AdoptNameStorage(std::move(name));
  file_.SetWriteMutexAttempts(attempts);
  return true;
}

// The index file resets itself in place: a new object would clear its
// 4 KB header and 33 caches only to take the old one's memory back.
bool TStorageIndexFileLink::Renew() noexcept { return file_.ResetClosed(); }

// So does the BLOB file: every table object renewed renews it, whether
// the table it served had BLOB fields or not.
bool TStorageBlobFileLink::Renew() noexcept { return file_.ResetClosed(); }
