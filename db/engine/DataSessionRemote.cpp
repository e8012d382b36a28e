// The remote client of a session: requests and replies over one TCP
// connection to a database server, connecting, resuming a lost connection,
// login and logout, and the session parameters.
#include <unistd.h>

#include <algorithm>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/RemoteRequests.h"
#include "db/engine/RemoteSocket.h"
#include "db/storage/LittleEndian.h"
#include "platform/Abort.h"
#include "platform/Clock.h"
#include "platform/FileNames.h"

namespace {

// Names, passwords and the client identification are short strings.
constexpr size_t kShortStringLength = 255;
// Wrong logins before the server is given up.
constexpr int kLoginAttempts = 3;

std::string ShortString(const std::string& text) { return text.substr(0, kShortStringLength); }

uint32_t TimeoutMs(uint32_t seconds) {
  return seconds > UINT32_MAX / 1000 ? UINT32_MAX : seconds * 1000;
}

std::string ElapsedMs(uint32_t startTick) { return std::to_string(uint32_t(GetTickCount() - startTick)); }

// The computer's name followed by this process's id.
std::string ClientIdentification() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return ShortString(std::string(host) + std::to_string(::getpid()));
}

// Overwrites a secret before the string lets its memory go.
void ForgetSecret(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

// ---- Building and sending requests -------------------------------------------

void TDataSession::SetRequestCode(uint16_t code) { request_.SetCode(code); }
uint16_t TDataSession::GetRequestCode() const { return request_.Code(); }
void TDataSession::BeginRequest() {
  request_.Begin();
  replyLimit_ = kDefaultReplyLimit;
}

void TDataSession::SetReplyLimit(uint64_t bytes) {
  replyLimit_ = uint32_t(std::min<uint64_t>(bytes, UINT32_MAX - kMessageHeaderSize));
}
void TDataSession::WriteRequestBlock(const void* data, uint32_t length) { request_.WriteBlock(data, length); }
void TDataSession::WriteRequestU16(uint16_t value) { request_.WriteU16(value); }
void TDataSession::WriteRequestU32(uint32_t value) { request_.WriteU32(value); }
void TDataSession::WriteRequestI64(int64_t value) { request_.WriteI64(value); }
void TDataSession::WriteRequestString(const std::string& text) { request_.WriteString(text); }
void TDataSession::FinishRequest() { request_.Finish(Compressing()); }

bool TDataSession::Compressing() const { return !remoteLAN_ && !inConnectExchange_; }

void TDataSession::RaiseCommLost() {
  Disconnect();
  RaiseEngineError(ZEFTAR_REMOTECOMMLOST, GetServerAddress());
}

void TDataSession::SendOnly(const TRemoteMessage& message) {
  const uint32_t start = GetTickCount();
  const uint32_t total = message.TotalSize();
  uint32_t sent = 0;
  while (clientSocket_ && clientSocket_->Connected() && sent < total) {
    const uint32_t piece = std::min(total - sent, kMessagePieceSize);
    const size_t n = clientSocket_->Send(message.Data() + sent, piece, TimeoutMs(remoteTimeout_));
    if (n == 0) break;
    sent += uint32_t(n);
  }
  if (total < kMessageHeaderSize || sent < total) RaiseCommLost();
  if (remoteTrace_)
    DoTrace("Send request - Code: " + GetRequestCodeName(message.Code()) + " Size: " +
            std::to_string(total) + " Total Time: " + ElapsedMs(start) + " msecs");
}

void TDataSession::SendRequest() { SendOnly(request_); }

void TDataSession::ReceiveReply() {
  const uint32_t start = GetTickCount();
  const uint32_t timeout = TimeoutMs(remoteTimeout_);
  // The buffer grows only as bytes arrive, so a size in a damaged or
  // hostile header costs nothing until the bytes are really there.
  uint32_t received = 0;
  uint32_t wanted = kMessageBlockLengthSize;
  bool haveSize = false;
  while (received < wanted) {
    if (!clientSocket_) break;
    const TClientSocket::TWait wait = clientSocket_->WaitForData(timeout);
    if (wait == TClientSocket::TWait::Closed) break;
    if (wait == TClientSocket::TWait::TimedOut) {
      // Before the reply starts the server may be working on a long request:
      // wait again while the connection lasts. A server that stops in the
      // middle of a message for a whole time-out has failed.
      if (received == 0) continue;
      SetLastSocketError(ETIMEDOUT);
      break;
    }
    const uint32_t piece = std::min(wanted - received, kMessagePieceSize);
    const size_t n = clientSocket_->Receive(reply_.Reserve(received, piece), piece);
    if (n == 0) {
      if (!clientSocket_->Connected()) break;
      continue;
    }
    received += uint32_t(n);
    if (!haveSize && received >= kMessageBlockLengthSize) {
      haveSize = true;
      wanted = LoadU32(reply_.Data() + kMessageTotalSizeOffset);
      // A message is never shorter than its header.
      if (wanted < kMessageHeaderSize) break;
    }
  }
  if (!haveSize || received < wanted || wanted < kMessageHeaderSize || !reply_.Unpack(received, Compressing(), replyLimit_)) {
    reply_.Clear();
    RaiseCommLost();
  }
  if (remoteTrace_)
    DoTrace("Receive reply - Code: " + GetErrorCodeName(reply_.Code()) + " Size: " +
            std::to_string(reply_.TotalSize()) + " Total Time: " + ElapsedMs(start) + " msecs");
}

void TDataSession::SendReceive(const TRemoteCallbackHandler& handler) {
  bool sent = false;
  try {
    SendRequest();
    sent = true;
    ReceiveFinalReply(handler);
    return;
  } catch (const EZEFTAREngineError& e) {
    if (e.ErrorCode() != ZEFTAR_REMOTECOMMLOST) throw;
    // The server had the whole request and may have done it: sending it
    // again could do it twice.
    if (sent && RequestChangesServerState(request_.Code())) throw;
  }
  // The request is still in its buffer: callback answers and the reconnect
  // are built apart.
  Reconnect();
  SendRequest();
  ReceiveFinalReply(handler);
}

namespace {

// What an unanswered callback gets when nobody handles it: False, or the
// flags as the server sent them, so that the server is never left waiting.
void AnswerCallbackByDefault(TDataSession& session, uint16_t kind) {
  switch (kind) {
    case rcPassword:
    case rcFilterRecord:
    case rcStatementPassword:
      session.SendCallbackResponse({0});
      break;
    case rcDataLost: {
      session.ReadReplyU8();      // cause
      session.ReadReplyString();  // context
      const uint8_t goOn = session.ReadReplyU8();
      const uint8_t stopAsking = session.ReadReplyU8();
      session.SendCallbackResponse({goOn, stopAsking});
      break;
    }
    case rcStatementProgress: {
      session.ReadReplyU16();  // percentage
      session.SendCallbackResponse({session.ReadReplyU8()});
      break;
    }
    default:
      break;
  }
}

}  // namespace

uint16_t TDataSession::ReceiveFinalReply(const TRemoteCallbackHandler& handler) {
  for (;;) {
    ReceiveReply();
    if (GetReplyCode() != ZEFTAR_REMOTECALLBACK) return GetReplyCode();
    try {
      const uint16_t kind = ReadReplyU16();
      if (handler) handler(kind);
      else AnswerCallbackByDefault(*this, kind);
    } catch (...) {
      // The server still waits inside the request: this connection cannot
      // carry another one. The next request reconnects.
      Disconnect();
      throw;
    }
  }
}

void TDataSession::SendCallbackResponse(std::initializer_list<uint8_t> bytes) {
  side_.SetCode(REQUEST_CALLBACKRESPONSE);
  side_.Begin();
  for (uint8_t b : bytes) side_.WriteU8(b);
  side_.Finish(Compressing());
  SendOnly(side_);
}

// ---- Reading the reply -------------------------------------------------------

uint16_t TDataSession::GetReplyCode() const { return reply_.Code(); }
uint32_t TDataSession::ReadReplyBlock(void* buffer, uint32_t capacity) { return reply_.ReadBlock(buffer, capacity); }
void TDataSession::ReadReplyValue(void* buffer, uint32_t size) { reply_.ReadExact(buffer, size); }
uint8_t TDataSession::ReadReplyU8() { return reply_.ReadU8(); }
uint16_t TDataSession::ReadReplyU16() { return reply_.ReadU16(); }
uint32_t TDataSession::ReadReplyU32() { return reply_.ReadU32(); }
int64_t TDataSession::ReadReplyI64() { return reply_.ReadI64(); }
std::string TDataSession::ReadReplyString() { return reply_.ReadString(); }

void TDataSession::CheckReplyError() {
  const uint16_t code = GetReplyCode();
  if (code == 0) return;
  const std::string user = ReadReplyString();
  const std::string database = ReadReplyString();
  const std::string table = ReadReplyString();
  const std::string field = ReadReplyString();
  const std::string index = ReadReplyString();
  const std::string message = ReadReplyString();
  RaiseEngineError(code, GetServerAddress(), user, database, table, field, index, message);
}

// ---- Connection and login ------------------------------------------------------

void TDataSession::CheckConnected() {
  if (!connected_) Reconnect();
}

std::string TDataSession::GetServerAddress() const { return remoteHost_.empty() ? remoteAddress_ : remoteHost_; }

void TDataSession::OpenConnection(bool again) {
  const uint32_t start = GetTickCount();
  clientSocket_ = std::make_unique<TClientSocket>();
  if (!clientSocket_->Open(remoteHost_, remoteAddress_, remotePort_, remoteService_, TimeoutMs(remoteTimeout_))) {
    Disconnect();
    RaiseEngineError(ZEFTAR_REMOTECONNECT, GetServerAddress());
  }
  connected_ = true;
  if (remoteTrace_) {
    std::string text = again ? "Re-connection to " : "Connection to ";
    text += remoteService_.empty() ? "port " + std::to_string(remotePort_) : "service " + remoteService_;
    DoTrace(text + " at host " + GetServerAddress() + " completed in " + ElapsedMs(start) + " msecs");
  }
}

void TDataSession::Connect() {
  if (connected_) return;
  remoteSessionId_ = 0;
  OpenConnection(false);
  ConnectExchange(&TDataSession::SendConnectParams);
}

void TDataSession::Reconnect() {
  if (connected_) return;
  OpenConnection(true);
  ConnectExchange(&TDataSession::SendReconnect);
}

void TDataSession::ConnectExchange(void (TDataSession::*exchange)()) {
  // The connect exchange always travels uncompressed.
  inConnectExchange_ = true;
  try {
    (this->*exchange)();
  } catch (...) {
    inConnectExchange_ = false;
    throw;
  }
  inConnectExchange_ = false;
}

void TDataSession::Disconnect() {
  if (connected_ && clientSocket_) clientSocket_->Close();
  connected_ = false;
  clientSocket_.reset();
}

void TDataSession::SendConnectParams() {
  request_.SetCode(REQUEST_CONNECTPARAMS);
  request_.Begin();
  request_.WriteI64(kClientEngineVersion);
  request_.WriteBool(remoteLAN_);
  request_.WriteString(ClientIdentification());
  request_.WriteU32(uint32_t(::gettid()));
  request_.Finish(false);
  SendRequest();
  ReceiveReply();
  const uint16_t code = GetReplyCode();
  if (code != 0) {
    Disconnect();
    RaiseEngineError(code, GetServerAddress());
  }
  // A connection whose exchange went wrong is not left half open.
  try {
    remoteSessionId_ = ReadReplyU32();
    serverVersion_ = reply_.Remaining() >= kMessageBlockLengthSize ? ReadReplyI64() : kServerVersionDefault;
  } catch (...) {
    Disconnect();
    throw;
  }
}

void TDataSession::SendReconnect() {
  side_.SetCode(REQUEST_RECONNECT);
  side_.Begin();
  side_.WriteI64(kClientEngineVersion);
  side_.WriteU32(remoteSessionId_);
  side_.WriteBool(remoteLAN_);
  side_.WriteString(ClientIdentification());
  side_.WriteU32(uint32_t(::gettid()));
  side_.Finish(false);
  SendOnly(side_);
  ReceiveReply();
  const uint16_t code = GetReplyCode();
  if (code != 0) {
    Disconnect();
    RaiseEngineError(code, GetServerAddress());
  }
}

bool TDataSession::DoLogin() {
  if (!remoteUser_.empty() && !remotePassword_.empty()) return true;
  if (!OnRemoteLogin) return false;
  std::string user = remoteUser_;
  std::string password = remotePassword_;
  const bool accepted = OnRemoteLogin(user, password);
  remoteUser_ = ShortString(user);
  remotePassword_ = ShortString(password);
  ForgetSecret(password);
  return accepted;
}

void TDataSession::DoTrace(const std::string& text) {
  if (!OnRemoteTrace) return;
  try {
    OnRemoteTrace(text);
  } catch (...) {
    // Tracing never decides the fate of a request.
  }
}

void TDataSession::Login() {
  for (int attempt = 1;; ++attempt) {
    if (!DoLogin()) {
      Disconnect();
      throw EAbort();
    }
    request_.SetCode(REQUEST_LOGIN);
    request_.Begin();
    request_.WriteString(ShortString(remoteUser_));
    request_.WriteString(ShortString(remotePassword_));
    request_.Finish(Compressing());
    // The password leaves the request buffer as soon as it is sent.
    try {
      SendRequest();
      request_.Wipe();
      ReceiveReply();
    } catch (...) {
      request_.Wipe();
      throw;
    }
    const uint16_t code = GetReplyCode();
    if (code == 0) {
      loggedIn_ = true;
      return;
    }
    if (code != ZEFTAR_REMOTEINVLOGIN) {
      const std::string user = remoteUser_;
      Disconnect();
      RaiseEngineError(code, GetServerAddress(), user);
    }
    remoteUser_.clear();
    ForgetSecret(remotePassword_);
    if (attempt >= kLoginAttempts) {
      Disconnect();
      RaiseEngineError(ZEFTAR_REMOTEINVLOGIN, GetServerAddress());
    }
  }
}

void TDataSession::Logout() {
  if (!connected_) return;
  SetRequestCode(REQUEST_LOGOUT);
  BeginRequest();
  FinishRequest();
  try {
    SendRequest();
  } catch (const EZEFTAREngineError& e) {
    if (e.ErrorCode() != ZEFTAR_REMOTECOMMLOST) throw;
    Reconnect();
    SendRequest();
  }
  loggedIn_ = false;
  Disconnect();
}

void TDataSession::SendSessionParams() {
  CheckConnected();
  SetRequestCode(REQUEST_SESSIONPARAMS);
  BeginRequest();
  WriteRequestBool(forceBufferFlush_);
  WriteRequestBool(strictChangeDetection_);
  WriteRequestU8(lockRetryCount_);
  WriteRequestU16(lockWaitTime_);
  if (ServerVersionAtLeast(kServerVersion304)) WriteRequestU8(lockProtocol_);
  WriteRequestU16(progressSteps_);
  FinishRequest();
  SendReceive();
  CheckReplyError();
}

// ---- Requests of the session and its directories ------------------------------

void TDataSession::SendTextRequest(uint16_t code, const std::string& text) {
  CheckConnected();
  SetRequestCode(code);
  BeginRequest();
  if (code != REQUEST_DELALLPASSWORDS) WriteRequestString(ShortString(text));
  FinishRequest();
  // Passwords do not stay in the buffer once the server has them.
  try {
    SendReceive();
  } catch (...) {
    request_.Wipe();
    throw;
  }
  request_.Wipe();
  CheckReplyError();
}

TDataDirectory* TDataSession::RemoteOpenDataDir(const std::string& name, bool noRequest) {
  if (!noRequest) CheckConnected();
  // Remote directories are shared by name. Without a request (the local
  // result directory of a remote statement) nothing goes to the server.
  for (TDataDirectory* dir : dataDirectories_) {
    if (EqualFileNames(TrimText(dir->DatabaseName()), TrimText(name))) {
      dir->AddRef();
      return dir;
    }
  }
  uint32_t handle = 0;
  if (!noRequest) {
    SetRequestCode(REQUEST_OPENDATADIR);
    BeginRequest();
    WriteRequestString(ShortString(name));
    FinishRequest();
    SendReceive();
    CheckReplyError();
    handle = ReadReplyU32();
  }
  TDataDirectory* dir = AddDataDir(name, "");
  dir->SetRemoteHandle(handle);
  return dir;
}

void TDataSession::RemoteCloseDataDir(TDataDirectory* directory) {
  CheckConnected();
  SetRequestCode(REQUEST_CLOSEDATADIR);
  BeginRequest();
  WriteRequestU32(directory->RemoteHandle());
  FinishRequest();
  SendReceive();
  CheckReplyError();
}
