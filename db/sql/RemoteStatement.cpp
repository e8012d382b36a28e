// TQueryStatement on a remote session: a proxy of a statement on the
// database server. Every operation is one request carrying the server's
// statement id:
//
//   76 CREATESTMT     directory handle (4)          -> statement id (4)
//   77 PREPARESTMT    id, text length (4), text, live (1), max rows (4)
//                                                    -> kind, live, result is source, [select star],
//                                                       [from 3.09, a SELECT: its result]
//   78 SETSTMTPARAMS  id, count (2), descriptors (768 each), values (size + 1 each, a BLOB's bytes after it)
//   79 EXECUTESTMT    id, [from 3.09 the parameter blocks], progress wanted (1)
//                                                    -> execution time (8, double), rows affected (4),
//                                                       a SELECT: [before 3.09 its result] [from 3.09 the
//                                                       result cursor's state]
//   80 FREESTMT       id
//
// A result: [from 3.06 and live, the name of the directory to open it in],
// the cursor's handle (4), table name, exclusive, in memory, temporary,
// query table, record-number order (1 each), the cursor's open (headers,
// state, index), then for a live result (from 3.06 one not of "*") its
// field count (2) and descriptors (768 each), from 3.08 each calculated
// column's descriptor followed by its expression's length (4) and the
// expression tree (argument-list layout).
//
// While a request runs the server may ask for a table password (11), report
// progress (12), describe the statement (13) or pass a notification (14);
// the first two wait for a REQUEST_CALLBACKRESPONSE.
//
// A request whose sending failed is sent again once over a new connection.
// EXECUTESTMT is the exception once its request went out: the server may
// have run the statement, and running it twice (a second INSERT, a second
// DELETE) is worse than reporting the lost reply.
#include <cstring>
#include <vector>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/RemoteRequests.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"

namespace {

TDataSession& SessionOf(const TQueryStatement& s) {
  TDataSession* session = s.GetSession();
  if (!session) RaiseSqlError("A remote statement needs the statement's database");
  return *session;
}

// A reply that does not hold the result it announces.
[[noreturn]] void RaiseDamagedResult() { RaiseEngineError(ZEFTAR_UNCOMPRESS); }

constexpr size_t kMaxResultNameLength = 255;

// Lets go of the results replaced while a reply was read, once the
// function that reads it is done with it.
struct TReleaseRetired {
  TQueryStatement& statement;
  ~TReleaseRetired() { statement.CloseRetiredResults(); }
};

// A calculated column's expression as the server sends it: its length (4),
// then that many bytes of the tree. Length 0: the column has none.
TExpressionTreePtr ReadCalculatedExpression(TDataSession& s) {
  const uint32_t length = s.ReadReplyU32();
  const std::string bytes = s.ReadReplyString();
  if (bytes.size() != length) RaiseDamagedResult();
  TExpToken* root = nullptr;
  if (length == 0) return TExpressionTreePtr();
  const size_t used = ReadExpressionTree(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), root,
                                         s.GetServerAddress());
  TExpressionTreePtr tree(root);
  if (used != bytes.size() || !tree) RaiseDamagedResult();
  return tree;
}

// The expression is evaluated over this cursor's record buffers: each column
// it reads must be one of the cursor's fields and of that field's type, or
// the evaluator would read a value in a layout it does not have.
void CheckCalculatedExpression(const TDataCursor& c, const TExpToken* node) {
  if (!node) return;
  if (node->Kind == ExpKind::Column) {
    if (node->FieldNumber < 1 || node->FieldNumber > c.FieldCount()) RaiseDamagedResult();
    if (node->DataType != c.Field(node->FieldNumber).DataType()) RaiseDamagedResult();
  }
  CheckCalculatedExpression(c, node->Left);
  CheckCalculatedExpression(c, node->Right);
  for (const TExpToken* argument : node->Arguments) CheckCalculatedExpression(c, argument);
}

}  // namespace

void TQueryStatement::HandleRemoteCallback(uint16_t kind) {
  TDataSession& s = SessionOf(*this);
  // While it is served, the request is still waiting for its final reply:
  // nothing here may send a request of its own (see OpenRemoteResult).
  struct TServing {
    uint8_t& flag;
    explicit TServing(uint8_t& f) : flag(f) { flag = 1; }
    ~TServing() { flag = 0; }
  } serving(InRemoteCallback);
  switch (kind) {
    case rcStatementPassword:
      s.SendCallbackResponse({uint8_t(DoPasswordCallback() ? 1 : 0)});
      break;
    case rcStatementProgress: {
      const uint16_t percent = s.ReadReplyU16();
      uint8_t abort = s.ReadReplyU8();
      DoProgressCallback(percent, abort);
      s.SendCallbackResponse({uint8_t(abort ? 1 : 0)});
      break;
    }
    case rcStatementInfo: {
      // The next statement of a script starts, so the one before it has
      // run: a transaction statement among them is followed here, or a
      // script that opens with START TRANSACTION would leave the directory
      // believing it is in none.
      if (RemoteExecuting) FollowRemoteTransaction(StatementKind, true);
      StatementKind = s.ReadReplyU8();
      LiveResult = s.ReadReplyU8();
      ResultIsSourceCursor = s.ReadReplyU8();
      if (s.ServerVersionAtLeast(kServerVersion306)) SelectStar = s.ReadReplyU8();
      if (s.ServerVersionAtLeast(kServerVersion309) && StatementKind == StatementKind::Select) {
        // The result before is closed once the final reply is read.
        RetireRemoteResult();
        OpenRemoteResult();
      }
      FollowRemoteTransaction(StatementKind, false);
      DoStatementInfoCallback();
      break;
    }
    case rcStatementNotify:
      DoNotifyCallback(s.ReadReplyU16());
      break;
    default:
      // A kind this statement does not know: nothing is answered, as the
      // server asks for no answer to kinds it does not expect one for.
      break;
  }
}

void TQueryStatement::FollowRemoteTransaction(uint8_t kind, bool testState) {
  if (!Directory) return;
  const bool in = Directory->InTransaction();
  if (kind == StatementKind::StartTransaction && (!testState || !in)) Directory->StartTxn(true);
  else if (kind == StatementKind::Rollback && (!testState || in)) Directory->RollbackTxn(true);
  else if (kind == StatementKind::Commit && (!testState || in)) Directory->CommitTxn(true, false, true);
}

void TQueryStatement::RemoteCreate() {
  TDataSession& s = SessionOf(*this);
  s.CheckConnected();
  s.SetRequestCode(REQUEST_CREATESTMT);
  s.BeginRequest();
  s.WriteRequestU32(Directory->RemoteHandle());
  s.FinishRequest();
  s.SendReceive([this](uint16_t kind) { HandleRemoteCallback(kind); });
  s.CheckReplyError();
  RemoteStatementId = s.ReadReplyU32();
}

void TQueryStatement::RemotePrepare(std::string_view text) {
  TDataSession& s = SessionOf(*this);
  LiveResult = ResultIsSourceCursor = SelectStar = 0;
  // Closing a result may send a request: done before this one, never while
  // its reply is read.
  CloseRemoteResult();
  if (!RemoteStatementId) RemoteCreate();
  // The text's length travels in 32 bits.
  if (text.size() > UINT32_MAX) RaiseSqlError("The SQL text is too long");
  s.CheckConnected();
  s.SetRequestCode(REQUEST_PREPARESTMT);
  s.BeginRequest();
  s.WriteRequestU32(RemoteStatementId);
  s.WriteRequestU32(uint32_t(text.size()));
  s.WriteRequestBlock(text.data(), uint32_t(text.size()));
  s.WriteRequestU8(RequestLive);
  s.WriteRequestU32(uint32_t(MaxRowCount));
  s.FinishRequest();
  TReleaseRetired releaseRetired{*this};
  s.SendReceive([this](uint16_t kind) { HandleRemoteCallback(kind); });
  s.CheckReplyError();
  StatementKind = s.ReadReplyU8();
  LiveResult = s.ReadReplyU8();
  ResultIsSourceCursor = s.ReadReplyU8();
  if (s.ServerVersionAtLeast(kServerVersion306)) SelectStar = s.ReadReplyU8();
  if (s.ServerVersionAtLeast(kServerVersion309) && StatementKind == StatementKind::Select) OpenRemoteResult();
}

void TQueryStatement::WriteParameterBlocks(uint16_t count, const TFieldDescriptor* const* descriptors,
                                           const uint8_t* values) {
  TDataSession& s = SessionOf(*this);
  if (count > kMaxParameters)
    RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "",
                     "Maximum number of parameters (" + std::to_string(kMaxParameters) + ") exceeded");
  if (count > 0 && (!descriptors || !values))
    RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "", "Parameter values expected, instead found nothing");
  for (uint16_t i = 0; i < count; ++i)
    if (!descriptors[i])
      RaiseEngineError(ZEFTAR_SQLPARSE, "", "", "", "", "", "",
                       "Parameter descriptor expected for parameter " + std::to_string(i + 1));
  s.WriteRequestU16(count);
  for (uint16_t i = 0; i < count; ++i) s.WriteRequestBlock(descriptors[i]->Data(), uint32_t(TFieldDescriptor::Size));
  for (uint16_t i = 0; i < count; ++i) {
    const TFieldDescriptor& d = *descriptors[i];
    const uint8_t* at = values + d.RecordOffset();
    if (d.DataType() != DataType::Blob) {
      s.WriteRequestBlock(at, uint32_t(d.PhysicalSize()) + 1);
      continue;
    }
    // A BLOB parameter's record holds its length and a pointer to its bytes;
    // the server gets the record bytes and then the bytes themselves.
    uint32_t length = 0;
    const uint8_t* bytes = nullptr;
    std::memcpy(&length, at + 1, sizeof length);
    std::memcpy(&bytes, at + 1 + sizeof length, sizeof bytes);
    if (!bytes) length = 0;
    s.WriteRequestBlock(at, uint32_t(1 + sizeof length + sizeof bytes));
    s.WriteRequestBlock(bytes, length);
  }
}

int32_t TQueryStatement::RemoteBindParameters(uint16_t count, const TFieldDescriptor* const* descriptors,
                                              const uint8_t* values) {
  TDataSession& s = SessionOf(*this);
  if (!RemoteStatementId) RaiseSqlError("The statement has not been prepared");
  s.CheckConnected();
  s.SetRequestCode(REQUEST_SETSTMTPARAMS);
  s.BeginRequest();
  s.WriteRequestU32(RemoteStatementId);
  WriteParameterBlocks(count, descriptors, values);
  s.FinishRequest();
  s.SendReceive([this](uint16_t kind) { HandleRemoteCallback(kind); });
  s.CheckReplyError();
  return s.GetReplyCode();
}

void TQueryStatement::RemoteExecute(TDataCursor*& result, uint16_t count, uint8_t progressWanted,
                                    const uint8_t* values, const TFieldDescriptor* const* descriptors) {
  TDataSession& s = SessionOf(*this);
  result = nullptr;
  if (!RemoteStatementId) RaiseSqlError("The statement has not been prepared");
  const bool newForm = s.ServerVersionAtLeast(kServerVersion309);
  // From 3.09 the rows are read through the result the prepare's reply
  // opened; without it they could not be read, and the statement is not
  // run for nothing.
  if (newForm && StatementKind == StatementKind::Select && !RemoteResultCursor)
    RaiseSqlError("The result of the statement is not open: prepare the statement again");
  if (!newForm) RemoteBindParameters(count, descriptors, values);
  // Older servers send the result anew with every execute: the last one is
  // let go before the request, as closing it later would send a request of
  // its own in the middle of reading this reply.
  if (!newForm) CloseRemoteResult();
  s.CheckConnected();
  s.SetRequestCode(REQUEST_EXECUTESTMT);
  s.BeginRequest();
  s.WriteRequestU32(RemoteStatementId);
  if (newForm) WriteParameterBlocks(count, descriptors, values);
  s.WriteRequestU8(progressWanted);
  s.FinishRequest();
  // Sent again only when it could not be sent at all.
  try {
    s.SendRequest();
  } catch (const EZEFTAREngineError& e) {
    if (e.ErrorCode() != ZEFTAR_REMOTECOMMLOST) throw;
    s.Reconnect();
    s.SendRequest();
  }
  // Results replaced while the reply came are let go once it has been read
  // whole: letting go sends requests, whose replies take the place of this
  // one.
  TReleaseRetired releaseRetired{*this};
  RemoteExecuting = 1;
  try {
    s.ReceiveFinalReply([this](uint16_t kind) { HandleRemoteCallback(kind); });
  } catch (...) {
    RemoteExecuting = 0;
    throw;
  }
  RemoteExecuting = 0;
  s.CheckReplyError();
  int64_t timeBits = s.ReadReplyI64();
  std::memcpy(&ExecutionTime, &timeBits, sizeof ExecutionTime);
  RowsAffected = int32_t(s.ReadReplyU32());
  if (StatementKind == StatementKind::Select) {
    if (!newForm) {
      OpenRemoteResult();
    } else if (RemoteResultCursor) {
      try {
        RemoteResultCursor->TakeReplyCursorState();
      } catch (...) {
        // A state read in part leaves the cursor nowhere: the result goes,
        // and the statement is prepared again before it can be read.
        CloseRemoteResult();
        throw;
      }
    }
    if (!RemoteResultCursor) RaiseDamagedResult();
    result = RemoteResultCursor.get();
    return;
  }
  FollowRemoteTransaction(StatementKind, true);
}

void TQueryStatement::OpenRemoteResult() {
  TDataSession& s = SessionOf(*this);
  const bool named = s.ServerVersionAtLeast(kServerVersion306) && LiveResult;
  RemoteResultName = "Remote_Query";
  if (named) {
    char name[kMaxResultNameLength];
    const uint32_t length = s.ReadReplyBlock(name, sizeof name);
    RemoteResultName.assign(name, length);
    if (RemoteResultName.empty()) RaiseDamagedResult();
  }
  RemoteResultDirectory = s.OpenDataDir(RemoteResultName, "", true);
  try {
    // The cursor exists on the server already: no request creates it.
    RemoteResultCursor = std::make_unique<TDataCursor>(RemoteResultDirectory, true);
    TDataCursor& c = *RemoteResultCursor;
    c.SetRemoteHandle(s.ReadReplyU32());
    char table[kMaxResultNameLength];
    const uint32_t tableLength = s.ReadReplyBlock(table, sizeof table);
    if (tableLength == 0) RaiseDamagedResult();
    c.SetTableName(std::string(table, tableLength));
    c.SetExclusive(s.ReadReplyBool());
    c.SetInMemory(s.ReadReplyBool());
    c.SetTemporaryTable(s.ReadReplyBool());
    c.SetQueryTable(s.ReadReplyBool());
    c.SetRecordNumberOrder(s.ReadReplyBool());
    c.OpenCursor(true);
    const bool descriptorsFollow = s.ServerVersionAtLeast(kServerVersion306) ? LiveResult && !SelectStar : LiveResult;
    if (s.ServerVersionAtLeast(kServerVersion306) && LiveResult && SelectStar) c.SetFieldOrigins();
    if (descriptorsFollow) {
      const uint16_t count = s.ReadReplyU16();
      if (count == 0) RaiseDamagedResult();
      std::vector<TFieldDescriptor> fields(count);
      std::vector<TExpressionTreePtr> expressions(count);
      for (uint16_t n = 0; n < count; ++n) {
        TFieldDescriptor& f = fields[n];
        if (s.ReadReplyBlock(f.Data(), uint32_t(TFieldDescriptor::Size)) != TFieldDescriptor::Size)
          RaiseDamagedResult();
        // From 3.08 a calculated column brings its expression, so that a
        // value put into the record here recomputes it as the server would;
        // an older server's values of such a column are taken as they come.
        if (f.Calculated() && s.ServerVersionAtLeast(kServerVersion308))
          expressions[n] = ReadCalculatedExpression(s);
      }
      c.SetFieldDescriptors(count, fields.data());
      for (uint16_t n = 0; n < count; ++n) {
        if (!expressions[n]) continue;
        CheckCalculatedExpression(c, expressions[n].get());
        c.SetCalculatedExpression(uint16_t(n + 1), std::move(expressions[n]));
      }
    }
  } catch (...) {
    // No half-open result stays. Inside a pending execute it is only let
    // go once that request has ended, as closing it may send a request.
    if (InRemoteCallback) RetireRemoteResult();
    else CloseRemoteResult();
    throw;
  }
}

void TQueryStatement::RetireRemoteResult() {
  TRetiredResult retired;
  if (RemoteResultCursor) {
    retired.handle = RemoteResultCursor->RemoteHandle();
    retired.release = !RemoteResultCursor->QueryTable();
    // No request may go out now; the table here goes at once, as the next
    // result may come in a table of the same name.
    RemoteResultCursor->DeferServerRelease();
  }
  CloseRemoteResult();
  if (retired.release) RetiredResults.push_back(retired);
}

void TQueryStatement::CloseRetiredResults() noexcept {
  std::vector<TRetiredResult> retired;
  retired.swap(RetiredResults);
  TDataSession* s = GetSession();
  if (!s) return;
  for (const TRetiredResult& r : retired) TDataCursor::ReleaseServerCursor(*s, r.handle);
}

void TQueryStatement::CloseRemoteResult() noexcept {
  try {
    if (RemoteResultCursor) RemoteResultCursor->CloseCursor(true);
  } catch (...) {
  }
  try {
    RemoteResultCursor.reset();
  } catch (...) {
  }
  if (RemoteResultDirectory) {
    try {
      if (TDataSession* s = GetSession()) s->CloseDataDir(RemoteResultDirectory, true);
    } catch (...) {
    }
  }
  RemoteResultDirectory = nullptr;
}

void TQueryStatement::RemoteFree() noexcept {
  try {
    TDataSession& s = SessionOf(*this);
    s.CheckConnected();
    s.SetRequestCode(REQUEST_FREESTMT);
    s.BeginRequest();
    s.WriteRequestU32(RemoteStatementId);
    s.FinishRequest();
    s.SendReceive([this](uint16_t kind) { HandleRemoteCallback(kind); });
    s.CheckReplyError();
  } catch (...) {
    // Destruction goes on: the server frees what a lost session held.
  }
  RemoteStatementId = 0;
}
