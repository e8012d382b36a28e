#pragma once
// A dataset bound to a database by name: while any of its uses needs the
// database (open, a maintenance operation, reading definitions while
// closed) it is attached to it, which opens the database through the
// session; when the last use ends it detaches, and a database that does
// not keep its connection closes.
#include <bitset>
#include <string>

#include "db/components/DataSetLink.h"
#include "db/components/ZEFTARDataSet.h"

class TZEFTARDatabase;
class TZEFTARSession;

class TZEFTARDBDataSet : public TZEFTARDataSet, public TZEFTARDataSetLink {
 public:
  // The uses of the database.
  enum TDBFlag { dbfOpened = 0, dbfPrepared = 1, dbfExecute = 3, dbfFieldList = 4, dbfIndexList = 5 };

  explicit TZEFTARDBDataSet(TComponent* owner = nullptr);
  ~TZEFTARDBDataSet() override;

  const std::string& DatabaseName() const { return databaseName_; }
  virtual void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);
  TZEFTARDatabase* Database() const { return database_; }
  // "Session name %s is not valid." when there is none of that name.
  TZEFTARSession* DBSession() const;
  bool DBFlag(int flag) const { return flags_.test(flag); }
  virtual void Disconnect();

  // The database is closing.
  void CloseForDatabase() override;
  std::string DataSetSessionName() const override { return sessionName_; }
  void SetDataSetSessionName(const std::string& name) override { sessionName_ = name; }

 protected:
  TZEFTARSession* LockSession() const override;
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  virtual void SetDBFlag(int flag, bool value);
  // Brackets a use of the database; the flag is cleared also on failure.
  class TDBUse {
   public:
    TDBUse(TZEFTARDBDataSet& ds, int flag) : ds_(ds), flag_(flag) { ds.SetDBFlag(flag, true); }
    ~TDBUse() {
      try {
        ds_.SetDBFlag(flag_, false);
      } catch (...) {
      }
    }
    TDBUse(const TDBUse&) = delete;
    TDBUse& operator=(const TDBUse&) = delete;

   private:
    TZEFTARDBDataSet& ds_;
    int flag_;
  };
  // Called when the database name changes (the table's in-memory flag).
  virtual void DatabaseNameChanged() {}

 private:
  std::bitset<16> flags_;
  TZEFTARDatabase* database_ = nullptr;
  std::string databaseName_;
  std::string sessionName_;
};
