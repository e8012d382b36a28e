#pragma once
// What the database and session components need of a dataset (a table or a
// query): a database keeps the datasets attached to it and closes them when
// it closes, and a session with an automatic name hands that name to the
// datasets of its owner. The dataset component implements this interface.
#include <string>

class TZEFTARDataSetLink {
 public:
  virtual ~TZEFTARDataSetLink() = default;

  // The database is closing: close the dataset and detach it from the
  // database (TZEFTARDatabase::RemoveDataSet).
  virtual void CloseForDatabase() = 0;
  virtual std::string DataSetSessionName() const = 0;
  virtual void SetDataSetSessionName(const std::string& name) = 0;
};
