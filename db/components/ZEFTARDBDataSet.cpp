#include "db/components/ZEFTARDBDataSet.h"

#include "db/components/ZEFTARDatabase.h"
#include "db/components/ZEFTARSession.h"

TZEFTARDBDataSet::TZEFTARDBDataSet(TComponent* owner) : TZEFTARDataSet(owner) {}

TZEFTARDBDataSet::~TZEFTARDBDataSet() {
  // Detached before the members go, so the database never keeps a dangling
  // dataset.
  if (database_) {
    database_->RemoveDataSet(this);
    try {
      DBSession()->CloseDatabase(database_);
    } catch (...) {
    }
    database_ = nullptr;
  }
}

TZEFTARSession* TZEFTARDBDataSet::DBSession() const { return SessionList().GetSession(sessionName_); }

void TZEFTARDBDataSet::SetDatabaseName(const std::string& name) {
  if (IsLoading()) {
    databaseName_ = name;
    DatabaseNameChanged();
    return;
  }
  std::string normalized = NormalizeDatabaseName(name);
  if (normalized == databaseName_) return;
  CheckInactive();
  if (database_) RaiseDatabaseError(ComponentErrors::kDatabaseOpen);
  databaseName_ = normalized;
  DatabaseNameChanged();
  DataEvent(dePropertyChange, 0);
}

void TZEFTARDBDataSet::SetSessionName(const std::string& name) {
  CheckInactive();
  sessionName_ = name;
  DataEvent(dePropertyChange, 0);
}

TZEFTARSession* TZEFTARDBDataSet::LockSession() const { return database_ ? database_->Session() : nullptr; }

void TZEFTARDBDataSet::SetDBFlag(int flag, bool value) {
  if (flag < 0 || flag > 15) return;
  // Attaching and detaching change the database's list of datasets and its
  // use count: one thread at a time.
  std::lock_guard engine(EngineAccessLock());
  if (value && !flags_.test(flag)) {
    if (flags_.none()) {
      TZEFTARSession* session = DBSession();
      // A database of that name in the default session that belongs to a
      // named session moves there before it is looked up.
      if (!sessionName_.empty() && !databaseName_.empty() && !session->FindDatabase(databaseName_)) {
        if (TZEFTARDatabase* d = DefaultSession()->FindDatabase(databaseName_)) d->AssignSession(session);
      }
      // A failed open leaves the dataset detached.
      TZEFTARDatabase* db = session->OpenDatabase(databaseName_, Owner());
      database_ = db;
      database_->AddDataSet(this);
    }
    flags_.set(flag);
  } else if (!value && flags_.test(flag)) {
    flags_.reset(flag);
    if (flags_.none() && database_) {
      TZEFTARDatabase* db = database_;
      database_ = nullptr;
      db->RemoveDataSet(this);
      db->Session()->CloseDatabase(db);
    }
  }
}

void TZEFTARDBDataSet::OpenCursor(bool infoQuery) {
  SetDBFlag(dbfOpened, true);
  try {
    TZEFTARDataSet::OpenCursor(infoQuery);
  } catch (...) {
    SetDBFlag(dbfOpened, false);
    throw;
  }
}

void TZEFTARDBDataSet::CloseCursor() {
  try {
    TZEFTARDataSet::CloseCursor();
  } catch (...) {
    SetDBFlag(dbfOpened, false);
    throw;
  }
  SetDBFlag(dbfOpened, false);
}

void TZEFTARDBDataSet::Disconnect() { Close(); }

void TZEFTARDBDataSet::CloseForDatabase() {
  // The database is closing itself: detach first, so that ending the uses
  // does not hand the database back to the session a second time. The
  // directory stays open until every dataset is closed.
  TZEFTARDatabase* db = database_;
  database_ = nullptr;
  try {
    Disconnect();
  } catch (...) {
  }
  flags_.reset();
  if (db) db->RemoveDataSet(this);
}
