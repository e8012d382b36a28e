/*
 * Holds the choice of factory that makes a table's files, and answers whether a definition needs a
 * BLOB file and whether a table file exists.
 */
#include "db/engine/TableFiles.h"

#include "db/engine/StorageFileLinks.h"
#include "db/storage/FileList.h"

namespace {

TTableFileFactory* gFactory = nullptr;

}  // namespace

uint16_t TTableDefinition::BlobFieldCount() const {
  uint16_t count = 0;
  for (const TFieldDescriptor& field : Fields)
    if (field.DataType() == DataType::Blob) ++count;
  return count;
}

void SetTableFileFactory(TTableFileFactory* factory) { gFactory = factory; }

TTableFileFactory& GetTableFileFactory() {
  static TStorageTableFileFactory storage;
  // Installing null brings the storage files back.
  return gFactory ? *gFactory : storage;
}

bool TableFileExists(const std::string& name, bool inMemory) {
  return GlobalFileList().FileExists(name, inMemory ? TFileKind::fkMemoryFile : TFileKind::fkOSFile);
}
