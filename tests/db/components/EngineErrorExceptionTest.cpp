// The engine error as the components' clients catch it: raised by the
// engine with a fresh record, or raised again for a result code without one
// (the BLOB stream's road), and always catchable as the platform's database
// error.
#include <gtest/gtest.h>

#include "db/base/EngineErrors.h"
#include "tests/db/components/ComponentTestSupport.h"

namespace {

struct TRaiseCase {
  const char* what;
  uint32_t code;  // as the raiser passes it, high bits and all
  std::string table, message;
  const char* text;  // the whole message the user sees
};

TEST(EngineErrorException, EveryEngineFailureArrivesWithItsCodeTextAndContext) {
  const TRaiseCase cases[] = {
      {"SQL parse", ZEFTAR_SQLPARSE, "", "Expected FROM but found WHERE",
       "ZEFTAR Engine Error # 11949 SQL error - Expected FROM but found WHERE"},
      {"high bits", 0xABCD0000u | ZEFTAR_KEYVIOL, "Holders", "",
       "ZEFTAR Engine Error # 9729 Duplicate key found in the index 'ByName' of the table 'Holders'"},
      {"unknown code", 0x7777, "Holders", "", "ZEFTAR Engine Error # 30583 An unknown error occurred"},
      {"code 0", 0, "", "", "ZEFTAR Engine Error # 0 An unknown error occurred"},
  };
  for (const TRaiseCase& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      RaiseEngineError(c.code, "", "", "", c.table, "", c.table.empty() ? "" : "ByName", c.message);
      ADD_FAILURE() << "returned";
    } catch (const EDatabaseError& base) {
      const auto* e = dynamic_cast<const EZEFTAREngineError*>(&base);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->ErrorCode(), c.code & 0xFFFF);
      EXPECT_STREQ(e->what(), c.text);
      EXPECT_EQ(e->ErrorTable(), c.table);
      EXPECT_EQ(e->ErrorArgument(), c.message);
      // Items the raiser did not give are empty; no OS or socket failure
      // was captured.
      EXPECT_EQ(e->ErrorServer(), "");
      EXPECT_EQ(e->ErrorUser(), "");
      EXPECT_EQ(e->ErrorDatabase(), "");
      EXPECT_EQ(e->ErrorField(), "");
      EXPECT_EQ(e->OSErrorCode(), 0);
      EXPECT_EQ(e->SocketErrorCode(), 0);
    }
  }
}

TEST(EngineErrorException, ARaiseWithoutANewRecordShowsTheLastOne) {
  SetLastOSError(5);
  SetLastSocketError(10054);
  try {
    RaiseEngineError(ZEFTAR_READERR, "host", "user", "Data", "TXNs", "Notes", "", "");
  } catch (const EZEFTAREngineError&) {
  }
  // A BLOB read that ended in a code of its own records nothing new.
  try {
    RaiseZEFTAREngineError(ZEFTAR_MEMOCORRUPT);
    ADD_FAILURE() << "returned";
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(e.ErrorCode(), ZEFTAR_MEMOCORRUPT);
    EXPECT_STREQ(e.what(), "ZEFTAR Engine Error # 8963 BLOB block buffers corrupt in the table 'TXNs'");
    EXPECT_EQ(e.ErrorServer(), "host");
    EXPECT_EQ(e.ErrorUser(), "user");
    EXPECT_EQ(e.ErrorDatabase(), "Data");
    EXPECT_EQ(e.ErrorField(), "Notes");
    EXPECT_EQ(e.OSErrorCode(), 5);
    EXPECT_EQ(e.SocketErrorCode(), 10054);
  }
  EXPECT_EQ(GetEngineErrorCode(), ZEFTAR_READERR);
  ClearEngineError();
}

}  // namespace
