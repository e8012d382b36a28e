// CREATE TABLE, CREATE INDEX, ALTER TABLE, DROP TABLE, DROP INDEX and the
// transaction statements.
#include <memory>

#include "db/base/EngineUtils.h"
#include "db/base/TextWords.h"
#include "db/expr/ExpressionParser.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"

namespace {

// Words that begin the primary-key clause.
bool IsPrimaryKeyStart(const TExpressionParser& lexer) {
  // The sort, uniqueness and case words belong here because key options stand before PRIMARY, as
  // in `UNIQUE DESC NOCASE PRIMARY KEY (ID)`. ParsePrimaryKey must accept whatever this test lets
  // in, so a new key option has to be added both here and in ParseIndexOptions.
  for (const char* word : {"CONSTRAINT", "PRIMARY", "UNIQUE", "ASC", "ASCENDING", "DESC", "DESCENDING", "NOCASE"})
    if (lexer.IsKeyword(word)) return true;
  return false;
}

// Words after which no further column definition follows.
bool EndsColumnList(const TExpressionParser& lexer) {
  // The test is made only where a column name could start, so these words end the list there even
  // if meant as a name: in `(A INTEGER, USER ...)` the second item goes to the USER VERSION
  // clause, not to a column. A closing parenthesis counts too, which lets an empty list or a
  // trailing comma through.
  if (IsPrimaryKeyStart(lexer) || lexer.IsTokenType(')')) return true;
  for (const char* word : {"TEXT", "DESCRIPTION", "BLOB", "LANGUAGE", "ENCRYPTED", "USER"})
    if (lexer.IsKeyword(word)) return true;
  return false;
}

}  // namespace

// Leaves the lexer and the flag untouched when there is no IF, so callers call it unconditionally.
// Once IF is seen, the whole phrase must follow. CREATE TABLE and CREATE INDEX share it and the
// flag.
void TDataQuery::ParseIfNotExists() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("IF")) return;
  lexer.NextToken();
  if (!lexer.IsKeyword("NOT")) RaiseFound("NOT keyword expected after IF keyword, instead found '");
  lexer.NextToken();
  if (!lexer.IsKeyword("EXISTS")) RaiseFound("EXISTS keyword expected after NOT keyword, instead found '");
  lexer.NextToken();
  // Set only after the last word was matched, so a broken phrase raises with the flag unchanged.
  IfNotExists = 1;
}

// Counterpart of ParseIfNotExists for the DROP statements, with its own flag; a NOT after IF is
// refused here.
void TDataQuery::ParseIfExists() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("IF")) return;
  lexer.NextToken();
  if (!lexer.IsKeyword("EXISTS")) RaiseFound("EXISTS keyword expected after IF keyword, instead found '");
  lexer.NextToken();
  IfExists = 1;
}

// Accepts a single literal or CURRENT_ keyword, not an expression, and returns its text cut to
// kMaxSqlName characters. The kind of token is not handed back, so a caller knows only the text.
// The caller's message is used for the error, which lets DEFAULT, MIN and MAX share this check.
std::string TDataQuery::ParseColumnValue(const std::string& missing) {
  TExpressionParser& lexer = Lexer();
  bool value = lexer.IsKeyword("CURRENT_DATE") || lexer.IsKeyword("CURRENT_TIME") ||
               lexer.IsKeyword("CURRENT_TIMESTAMP") || lexer.IsTokenType(TokenKind::SingleQuoted) ||
               lexer.IsTokenType(TokenKind::DoubleQuoted) || lexer.IsTokenType(TokenKind::Integer) ||
               lexer.IsTokenType(TokenKind::Float);
  // No return follows this or the other RaiseFound calls: the parsing code counts on it not coming
  // back.
  if (!value) RaiseFound(missing);
  std::string text = lexer.GetTokenText().substr(0, kMaxSqlName);
  lexer.NextToken();
  return text;
}

// The clauses are tried once each, in a fixed order, and one out of turn stays unread for the
// caller. In CREATE TABLE, `A INTEGER NOT NULL DESCRIPTION 'x'` passes the DESCRIPTION test while
// still on NOT, so the description is later taken by ParseDescriptionClause as the table's, not
// the column's.
void TDataQuery::ParseColumnClauses(TCreateField* field, bool alter) {
  TExpressionParser& lexer = Lexer();
  // A position is understood only when altering. In CREATE TABLE the word AT is left unread and
  // ends in the error about the missing right parenthesis.
  if (alter && lexer.IsKeyword("AT")) {
    lexer.NextToken();
    if (!lexer.IsTokenType(TokenKind::Integer)) RaiseFound("Integer value expected after AT keyword, instead found '");
    field->Position = TokenWord("Integer value expected after AT keyword, instead found '");
    lexer.NextToken();
  }
  if (lexer.IsKeyword("DESCRIPTION")) {
    lexer.NextToken();
    field->Description = lexer.GetTokenText().substr(0, kMaxSqlName);
    // The Given flags record that a clause was written, which the value alone cannot show: an
    // empty description looks the same as none.
    field->DescriptionGiven = 1;
    lexer.NextToken();
  }
  if (lexer.IsKeyword("NOT")) {
    lexer.NextToken();
    if (!lexer.IsKeyword("NULL")) RaiseFound("NULL keyword expected after NOT keyword, instead found '");
    lexer.NextToken();
    field->Required = 1;
    field->RequiredGiven = 1;
  }
  if (lexer.IsKeyword("DEFAULT")) {
    lexer.NextToken();
    field->DefaultValue = ParseColumnValue("Default expression expected after DEFAULT keyword, instead found '");
    // Set after ParseColumnValue returns, so a refused value never counts as given. MIN and MAX
    // follow the same order.
    field->DefaultGiven = 1;
  }
  if (lexer.IsKeyword("MIN") || lexer.IsKeyword("MINIMUM")) {
    lexer.NextToken();
    field->MinValue = ParseColumnValue("Minimum expression expected after MIN or MINIMUM keyword, instead found '");
    field->MinGiven = 1;
  }
  if (lexer.IsKeyword("MAX") || lexer.IsKeyword("MAXIMUM")) {
    lexer.NextToken();
    field->MaxValue = ParseColumnValue("Maximum expression expected after MAX or MAXIMUM keyword, instead found '");
    field->MaxGiven = 1;
  }
  if (lexer.IsKeyword("CHARCASE")) {
    lexer.NextToken();
    if (lexer.IsKeyword("UPPER")) field->CharCase = CharCase::Upper;
    else if (lexer.IsKeyword("LOWER")) field->CharCase = CharCase::Lower;
    else if (lexer.IsKeyword("NOCHANGE")) field->CharCase = CharCase::NoChange;
    else RaiseFound("UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword, instead found '");
    field->CharCaseGiven = 1;
    // One step serves all three words, since the branches above only look at the current token.
    lexer.NextToken();
  }
}

// With definition true it reads the full form, options, PRIMARY KEY, column list and compression;
// with false just PRIMARY KEY, which is all that dropping a key needs. The returned pointer is for
// setting the add, redefine or drop flag; CreateIndexes keeps ownership.
TCreateIndex* TDataQuery::ParsePrimaryKey(bool definition) {
  TExpressionParser& lexer = Lexer();
  // A constraint name is skipped, not kept.
  if (lexer.IsKeyword("CONSTRAINT")) {
    // The first step passes CONSTRAINT, the second whatever token stands as its name, unchecked.
    lexer.NextToken();
    lexer.NextToken();
  }
  // The entry joins the list before its syntax is checked, so an error further on leaves a partly
  // filled index there.
  CreateIndexes.push_back(std::make_unique<TCreateIndex>(this));
  TCreateIndex* key = CreateIndexes.back().get();
  if (definition) ParseIndexOptions(key);
  if (!lexer.IsKeyword("PRIMARY")) RaiseFound("PRIMARY keyword expected, instead found '");
  lexer.NextToken();
  if (!lexer.IsKeyword("KEY")) RaiseFound("KEY keyword expected after PRIMARY keyword, instead found '");
  lexer.NextToken();
  if (definition) {
    ParseIndexColumns(key);
    ParseCompressClause(key);
  }
  return key;
}

// Entered with the lexer on the word before the optional IF NOT EXISTS. The body is read as
// columns, then at most one key, then the table options, all inside the same parentheses.
void TDataQuery::ParseCreateTable() {
  TExpressionParser& lexer = Lexer();
  lexer.NextToken();
  ParseIfNotExists();
  const std::string tableMissing = "Table name expected after CREATE TABLE keywords, instead found '";
  if (!lexer.IsNameToken()) RaiseFound(tableMissing);
  TargetTableName = ParseTableReference(&InMemory, tableMissing);
  if (!lexer.IsTokenType('('))
    RaiseFound("Left parentheses expected before list of table columns, instead found '");
  lexer.NextToken();

  // The test runs before each column, so the first word after a comma decides whether the list
  // goes on. `(A INTEGER, PRIMARY KEY (A))` makes one field, then stops at PRIMARY. With `()` the
  // loop never runs and CreateFields gains nothing.
  while (!EndsColumnList(lexer)) {
    CreateFields.push_back(std::make_unique<TCreateField>(this));
    // The raw pointer stays valid while the list grows, because the vector moves its unique_ptrs
    // and not the fields they own.
    TCreateField* field = CreateFields.back().get();
    ParseCreateColumn(field, 1);
    if (!lexer.IsTokenType(',')) ParseColumnClauses(field, false);
    // Without a comma the list is over, but a key or an option may still follow directly: `(A
    // INTEGER PRIMARY KEY (A))` leaves the loop here and is read by the key branch below.
    if (!lexer.IsTokenType(',')) break;
    lexer.NextToken();
  }

  if (IsPrimaryKeyStart(lexer)) ParsePrimaryKey(true);
  ParseCreateTableOptions();
  if (!lexer.IsTokenType(')'))
    RaiseFound("Right parentheses expected after CREATE TABLE statement, instead found '");
  lexer.NextToken();
  CheckStatementEnd();
}

// Each clause parser returns at once if its first word is not current, so any clause may be
// absent, but the order is binding. In `BLOB BLOCK SIZE 512 DESCRIPTION 'x'` the description test
// has already passed when BLOB is read, so DESCRIPTION remains and CREATE TABLE raises at its
// right parenthesis. ALTER TABLE uses the same sequence.
void TDataQuery::ParseCreateTableOptions() {
  ParseTextIndexClause();
  ParseDescriptionClause();
  ParseBlobBlockSizeClause();
  ParseLanguage();
  ParseEncryption();
  // Called twice because one call reads either the MAJOR or the MINOR version; the pair may thus
  // come in either order, or only one of them.
  ParseUserVersionClause();
  ParseUserVersionClause();
  ParseLastAutoIncClause();
}

void TDataQuery::ParseTextIndexClause() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("TEXT")) return;
  lexer.NextToken();
  // Replaces and frees any earlier text index. It is kept apart from CreateIndexes, so code
  // walking that list does not meet it.
  TextIndex = std::make_unique<TCreateIndex>(this);
  if (!lexer.IsKeyword("INDEX")) RaiseFound("INDEX keyword expected after TEXT keyword, instead found '");
  lexer.NextToken();
  if (!lexer.IsTokenType('(')) RaiseFound("Left parentheses expected after TEXTINDEX keyword, instead found '");
  lexer.NextToken();
  for (;;) {
    ParseIndexColumn(TextIndex.get());
    if (!lexer.IsTokenType(',')) break;
    lexer.NextToken();
  }
  if (!lexer.IsTokenType(')')) RaiseFound("Right parentheses expected after TEXT INDEX clause, instead found '");
  lexer.NextToken();
  // The three lists are optional but must come in the order STOP, SPACE, INCLUDE. Each is read
  // into a fresh local string and converted only after it was read whole, so an error leaves the
  // member as it was.
  if (lexer.IsKeyword("STOP")) {
    lexer.NextToken();
    if (!lexer.IsKeyword("WORDS")) RaiseFound("WORDS keyword expected after STOP keyword, instead found '");
    lexer.NextToken();
    std::string text;
    ParseStopWords(text);
    StopWords = SplitOnBlanks(text);
    StopWordsGiven = 1;
  }
  if (lexer.IsKeyword("SPACE")) {
    lexer.NextToken();
    if (!lexer.IsKeyword("CHARS")) RaiseFound("CHARS keyword expected after SPACE keyword, instead found '");
    lexer.NextToken();
    std::string text;
    ParseCharSet(text);
    SpaceChars = StringToCharSet(text);
  }
  if (lexer.IsKeyword("INCLUDE")) {
    lexer.NextToken();
    if (!lexer.IsKeyword("CHARS")) RaiseFound("CHARS keyword expected after INCLUDE keyword, instead found '");
    lexer.NextToken();
    std::string text;
    ParseCharSet(text);
    IncludeChars = StringToCharSet(text);
  }
}

void TDataQuery::ParseDescriptionClause() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("DESCRIPTION")) return;
  lexer.NextToken();
  // This is reached for the table only if the word was not taken by a column first: `A INTEGER,
  // DESCRIPTION 'x'` describes the table, while without the comma ParseColumnClauses takes it for
  // column A.
  Description = lexer.GetTokenText().substr(0, kMaxSqlName);
  DescriptionGiven = 1;
  lexer.NextToken();
}

void TDataQuery::ParseBlobBlockSizeClause() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("BLOB")) return;
  lexer.NextToken();
  if (!lexer.IsKeyword("BLOCK")) RaiseFound("BLOCK keyword expected after BLOB keyword, instead found '");
  lexer.NextToken();
  if (!lexer.IsKeyword("SIZE")) RaiseFound("SIZE keyword expected after BLOCK keyword, instead found '");
  lexer.NextToken();
  if (!lexer.IsTokenType(TokenKind::Integer)) RaiseFound("Integer value expected after SIZE keyword, instead found '");
  BlobBlockSize = TokenWord("Integer value expected after SIZE keyword, instead found '");
  BlobBlockSizeGiven = 1;
  lexer.NextToken();
}

void TDataQuery::ParseUserVersionClause() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("USER")) return;
  lexer.NextToken();
  // Remembered before the lexer moves on, since both the error text and the target member depend
  // on it after the word is gone.
  bool major = lexer.IsKeyword("MAJOR");
  if (!major && !lexer.IsKeyword("MINOR"))
    RaiseFound("MAJOR or MINOR keyword expected after USER keyword, instead found '");
  lexer.NextToken();
  if (!lexer.IsKeyword("VERSION"))
    RaiseFound(major ? "VERSION keyword expected after MAJOR keyword, instead found '"
                     : "VERSION keyword expected after MINOR keyword, instead found '");
  lexer.NextToken();
  if (!lexer.IsTokenType(TokenKind::Integer))
    RaiseFound("Integer value expected after VERSION keyword, instead found '");
  if (major) {
    UserMajorVersion = TokenWord("Integer value expected after VERSION keyword, instead found '");
    UserMajorVersionGiven = 1;
  } else {
    UserMinorVersion = TokenWord("Integer value expected after VERSION keyword, instead found '");
    UserMinorVersionGiven = 1;
  }
  lexer.NextToken();
}

void TDataQuery::ParseLastAutoIncClause() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("LAST")) return;
  lexer.NextToken();
  if (!lexer.IsKeyword("AUTOINC")) RaiseFound("AUTOINC keyword expected after LAST keyword, instead found '");
  lexer.NextToken();
  LastAutoInc = ParseNextAutoInc();
}

// All options are optional but their order is fixed: UNIQUE, direction, NOCASE. `NOCASE UNIQUE`
// leaves UNIQUE unread, and the caller then raises because it expects PRIMARY or INDEX. A missing
// option leaves the index's own initial value.
void TDataQuery::ParseIndexOptions(TCreateIndex* index) {
  TExpressionParser& lexer = Lexer();
  if (lexer.IsKeyword("UNIQUE")) {
    index->Unique = 1;
    lexer.NextToken();
  }
  if (lexer.IsKeyword("ASC") || lexer.IsKeyword("ASCENDING")) {
    index->Descending = 0;
    lexer.NextToken();
  } else if (lexer.IsKeyword("DESC") || lexer.IsKeyword("DESCENDING")) {
    index->Descending = 1;
    lexer.NextToken();
  }
  if (lexer.IsKeyword("NOCASE")) {
    index->NoCase = 1;
    lexer.NextToken();
  }
}

// Requires at least one column, since the first is parsed before any test for the closing
// parenthesis.
void TDataQuery::ParseIndexColumns(TCreateIndex* index) {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsTokenType('(')) RaiseFound("Left parentheses expected, instead found '");
  lexer.NextToken();
  for (;;) {
    ParseIndexColumn(index);
    // The columns are chained through Left, with index->Columns as the head. The check looks at
    // the end of that chain after every column, so it relies on ParseIndexColumn leaving a
    // non-null head and adding at the tail.
    TExpToken* last = index->Columns;
    while (last->Left) last = last->Left;
    if (!last->TableName.empty())
      Raise("Invalid use of table correlation name '" + last->TableName + "' specified in indexed columns");
    if (!lexer.IsTokenType(',')) break;
    lexer.NextToken();
  }
  if (!lexer.IsTokenType(')')) RaiseFound("Right parentheses expected, instead found '");
  lexer.NextToken();
}

// Without COMPRESS the index keeps its initial setting; NONE is an explicit choice. In CREATE
// TABLE the clause belongs to the primary key and so must stand before the table options.
void TDataQuery::ParseCompressClause(TCreateIndex* index) {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("COMPRESS")) return;
  lexer.NextToken();
  if (lexer.IsKeyword("FULL")) index->Compression = KeyCompression::Both;
  else if (lexer.IsKeyword("DUPBYTE")) index->Compression = KeyCompression::Prefix;
  else if (lexer.IsKeyword("TRAILBYTE")) index->Compression = KeyCompression::Trailing;
  else if (lexer.IsKeyword("NONE")) index->Compression = KeyCompression::None;
  else RaiseFound("FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword, instead found '");
  lexer.NextToken();
}

// Unlike the other statements this one does not step first: UNIQUE, a direction or NOCASE may
// stand before INDEX, so the lexer must arrive on the first of these words or on INDEX itself.
void TDataQuery::ParseCreateIndex() {
  TExpressionParser& lexer = Lexer();
  CreateIndexes.push_back(std::make_unique<TCreateIndex>(this));
  TCreateIndex* index = CreateIndexes.back().get();
  ParseIndexOptions(index);
  if (!lexer.IsKeyword("INDEX")) RaiseFound("INDEX keyword expected, instead found '");
  lexer.NextToken();
  ParseIfNotExists();
  if (!lexer.IsNameToken()) RaiseFound("Index name expected after INDEX keyword, instead found '");
  index->IndexName = lexer.GetTokenText().substr(0, kMaxSqlName);
  lexer.NextToken();
  if (!lexer.IsKeyword("ON")) RaiseFound("ON keyword expected after index name, instead found '");
  lexer.NextToken();
  const std::string tableMissing = "Table name expected after ON keyword, instead found '";
  if (!lexer.IsNameToken()) RaiseFound(tableMissing);
  TargetTableName = ParseTableReference(&InMemory, tableMissing);
  ParseIndexColumns(index);
  ParseCompressClause(index);
  CheckStatementEnd();
}

// ---------------------------------------------------------------------------
// ALTER TABLE, DROP, transactions

void TDataQuery::ParseAlterTable() {
  TExpressionParser& lexer = Lexer();
  lexer.NextToken();
  const std::string tableMissing = "Table name expected after ALTER TABLE keywords, instead found '";
  if (!lexer.IsNameToken()) RaiseFound(tableMissing);
  TargetTableName = ParseTableReference(&InMemory, tableMissing);

  // The loop may run zero times, so a statement that only changes table options is valid. After a
  // comma, a word other than these three also ends it, which lets options follow the last action:
  // `ADD A INTEGER, DESCRIPTION 'x'`.
  while (lexer.IsKeyword("ADD") || lexer.IsKeyword("REDEFINE") || lexer.IsKeyword("DROP")) {
    if (lexer.IsKeyword("DROP")) {
      lexer.NextToken();
      // Only these two words mean the key here; anything else, after an optional COLUMN, is parsed
      // as the column to drop.
      if (!lexer.IsKeyword("CONSTRAINT") && !lexer.IsKeyword("PRIMARY")) {
        if (lexer.IsKeyword("COLUMN")) lexer.NextToken();
        CreateFields.push_back(std::make_unique<TCreateField>(this));
        CreateFields.back()->DropColumn = 1;
        ParseCreateColumn(CreateFields.back().get(), 0);
      } else {
        ParsePrimaryKey(false)->DropPrimaryKey = 1;
      }
    } else {
      // Saved now because the keyword is gone after the next step, while the choice between adding
      // and redefining is made further down.
      bool add = lexer.IsKeyword("ADD");
      lexer.NextToken();
      // Tested before COLUMN is skipped, so `ADD DESC ...` starts a key definition, while after
      // `ADD COLUMN` the next word goes to ParseCreateColumn without this test.
      if (IsPrimaryKeyStart(lexer)) {
        TCreateIndex* key = ParsePrimaryKey(true);
        (add ? key->AddPrimaryKey : key->RedefinePrimaryKey) = 1;
      } else {
        if (lexer.IsKeyword("COLUMN")) lexer.NextToken();
        CreateFields.push_back(std::make_unique<TCreateField>(this));
        TCreateField* field = CreateFields.back().get();
        (add ? field->AddColumn : field->RedefineColumn) = 1;
        if (add) {
          ParseCreateColumn(field, 1);
        } else {
          ParseCreateColumn(field, 0);
          // A redefinition may change clauses alone, as in `REDEFINE A NOT NULL`: a clause word
          // here means the column part is finished. Any clause word added to ParseColumnClauses
          // has to be listed here too, or it would be handed to ParseCreateColumn.
          bool clause = false;
          for (const char* word : {"AT", "DESCRIPTION", "NOT", "DEFAULT", "MIN", "MINIMUM", "MAX", "MAXIMUM", "CHARCASE"})
            if (lexer.IsKeyword(word)) clause = true;
          if (!clause && !lexer.GetTokenText().empty() && !lexer.IsTokenType(';') &&
              !lexer.IsTokenType(TokenKind::End) && !lexer.IsTokenType(','))
            ParseCreateColumn(field, 0);
        }
        // Passing true is what makes AT available, for added and redefined columns alike.
        if (!lexer.IsTokenType(',')) ParseColumnClauses(field, true);
      }
    }
    if (!lexer.IsTokenType(',')) break;
    lexer.NextToken();
  }
  ParseAlterTableOptions();
  CheckStatementEnd();
}

// NOBACKUP is read last and only here, so CREATE TABLE does not accept it and no table option can
// follow it.
void TDataQuery::ParseAlterTableOptions() {
  ParseCreateTableOptions();
  ParseNoBackupClause();
}

void TDataQuery::ParseNoBackupClause() {
  TExpressionParser& lexer = Lexer();
  if (!lexer.IsKeyword("NOBACKUP")) return;
  NoBackup = 1;
  lexer.NextToken();
}

void TDataQuery::ParseDropTable() {
  TExpressionParser& lexer = Lexer();
  lexer.NextToken();
  ParseIfExists();
  const std::string tableMissing = "Table name expected after DROP TABLE keywords, instead found '";
  if (!lexer.IsNameToken()) RaiseFound(tableMissing);
  TargetTableName = ParseTableReference(&InMemory, tableMissing);
  CheckStatementEnd();
}

// The name may carry a prefix ended by a backslash, which shows only after the first part has been
// read. That part is therefore saved before parsing and put back in front of the table name at the
// end.
void TDataQuery::ParseDropIndex() {
  TExpressionParser& lexer = Lexer();
  lexer.NextToken();
  ParseIfExists();
  const std::string tableMissing = "Table name expected after DROP INDEX keywords, instead found '";
  if (!lexer.IsNameToken()) RaiseFound(tableMissing);
  // MEMORY must be followed by another name token, so it is always taken as the qualifier and
  // never as the table name itself.
  if (lexer.IsKeyword("MEMORY")) {
    InMemory = 1;
    lexer.NextToken();
    if (!lexer.IsNameToken()) RaiseFound(tableMissing);
  }
  std::string first = lexer.GetTokenText().substr(0, kMaxSqlName);
  std::string prefix;
  ParseIndexName(TargetTableName, IndexName);
  if (lexer.IsTokenType('\\')) {
    lexer.NextToken();
    if (!lexer.IsNameToken()) RaiseFound(tableMissing);
    prefix = first + "\\";
    // The second call reads the real names into the same two members. With DB before the backslash
    // and T as the table found here, TargetTableName becomes `DB\T`, and the length limit applies
    // to the joined text.
    ParseIndexName(TargetTableName, IndexName);
  }
  TargetTableName = (prefix + TargetTableName).substr(0, kMaxSqlName);
  CheckStatementEnd();
}

void TDataQuery::ParseStartTransaction() {
  Lexer().NextToken();
  CheckStatementEnd();
}

// WORK is an optional filler and leaves no trace in the statement.
void TDataQuery::ParseRollback() {
  TExpressionParser& lexer = Lexer();
  lexer.NextToken();
  if (lexer.IsKeyword("WORK")) lexer.NextToken();
  CheckStatementEnd();
}

void TDataQuery::ParseCommit() {
  TExpressionParser& lexer = Lexer();
  lexer.NextToken();
  if (lexer.IsKeyword("WORK")) lexer.NextToken();
  // FLUSH must come after WORK if both are written; `COMMIT FLUSH WORK` leaves WORK for
  // CheckStatementEnd.
  if (lexer.IsKeyword("FLUSH")) {
    CommitFlush = 1;
    lexer.NextToken();
  }
  CheckStatementEnd();
}
