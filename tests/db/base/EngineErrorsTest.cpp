/*
 * Raises database engine errors and checks what reaches the caller: the code, the text with its
 * placeholders filled, and the context items kept in the exception. Raise turns the throw into a
 * return value for the cases. Behind them lies a recorded context: a raise or SetEngineError
 * replaces it, ClearEngineError empties it, and messages, context queries and newly built
 * exceptions read it in between. A case that depends on the context therefore has to record or
 * clear it first. An operating system or socket error number is set before the raise that is to
 * carry it.
 */
#include "db/base/EngineErrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

namespace {

// Raises and hands back the exception, so each case reads as one line.
EZEFTAREngineError Raise(uint32_t code, const std::string& server, const std::string& user,
                         const std::string& database, const std::string& table,
                         const std::string& field, const std::string& index,
                         const std::string& message) {
  try {
    RaiseEngineError(code, server, user, database, table, field, index, message);
  } catch (const EZEFTAREngineError& e) {
    return e;
  }
  // Reached only when nothing was thrown. The failure is recorded without ending the test, and the
  // exception built here only gives the caller something to go on with.
  ADD_FAILURE() << "RaiseEngineError returned";
  return EZEFTAREngineError(0);
}

struct TTextCase {
  uint32_t code;
  const char* name;
  const char* expected;  // message built from the context below
};

// Context used for every text case: each item names itself, so the order in
// which placeholders are filled shows in the text.
const char* const kServer = "srv";
const char* const kUser = "usr";
const char* const kDatabase = "db";
const char* const kTable = "tbl";
const char* const kField = "fld";
const char* const kIndex = "idx";
const char* const kMessage = "msg";

TEST(EngineErrors, TextsFillPlaceholdersFromTheNamedItemsInOrder) {
  // Three kinds of entry meet here: codes whose text takes items, codes whose text has none, and
  // codes with no text of their own. 0x2C14 has a name but still gets the general text, while
  // 0x1234 and 0x2203 have neither. 0x2B27 shows 0 because no system error is captured before the
  // raise.
  const TTextCase cases[] = {
      {0x0000, "ZEFTAR_NONE", "An unknown error occurred"},
      {0x2201, "ZEFTAR_BOF", "Beginning of table 'tbl' unexpectedly encountered"},
      {0x2601, "ZEFTAR_KEYVIOL", "Duplicate key found in the index 'idx' of the table 'tbl'"},
      {0x2602, "ZEFTAR_MINVALERR",
       "The value for the field 'fld' in the table 'tbl' is below the minimum allowable value"},
      {0x2727, "ZEFTAR_INVALIDIDXDESC",
       "Invalid field number 'fld' specified in the index 'idx' for the table 'tbl'"},
      {0x2743, "ZEFTAR_INVALIDFILTER", "Filter error for the table 'tbl' - msg"},
      {0x2A06, "ZEFTAR_NOTINITIALIZED", "The database engine is not initialized"},
      {0x2B02, "ZEFTAR_OSENOENT", "Table 'tbl' does not exist"},
      {0x2B27, "ZEFTAR_OSUNKNOWN", "An unknown operating system error 0 occurred with the table 'tbl'"},
      {0x2C0F, "ZEFTAR_REMOTEUNKNOWN",
       "An unknown error ('msg') occurred with the connection to the database server at 'srv', "
       "please check the server log"},
      {0x2C14, "ZEFTAR_REMOTECALLBACK", "An unknown error occurred"},
      {0x2C18, "ZEFTAR_REMOTENOTAUTH",
       "The user 'usr' is not authorized to perform this operation with the database 'db' on the "
       "database server at 'srv'"},
      {0x2C19, "ZEFTAR_REMOTENOTADMIN",
       "The user 'usr' is not authorized to perform administration functions on the database "
       "server at 'srv'"},
      {0x2C21, "ZEFTAR_REMOTENODBUSER",
       "The database user 'usr' does not exist for the database 'db' on the database server at 'srv'"},
      {0x2C24, "ZEFTAR_IMPORTERROR", "An error occurred during the import into the table 'tbl' - msg"},
      {0x2EAD, "ZEFTAR_SQLPARSE", "SQL error - msg"},
      {0x3004, "ZEFTAR_SEARCHCOLREQD", "Invalid field 'fld' specified for the index 'idx' in the table 'tbl'"},
      {0x3E06, "ZEFTAR_CANNOTLOADLDDRV",
       "The language driver for the table 'tbl' is not available or installed"},
      // Texts without placeholders stand as they are, whatever was recorded.
      {0x2B08, "ZEFTAR_OSENOMEM",
       "There is insufficient operating system memory available for the current operation"},
      {0x3A99, "ZEFTAR_COMPRESS", "Error compressing data"},
      {0x3A9A, "ZEFTAR_UNCOMPRESS", "Error uncompressing data"},
      {0x2C1A, "ZEFTAR_REMOTEINVUSER", "The user name is either invalid or blank"},
      {0x2C1D, "ZEFTAR_REMOTEINVDB", "The database name or directory is either invalid or blank"},
      {0x2C20, "ZEFTAR_REMOTEINVDBUSER", "The database user name is either invalid or blank"},
      // Codes without a text of their own.
      {0x1234, "", "An unknown error occurred"},
      {0x2203, "", "An unknown error occurred"},
  };
  for (const TTextCase& c : cases) {
    SCOPED_TRACE(c.code);
    EZEFTAREngineError e = Raise(c.code, kServer, kUser, kDatabase, kTable, kField, kIndex, kMessage);
    // The raise left its context recorded, so asking by code alone fills the same items as the
    // exception's own text.
    EXPECT_EQ(GetEngineErrorMessage(c.code), c.expected);
    EXPECT_EQ(GetErrorCodeName(c.code), c.name);
    EXPECT_EQ(e.ErrorCode(), c.code);
    EXPECT_EQ(std::string(e.what()),
              "ZEFTAR Engine Error # " + std::to_string(c.code) + " " + c.expected);
    EXPECT_EQ(GetEngineErrorCode(), c.code);
  }
}

TEST(EngineErrors, KeyViolationReadsAsTheUserSeesIt) {
  EZEFTAREngineError e = Raise(ZEFTAR_KEYVIOL, "", "", "Data", "Holders", "", "ByName", "");
  // 0x2601 is 9729 in decimal, the form used in the text. The database is kept in the exception
  // although this text has no place for it.
  EXPECT_STREQ(e.what(),
               "ZEFTAR Engine Error # 9729 Duplicate key found in the index 'ByName' of the table "
               "'Holders'");
  EXPECT_EQ(e.ErrorTable(), "Holders");
  EXPECT_EQ(e.ErrorIndex(), "ByName");
  EXPECT_EQ(e.ErrorDatabase(), "Data");
  EXPECT_EQ(e.ErrorServer(), "");
  EXPECT_EQ(e.ErrorArgument(), "");
  // The components catch it as the platform's database error.
  try {
    RaiseEngineError(ZEFTAR_KEYVIOL, "", "", "", "Holders", "", "ByName");
  } catch (const EDatabaseError& base) {
    EXPECT_NE(std::string(base.what()).find("9729"), std::string::npos);
  }
}

TEST(EngineErrors, EveryListedCodeHasAUniqueNameAndMatchingPlaceholders) {
  std::set<std::string> names;
  int listed = 0;
  // The whole 16-bit range is walked, so a code added to or dropped from the list changes the
  // count of 92, and a name used twice fails the insert.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    if (!IsEngineErrorCode(code)) continue;
    ++listed;
    const std::string name = GetErrorCodeName(code);
    EXPECT_EQ(name.rfind("ZEFTAR_", 0), 0u) << code;
    EXPECT_TRUE(names.insert(name).second) << name;
    // With every item empty, a text keeps no placeholder unfilled.
    ClearEngineError();
    EXPECT_EQ(GetEngineErrorMessage(code).find("%s"), std::string::npos) << name;
  }
  EXPECT_EQ(listed, 92);
}

TEST(EngineErrors, HighBitsOfTheCodeAreIgnored) {
  EZEFTAREngineError e = Raise(0x12EAD, "", "", "", "", "", "", "near 'FROM'");
  EXPECT_EQ(e.ErrorCode(), 0x2EAD);
  EXPECT_STREQ(e.what(), "ZEFTAR Engine Error # 11949 SQL error - near 'FROM'");
  EXPECT_EQ(GetEngineErrorCode(), 0x2EAD);
  // The constructor cuts the code to its low 16 bits as well: 0x12EAD becomes 0x2EAD (11949)
  // above, and the added 0x10000 goes here.
  EXPECT_EQ(EZEFTAREngineError(0x10000 | ZEFTAR_EOF).ErrorCode(), ZEFTAR_EOF);
}

TEST(EngineErrors, OperatingSystemErrorIsTheOneCapturedAtTheFailingCall) {
  // The number waits here until the next raise, which copies it into the record and the exception.
  SetLastOSError(1117);
  EZEFTAREngineError e = Raise(ZEFTAR_OSUNKNOWN, "", "", "", "Users", "", "", "");
  EXPECT_EQ(GetEngineErrorMessage(ZEFTAR_OSUNKNOWN),
            "An unknown operating system error 1117 occurred with the table 'Users'");
  EXPECT_EQ(e.OSErrorCode(), 1117);
  EXPECT_EQ(GetEngineErrorContext(eiOSError), "1117");

  // errno as the system call left it, not as later calls changed it.
  errno = ENOENT;
  // The value is taken at this call, so the reset of errno on the next line cannot reach the
  // exception.
  CaptureOSError();
  errno = 0;
  e = Raise(ZEFTAR_OSENOENT, "", "", "", "Users", "", "", "");
  EXPECT_EQ(e.OSErrorCode(), ENOENT);

  // Raising used the capture up: the next error without one records 0.
  e = Raise(ZEFTAR_OSENOENT, "", "", "", "Users", "", "", "");
  EXPECT_EQ(e.OSErrorCode(), 0);
  EXPECT_EQ(GetEngineErrorContext(eiOSError), "0");

  SetLastSocketError(10054);
  e = Raise(ZEFTAR_REMOTECOMMLOST, "host", "", "", "", "", "", "");
  EXPECT_EQ(e.SocketErrorCode(), 10054);
  EXPECT_EQ(GetEngineErrorContext(eiSocketError), "10054");

  // Numbers are shown signed.
  SetLastOSError(0xFFFFFFFFu);
  e = Raise(ZEFTAR_OSUNKNOWN, "", "", "", "T", "", "", "");
  EXPECT_EQ(GetEngineErrorContext(eiOSError), "-1");
  EXPECT_EQ(e.OSErrorCode(), -1);
}

TEST(EngineErrors, ContextItemsAndMessagesAreCut) {
  const std::string longName(300, 'n');
  Raise(ZEFTAR_OSENOENT, longName, longName, longName, longName, longName, longName, longName);
  // Items 0 to 6 are the texts, each cut from 300 to 255 characters.
  for (int item = 0; item <= 6; ++item) EXPECT_EQ(GetEngineErrorContext(item), longName.substr(0, 255));
  const std::string message = GetEngineErrorMessage(ZEFTAR_OSENOENT);
  EXPECT_EQ(message.size(), 254u);
  // The finished message has a limit of its own, 254 characters: the 7 of the opening word, space
  // and quote leave room for 247 of the name, and the closing quote and the rest of the sentence
  // are lost.
  EXPECT_EQ(message, ("Table '" + longName).substr(0, 254));

  SetEngineError(ZEFTAR_KEYVIOL, 5, 6, "a", "b", "c", "d", "e", "f", std::string(400, 'g'));
  EXPECT_EQ(GetEngineErrorCode(), ZEFTAR_KEYVIOL);
  EXPECT_EQ(GetEngineErrorContext(eiMessage).size(), 255u);
  EXPECT_EQ(GetEngineErrorContext(eiOSError), "5");
  EXPECT_EQ(GetEngineErrorContext(eiSocketError), "6");
  // A number outside the items gives an empty text instead of an error.
  EXPECT_EQ(GetEngineErrorContext(9), "");
  EXPECT_EQ(GetEngineErrorContext(-1), "");

  ClearEngineError();
  EXPECT_EQ(GetEngineErrorCode(), 0);
  for (int item = 0; item <= 6; ++item) EXPECT_EQ(GetEngineErrorContext(item), "");
  // The system error is a number, so after a clear it reads 0 and not an empty text.
  EXPECT_EQ(GetEngineErrorContext(eiOSError), "0");
}

TEST(EngineErrors, OutsideTextsNeverActAsFormats) {
  // A table or filter text holding format directives is shown as it is.
  EZEFTAREngineError e = Raise(ZEFTAR_INVALIDFILTER, "", "", "", "T%s%n%d", "", "", "%s%s%s%n");
  // Inserted text must not be scanned again: on a second pass the %s in the table name would
  // swallow the message, and a %n handed to a printf-style call would write to memory.
  EXPECT_STREQ(e.what(), "ZEFTAR Engine Error # 10051 Filter error for the table 'T%s%n%d' - %s%s%s%n");
}

TEST(EngineErrors, MessageUsesTheLastRecordedContextWhateverCodeIsAsked) {
  Raise(ZEFTAR_KEYVIOL, "", "", "", "Holders", "", "ByName", "");
  EXPECT_EQ(GetEngineErrorMessage(ZEFTAR_BOF), "Beginning of table 'Holders' unexpectedly encountered");
  // A component-built exception without a new record shows the old context.
  EZEFTAREngineError e(ZEFTAR_ENDOFBLOB);
  // The constructor takes its items from the record left by the raise above, though that was for
  // another code.
  EXPECT_EQ(e.ErrorTable(), "Holders");
  EXPECT_EQ(e.ErrorIndex(), "ByName");
}

TEST(EngineErrors, LockIsReentrantForItsHolder) {
  // This object and the Enter below take the lock twice on one thread. Enter has to be matched by
  // Leave, while the object lets go at the end of its scope.
  TEngineErrorLock outer;
  EnterEngineErrorLock();
  // Raising while this thread holds the lock must not deadlock.
  EZEFTAREngineError e = Raise(ZEFTAR_LOCKED, "", "", "", "Users", "", "", "");
  EXPECT_EQ(e.ErrorTable(), "Users");
  LeaveEngineErrorLock();
}

TEST(EngineErrors, ThreadsFailingAtOnceEachSeeTheirOwnContext) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  // One counter per thread, sized before the threads start, so no two threads write the same
  // element and the vector never moves; the counts are read only after the joins.
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      const std::string table = "T" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // The error number equals the thread's index, and so does the table's digit. A context
        // mixed between threads thus shows as T3 with the number 5, for example, and is counted.
        SetLastOSError(static_cast<uint32_t>(t));
        try {
          RaiseEngineError(ZEFTAR_RECLOCKFAILED, "", "", "", table, "", "", "");
        } catch (const EZEFTAREngineError& e) {
          if (e.ErrorTable() != table || e.OSErrorCode() != t ||
              std::string(e.what()).find("'" + table + "'") == std::string::npos)
            ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

}  // namespace
