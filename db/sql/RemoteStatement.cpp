// TQueryStatement on a remote session: a proxy of a statement on the
// database server. Every operation is one request carrying the server's
// statement id:
//
//   76 CREATESTMT     directory handle (4)          -> statement id (4)
//   77 PREPARESTMT    id, text length (4), text, live (1), max rows (4)
//                                                    -> kind, live, result is source, [select star]
//   78 SETSTMTPARAMS  id, count (2), descriptors (768 each), values (size + 1 each, a BLOB's bytes after it)
//   79 EXECUTESTMT    id, [from 3.09 the parameter blocks], progress wanted (1)
//                                                    -> execution time (8, double), rows affected (4)
//   80 FREESTMT       id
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
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/RemoteRequests.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"

namespace {

TDataSession& SessionOf(const TQueryStatement& s) {
  TDataSession* session = s.GetSession();
  if (!session) RaiseSqlError("A remote statement needs the statement's database");
  return *session;
}

[[noreturn]] void RaiseRemoteSelect() {
  RaiseSqlError("The rows of a SELECT cannot be read from a database server yet");
}

}  // namespace

void TQueryStatement::HandleRemoteCallback(uint16_t kind) {
  TDataSession& s = SessionOf(*this);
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
  s.SendReceive([this](uint16_t kind) { HandleRemoteCallback(kind); });
  s.CheckReplyError();
  StatementKind = s.ReadReplyU8();
  LiveResult = s.ReadReplyU8();
  ResultIsSourceCursor = s.ReadReplyU8();
  if (s.ServerVersionAtLeast(kServerVersion306)) SelectStar = s.ReadReplyU8();
  if (StatementKind == StatementKind::Select) RaiseRemoteSelect();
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
  if (!newForm) RemoteBindParameters(count, descriptors, values);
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
  if (StatementKind == StatementKind::Select) RaiseRemoteSelect();
  FollowRemoteTransaction(StatementKind, true);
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
