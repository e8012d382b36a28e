/*
 * Tests the expression tree tools: compare, copy, free, query, write in two byte layouts, read
 * back, and convert argument lists to child links. Tests mostly start from SQL text turned into a
 * tree by Parse and held in a TTree, which frees it at scope end; bare pointers are freed by hand.
 * Expected bytes come from TRecordBuilder, which encodes records without using the writer under
 * test. Refusals of bad input go through DamagedTreeCode, which turns the reader's exception into
 * a code. The last two tests feed seeded random damage and random token texts through the same
 * functions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/expr/ExpressionParser.h"
#include "db/expr/ExpressionTree.h"

namespace {

constexpr uint8_t kTreeFlags = ParseFlag::Aggregates | ParseFlag::AllColumns | ParseFlag::ExtendedPredicates;

// Owns a tree for the length of a test.
class TTree {
 public:
  // Takes ownership of root, so the caller must not free that tree itself.
  explicit TTree(TExpToken* root = nullptr) : root_(root) {}
  ~TTree() { FreeExpressionTree(root_); }
  // A copied wrapper would hold the same root and free it a second time.
  TTree(const TTree&) = delete;
  TTree& operator=(const TTree&) = delete;
  TExpToken* get() const { return root_; }
  TExpToken* operator->() const { return root_; }
  // Lets ReadExpressionTree store its result straight in the wrapper. Use it on an empty wrapper:
  // assigning through it does not free a tree already held.
  TExpToken*& ref() { return root_; }

 private:
  TExpToken* root_;
};

// Returns a tree the caller owns. With whole set, text left over after the expression fails the
// test, but the check is not fatal and the tree is still returned, so it still has to be freed.
TExpToken* Parse(const std::string& text, bool whole = true) {
  TExpressionParser parser;
  // The random text test relies on this code: it is the one it expects in each exception raised by
  // a failed parse.
  parser.ErrorCode = ZEFTAR_SQLPARSE;
  parser.ContextName = "SQL statement";
  parser.SetText(text);
  // Loads the first token, so it has to come after SetText and before the parse call.
  parser.NextToken();
  TExpToken* tree = parser.ParseOrExpression(kTreeFlags);
  if (whole) {
    EXPECT_TRUE(parser.IsTokenType(TokenKind::End)) << text;
  }
  return tree;
}

// The child-link shape: <text L R T> with '-' for an empty link.
std::string Links(const TExpToken* n) {
  if (!n) return "-";
  // Arguments are not printed, so a node that has arguments but no links looks like a leaf. That
  // is how a missed conversion shows up in the expected strings.
  if (!n->Left && !n->Right && !n->Third) return n->Text;
  std::string s = "<" + n->Text + " " + Links(n->Left) + " " + Links(n->Right);
  // Third appears only when set, so "IF(c, 1, 2)" gives <IF c 1 2> while a two-child node gets no
  // trailing dash.
  if (n->Third) s += " " + Links(n->Third);
  return s + ">";
}

// An independent encoder of the record format, for byte-for-byte checks.
class TRecordBuilder {
 public:
  TRecordBuilder& Bytes(const std::string& b) { return Field(std::vector<uint8_t>(b.begin(), b.end())); }
  // Writes the low byte first, whatever the host's byte order. U(215, 4) appends the length 04 00
  // 00 00 and then D7 00 00 00.
  TRecordBuilder& U(uint64_t v, int width) {
    std::vector<uint8_t> b;
    for (int i = 0; i < width; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return Field(b);
  }
  // Each field is a four-byte length, low byte first, followed by its bytes. An empty field
  // therefore still takes four bytes.
  TRecordBuilder& Field(const std::vector<uint8_t>& b) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(b.size() >> (8 * i)));
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  // A node record up to field 16.
  TRecordBuilder& Node(const std::string& text, uint8_t kind, uint8_t code, const std::string& column,
                       const std::vector<uint8_t>& value, uint8_t dataType, uint32_t left, uint32_t right) {
    // The value's size is written twice, once as a field of its own and once as the length prefix
    // of the value field. Sixteen prefixes (64 bytes) and 26 bytes of fixed-width data make 90
    // bytes, plus the lengths of text, column and value.
    Bytes(text).U(kind, 1).U(code, 1).U(0, 1).Bytes(column).U(0, 2).U(value.size(), 4).Field(value);
    return U(0, 1).U(0, 4).U(0, 1).U(dataType, 1).U(0, 1).U(0, 1).U(left, 4).U(right, 4);
  }
  std::vector<uint8_t> out;
};

// Reads the buffer and returns the engine error code, or 0 when the tree is accepted. On refusal
// it also checks that the caller's root stayed null and that the error carries the server name
// passed in. Other exception types are not caught and so fail the calling test.
uint16_t DamagedTreeCode(const std::vector<uint8_t>& buffer, size_t length, std::string* message = nullptr) {
  TExpToken* root = nullptr;
  try {
    ReadExpressionTree(buffer.data(), length, root, "srv");
  } catch (const EZEFTAREngineError& e) {
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(e.ErrorServer(), "srv");
    if (message) *message = e.ErrorArgument();
    return e.ErrorCode();
  }
  // An accepted tree is of no further use here, and nobody else owns it.
  FreeExpressionTree(root);
  return 0;
}

}  // namespace

TEST(ExpressionTree, SameTreeComparesShapeNodesAndNamesIgnoringCase) {
  struct TCase {
    const char* A;
    const char* B;
    bool Same;
  };
  const TCase cases[] = {
      {"a + b", "a - b", false},
      {"SUM(x)", "SUM(y)", false},
      {"UPPER(Name)", "upper(NAME)", true},
      {"t.a = 1", "T.A = 1", true},
      {"a = 1", "a = 2", false},
      {"COALESCE(a, b)", "COALESCE(a)", false},
      {"a IN (1, 2)", "a IN (1, 2)", true},
      {"'x'", "\"x\"", true},
      {"1", "1.0", false},
      {"a + b", "a + b + c", false},
  };
  for (const TCase& c : cases) {
    TTree a(Parse(c.A)), b(Parse(c.B));
    // The pair is streamed into the message because one loop covers the whole table; without it a
    // failure would not tell which row broke.
    EXPECT_EQ(SameExpressionTree(a.get(), b.get()), c.Same) << c.A << " / " << c.B;
  }
  TTree a(Parse("a"));
  EXPECT_TRUE(SameExpressionTree(nullptr, nullptr));
  EXPECT_FALSE(SameExpressionTree(a.get(), nullptr));
  EXPECT_FALSE(SameExpressionTree(nullptr, a.get()));
}

TEST(ExpressionTree, CopyIsDeepAndKeepsEmptySlots) {
  TTree source(Parse("a = 1 AND UPPER(b) IN ('X', 'Y')"));
  // The link is set by hand so that the copy's handling of Parent can be checked below.
  source->Left->Parent = source.get();
  TExpToken* hole = NewExpToken();
  hole->Kind = ExpKind::Function;
  hole->Code = ExpCode::Cast;
  // Filling only slot 2 grows the list to three and leaves slots 0 and 1 null, the gap the copy
  // must preserve.
  hole->SetArgument(2, Parse("c"));
  // IN already holds UPPER(b), 'X' and 'Y' in slots 0 to 2, so this appends. The source tree now
  // owns hole, which must not be freed separately.
  source->Right->SetArgument(3, hole);
  TTree copy(CopyExpressionTree(source.get()));
  // Equal content with different addresses, checked for the root, a child link and an argument, is
  // what shows the copy to be deep.
  EXPECT_TRUE(SameExpressionTree(source.get(), copy.get()));
  EXPECT_NE(copy.get(), source.get());
  EXPECT_NE(copy->Left, source->Left);
  EXPECT_NE(copy->Right->Arguments[0], source->Right->Arguments[0]);
  EXPECT_EQ(copy->Left->Parent, source.get());  // Parent links are shared until resolved
  const TExpToken* copiedHole = copy->Right->Arguments[3];
  ASSERT_EQ(copiedHole->Arguments.size(), 3u);
  EXPECT_EQ(copiedHole->Arguments[0], nullptr);
  EXPECT_EQ(copiedHole->Arguments[2]->ColumnName, "c");
  EXPECT_EQ(CopyExpressionTree(nullptr), nullptr);
}

TEST(ExpressionTree, FreeAcceptsNullAndEmptiesTheVariable) {
  TExpToken* none = nullptr;
  // TTree's destructor depends on this: an empty wrapper passes null here.
  FreeExpressionTree(none);
  EXPECT_EQ(none, nullptr);
  TExpToken* tree = Parse("a + 1");
  FreeExpressionTree(tree);
  EXPECT_EQ(tree, nullptr);
  TExpToken* node = NewExpToken();
  ReleaseExpToken(node);
  EXPECT_EQ(node, nullptr);
}

TEST(ExpressionTree, LongChainsFreeWithoutRecursion) {
  std::string text = "1";
  // Equal operators chain into a tree about 20000 levels deep, where a free that used one stack
  // frame per level could exhaust the stack.
  for (int i = 0; i < 20000; ++i) text += "+1";
  TExpToken* tree = Parse(text);
  FreeExpressionTree(tree);
  EXPECT_EQ(tree, nullptr);
}

TEST(ExpressionTree, Queries) {
  TTree t(Parse("1 + ABS(x) > 2 AND y IN (1, 2)"));
  // Both x and y are columns; the one further left in the text is expected.
  EXPECT_EQ(FindColumnToken(t.get())->ColumnName, "x");
  EXPECT_TRUE(ContainsColumnReference(t.get()));
  EXPECT_FALSE(ContainsAggregate(t.get()));
  TTree c(Parse("1 + 2 = 3"));
  EXPECT_EQ(FindColumnToken(c.get()), nullptr);
  EXPECT_FALSE(ContainsColumnReference(c.get()));
  // The aggregate sits inside a function argument under a minus sign and a comparison, so the
  // search has to follow both child links and argument lists.
  TTree agg(Parse("-COALESCE(1, MAX(a)) > 1"));
  EXPECT_TRUE(ContainsAggregate(agg.get()));
  TTree aggIn(Parse("x LIKE UPPER(COUNT(*))"));
  EXPECT_TRUE(ContainsAggregate(aggIn.get()));

  TTree logic(Parse("NOT (a = 1 OR b = 2) AND c = 3"));
  EXPECT_TRUE(IsAndOperation(logic.get()));
  EXPECT_FALSE(IsOrOperation(logic.get()));
  EXPECT_TRUE(IsOrOperation(logic->Left));  // seen through NOT
  EXPECT_FALSE(IsAndOperation(logic->Right));

  // Parent links as the resolver sets them.
  TExpToken* notNode = logic->Left;
  TExpToken* orNode = notNode->Left;
  TExpToken* leaf = orNode->Left;
  notNode->Parent = logic.get();
  orNode->Parent = notNode;
  leaf->Parent = orNode;
  logic->Right->Parent = logic.get();
  EXPECT_TRUE(HasNotAncestor(leaf));
  // The NOT node counts as its own ancestor: its parent is the AND, yet the answer is true.
  EXPECT_TRUE(HasNotAncestor(notNode));
  EXPECT_FALSE(HasNotAncestor(logic->Right));
  EXPECT_FALSE(HasNotAncestor(nullptr));

  EXPECT_EQ(GetAggregateCode("count"), ExpCode::Count);
  EXPECT_EQ(GetAggregateCode("RunSum"), ExpCode::RunSum);
  EXPECT_EQ(GetAggregateCode("AVG"), ExpCode::Avg);
  // An unknown name gives 0 rather than an error.
  EXPECT_EQ(GetAggregateCode("TOTAL"), 0);
}

TEST(ExpressionTree, ArgumentListLayoutByteForByte) {
  TTree constant(Parse("5"));
  std::vector<uint8_t> buffer;
  uint32_t size = WriteExpressionTree(constant.get(), buffer);
  TRecordBuilder one;
  // The two extra fields are the argument count and offset, 16 bytes with their prefixes, so a
  // node takes 106 bytes plus its variable parts. Here one byte of text and four of value make
  // 111.
  one.Node("5", ExpKind::Constant, 0, "", {5, 0, 0, 0}, DataType::Integer, 0, 0).U(0, 4).U(0, 4);
  EXPECT_EQ(buffer, one.out);
  EXPECT_EQ(size, 111u);

  // a + b: the + record, a's record at LeftOffset, b's at RightOffset.
  TTree sum(Parse("a + b"));
  // The buffer still holds the previous record. The writer replaces its contents instead of
  // appending, otherwise the comparison below would fail.
  size = WriteExpressionTree(sum.get(), buffer);
  TRecordBuilder three;
  // Offsets count from the start of the buffer. The + record takes 106 + 1 = 107 bytes, so a
  // starts at 107; a takes 108 with its text and column name, so b starts at 215 and the total is
  // 323. Offset 0 means no child, as the root itself lies there.
  three.Node("+", ExpKind::Binary, ExpCode::Add, "", {}, 0, 107, 215).U(0, 4).U(0, 4);
  three.Node("a", ExpKind::Column, 0, "a", {}, 0, 0, 0).U(0, 4).U(0, 4);
  three.Node("b", ExpKind::Column, 0, "b", {}, 0, 0, 0).U(0, 4).U(0, 4);
  EXPECT_EQ(buffer, three.out);
  EXPECT_EQ(size, 323u);

  // A predicate: arguments after the node, with their count and offset.
  TTree like(Parse("x LIKE 'J'"));
  size = WriteExpressionTree(like.get(), buffer);
  TRecordBuilder pred;
  // Both links are 0 because a predicate keeps its operands as arguments: two of them, the first
  // at 106 + 4 = 110, right behind this record.
  pred.Node("LIKE", ExpKind::Predicate, ExpCode::Like, "", {}, DataType::Boolean, 0, 0).U(2, 4).U(110, 4);
  pred.Node("x", ExpKind::Column, 0, "x", {}, 0, 0, 0).U(0, 4).U(0, 4);
  // A string value is stored with a closing zero byte, which counts in its size: 'J' takes two.
  pred.Node("J", ExpKind::Constant, 0, "", {'J', 0}, DataType::String, 0, 0).U(0, 4).U(0, 4);
  EXPECT_EQ(buffer, pred.out);
  EXPECT_EQ(size, buffer.size());

  // A null tree writes nothing, but it still clears what the buffer held.
  EXPECT_EQ(WriteExpressionTree(nullptr, buffer), 0u);
  EXPECT_TRUE(buffer.empty());
}

TEST(ExpressionTree, ChildLinkLayoutByteForByte) {
  TTree sum(Parse("a + b"));
  std::vector<uint8_t> buffer;
  uint32_t size = WriteExpressionTreeLinked(sum.get(), buffer);
  TRecordBuilder linked;
  // This layout has one field after the sixteenth, the offset of Third, so a node takes 98 bytes
  // plus its variable parts. That puts a at 99 and b at 199.
  linked.Node("+", ExpKind::Binary, ExpCode::Add, "", {}, 0, 99, 199).U(0, 4);
  linked.Node("a", ExpKind::Column, 0, "a", {}, 0, 0, 0).U(0, 4);
  linked.Node("b", ExpKind::Column, 0, "b", {}, 0, 0, 0).U(0, 4);
  EXPECT_EQ(buffer, linked.out);
  EXPECT_EQ(size, 299u);

  TTree cond(Parse("IF(c, 1, 2)"));
  // IF keeps its operands as arguments, which this layout has no field for, so the tree must be
  // converted before it is written.
  TTree converted(ConvertArgumentsToLinks(cond.get()));
  size = WriteExpressionTreeLinked(converted.get(), buffer);
  TRecordBuilder third;
  // Children follow in the order Left, Right, Third: c at 98 + 2 = 100, the constant 1 at 200,
  // and, as that record takes 98 + 1 + 4 = 103 bytes, the constant 2 at 303.
  third.Node("IF", ExpKind::Function, ExpCode::If, "", {}, 0, 100, 200).U(303, 4);
  third.Node("c", ExpKind::Column, 0, "c", {}, 0, 0, 0).U(0, 4);
  third.Node("1", ExpKind::Constant, 0, "", {1, 0, 0, 0}, DataType::Integer, 0, 0).U(0, 4);
  third.Node("2", ExpKind::Constant, 0, "", {2, 0, 0, 0}, DataType::Integer, 0, 0).U(0, 4);
  EXPECT_EQ(buffer, third.out);
  EXPECT_EQ(size, buffer.size());
}

TEST(ExpressionTree, TreesRoundTripThroughTheArgumentListLayout) {
  const char* texts[] = {
      "5",
      "a + b",
      "a = 1 AND (b LIKE 'x%' OR NOT c IS NULL)",
      "SUBSTRING(Name FROM 1 FOR 3) IN ('abc', 'def', #65)",
      "CAST(a AS DECIMAL(10, 2)) BETWEEN -1.5 AND 2147483648",
      "COALESCE(a, IFNULL(b THEN 1 ELSE 2), TRIM(BOTH ' ' FROM c))",
      "SUM(x) + COUNT(*) > AVG(y)",
      "TRUE AND FALSE OR NULL = ''",
  };
  for (const char* text : texts) {
    TTree tree(Parse(text));
    // A nonzero value on the root shows that the field travels with the tree; it gets its own
    // check after reading.
    tree->OptimizeLevel = 4;
    std::vector<uint8_t> buffer;
    uint32_t size = WriteExpressionTree(tree.get(), buffer);
    ASSERT_EQ(size, buffer.size()) << text;
    TTree back;
    EXPECT_EQ(ReadExpressionTree(buffer.data(), buffer.size(), back.ref()), size) << text;
    EXPECT_TRUE(SameExpressionTree(tree.get(), back.get())) << text;
    EXPECT_EQ(back->OptimizeLevel, 4) << text;
    // Writing the read tree gives the same bytes.
    std::vector<uint8_t> again;
    // Comparing bytes also covers written fields that the tree comparison might not look at.
    WriteExpressionTree(back.get(), again);
    EXPECT_EQ(again, buffer) << text;
  }
  // Correlation names stay with the sender: a read column is unqualified.
  TTree qualified(Parse("t.y"));
  std::vector<uint8_t> buffer;
  WriteExpressionTree(qualified.get(), buffer);
  TTree back;
  ReadExpressionTree(buffer.data(), buffer.size(), back.ref());
  EXPECT_EQ(back->ColumnName, "y");
  EXPECT_EQ(back->TableName, "");
  // A marker address that is never followed. With a null buffer the reader must return 0 without
  // assigning the variable, not even to null.
  TExpToken* untouched = reinterpret_cast<TExpToken*>(0x1);
  EXPECT_EQ(ReadExpressionTree(nullptr, 10, untouched), 0u);
  EXPECT_EQ(untouched, reinterpret_cast<TExpToken*>(0x1));
}

TEST(ExpressionTree, ConvertingToChildLinksWorksOnACopy) {
  struct TCase {
    const char* Text;
    const char* Links;
  };
  // The main operand goes to Left and the rest chain through Right. For "x IN (1, 2, 3)", x is
  // Left, 1 is Right, 2 hangs on 1's Right and 3 on 2's Right. The last member may be an operation
  // such as a - b, since nothing is hung on it. IF uses Third instead of a chain.
  const TCase cases[] = {
      {"x IN (1, 2, 3)", "<IN x <1 - <2 - 3>>>"},
      {"x NOT IN (1, 2, a - b)", "<NOT IN x <1 - <2 - <- a b>>>>"},
      {"SUBSTRING(a FROM 1 FOR 2)", "<SUBSTRING a <1 - 2>>"},
      {"SUBSTRING(a FROM 1)", "<SUBSTRING a 1>"},
      {"REPLACE('x' WITH 'y' IN c)", "<REPLACE c <x - y>>"},
      {"POS('a' IN b)", "<POS b a>"},
      {"OCCURS('a' IN UPPER(b))", "<OCCURS <UPPER b -> a>"},
      {"TRIM(LEADING 'x' FROM b)", "<TRIM b x>"},
      {"CAST(a AS DECIMAL(10, 2))", "<CAST a <10 - 2>>"},
      {"CAST(a AS INTEGER)", "<CAST a ->"},
      {"IF(c, 1, 2)", "<IF c 1 2>"},
      {"ROUND(a TO 2)", "<ROUND a 2>"},
      {"a LIKE 'x' || 'y'", "<LIKE a <|| x y>>"},
      {"a NOT BETWEEN 1 AND 2", "<NOT BETWEEN a <1 - 2>>"},
      {"UPPER(LOWER(a)) = 'X' AND SUM(b) > 1", "<AND <= <UPPER <LOWER a -> -> X> <> <SUM b -> 1>>"},
      {"EXTRACT(YEAR FROM d)", "<EXTRACT d ->"},
      {"-ABS(a)", "<- <ABS a -> ->"},
  };
  for (const TCase& c : cases) {
    TTree original(Parse(c.Text));
    // A second parse of the same text is the yardstick for showing that conversion left the
    // original alone.
    TTree pristine(Parse(c.Text));
    TTree converted(ConvertArgumentsToLinks(original.get()));
    EXPECT_EQ(Links(converted.get()), c.Links) << c.Text;
    EXPECT_TRUE(converted->Arguments.empty()) << c.Text;
    // The filter's own tree is untouched.
    EXPECT_TRUE(SameExpressionTree(original.get(), pristine.get())) << c.Text;
    // Compares the links as well, since chaining members in place would show up there.
    EXPECT_EQ(Links(original.get()), Links(pristine.get())) << c.Text;
    std::vector<uint8_t> buffer;
    uint32_t size = WriteExpressionTreeLinked(converted.get(), buffer);
    EXPECT_EQ(size, buffer.size()) << c.Text;
  }
}

TEST(ExpressionTree, TreesTheChildLinkLayoutCannotCarryAreRefused) {
  const char* texts[] = {
      "x BETWEEN 1 + 1 AND 2",          // the low bound's own Right would be overwritten
      "x IN (1, a - b, 3)",              // so would a middle member's
      "SUBSTRING(a FROM 1 + 1 FOR 2)",
      "COALESCE(a, b) = 1",              // no place for these arguments
      "TEXTSEARCH('x' IN Notes)",
      "x IN (1, UPPER(y))",              // an argument linked as it is keeps its list
      "IF(a, 1, 2) AND POS('a' IN IFNULL(b, 1, 2)) > 0",
  };
  // Trees made by hand: a value list with an empty slot before its last
  // member, and an IN node without arguments.
  TExpToken* holed = Parse("x IN (1, 2, 3)");
  // Slot 0 is x, so slot 2 holds the member 2. Once the slot is cleared the tree no longer owns
  // that node, and it has to be freed here.
  TExpToken* member = holed->Arguments[2];
  holed->Arguments[2] = nullptr;
  FreeExpressionTree(member);
  TExpToken* empty = NewExpToken();
  empty->Kind = ExpKind::Predicate;
  empty->Code = ExpCode::InList;
  // With nothing to link, an IN node without arguments converts to a bare node instead of raising
  // an error.
  TTree emptyCopy(ConvertArgumentsToLinks(empty));
  EXPECT_EQ(Links(emptyCopy.get()), "");
  FreeExpressionTree(empty);
  EXPECT_THROW(ConvertArgumentsToLinks(holed), EZEFTAREngineError);
  FreeExpressionTree(holed);

  for (const char* text : texts) {
    TTree original(Parse(text));
    TTree pristine(Parse(text));
    try {
      // The second argument is the table name the error must report.
      TExpToken* converted = ConvertArgumentsToLinks(original.get(), "Holders");
      FreeExpressionTree(converted);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const EZEFTAREngineError& e) {
      EXPECT_EQ(e.ErrorCode(), ZEFTAR_INVALIDFILTER) << text;
      EXPECT_EQ(e.ErrorTable(), "Holders") << text;
    }
    // A refusal may come after part of the tree has been converted, so the original is checked
    // here too.
    EXPECT_TRUE(SameExpressionTree(original.get(), pristine.get())) << text;
  }
}

TEST(ExpressionTree, DamagedBuffersAreRefused) {
  // The tree mixes child links, a nested function and a value list, so the cuts below fall in
  // records reached by either route.
  TTree tree(Parse("a = 1 AND UPPER(b) IN ('X', 'Y')"));
  std::vector<uint8_t> good;
  WriteExpressionTree(tree.get(), good);

  // Every cut short of the whole tree.
  for (size_t length = 0; length < good.size(); ++length)
    ASSERT_EQ(DamagedTreeCode(good, length), ZEFTAR_REMOTEUNKNOWN) << length;
  std::string message;
  DamagedTreeCode(good, 10, &message);
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(message.rfind("Damaged expression tree received: ", 0), 0u) << message;

  // Field 1 (the text) claiming more bytes than there are.
  std::vector<uint8_t> bad = good;
  // Low byte first this reads as 0x7FFFFFFF, the largest signed 32-bit value, far beyond the end
  // of the buffer.
  bad[0] = 0xFF, bad[1] = 0xFF, bad[2] = 0xFF, bad[3] = 0x7F;
  EXPECT_EQ(DamagedTreeCode(bad, bad.size()), ZEFTAR_REMOTEUNKNOWN);

  // Hand-made records: a column name of 256 characters, a kind field of the
  // wrong width, an unknown kind, an operator without its operands, and an
  // argument count no buffer could hold.
  auto record = [](const std::string& column, uint8_t kind, int kindWidth, uint32_t left, uint32_t count,
                   uint32_t argumentsOffset) {
    // Field order matches TRecordBuilder::Node, but the kind's width can be varied to build a
    // field of the wrong size.
    TRecordBuilder r;
    r.Bytes("t").U(kind, kindWidth).U(0, 1).U(0, 1).Bytes(column).U(0, 2).U(0, 4).Field({});
    r.U(0, 1).U(0, 4).U(0, 1).U(0, 1).U(0, 1).U(0, 1).U(left, 4).U(0, 4).U(count, 4).U(argumentsOffset, 4);
    return r.out;
  };
  // The accepted side of the limit: 255 characters pass and 256 do not. It also shows that the
  // hand-made record is otherwise well formed, so the refusals below come from the one thing
  // changed.
  std::vector<uint8_t> longest = record(std::string(255, 'c'), ExpKind::Column, 1, 0, 0, 0);
  EXPECT_EQ(DamagedTreeCode(longest, longest.size()), 0);
  const std::vector<std::vector<uint8_t>> refused = {
      record(std::string(256, 'c'), ExpKind::Column, 1, 0, 0, 0),
      record("c", ExpKind::Column, 2, 0, 0, 0),
      record("c", 9, 1, 0, 0, 0),
      record("c", ExpKind::SubSelect, 1, 0, 0, 0),
      record("", ExpKind::Binary, 1, 0, 0, 0),
      record("", ExpKind::Unary, 1, 0, 0, 0),
      record("", ExpKind::Function, 1, 0, 1000000, 200),
      record("", ExpKind::Function, 1, 0, 1, 0),
  };
  // The last two rows test the argument fields. A million arguments at offset 200 lie outside a
  // record of little more than 100 bytes, and offset 0 would make the root its own argument.
  for (const auto& r : refused) EXPECT_EQ(DamagedTreeCode(r, r.size()), ZEFTAR_REMOTEUNKNOWN);

  // A tree nested deeper than the reader accepts.
  TExpToken* deep = Parse("a");
  // Each new node takes the previous one as its Left, so the outermost node owns the whole chain
  // and one free releases it.
  for (int i = 0; i < kMaxSerialisedTreeDepth + 5; ++i) {
    TExpToken* n = NewExpToken();
    n->Kind = ExpKind::Unary;
    n->Code = ExpCode::Negate;
    n->Left = deep;
    deep = n;
  }
  std::vector<uint8_t> deepBuffer;
  // The writer has no matching depth limit: this call must succeed so that the reader is the one
  // to refuse.
  WriteExpressionTree(deep, deepBuffer);
  FreeExpressionTree(deep);
  EXPECT_EQ(DamagedTreeCode(deepBuffer, deepBuffer.size()), ZEFTAR_REMOTEUNKNOWN);
}

// Random damage must end in a tree or in the engine error, never in a read
// past the buffer (the sanitizers watch) or an unhandled failure.
TEST(ExpressionTree, RandomDamageNeverReadsPastTheBuffer) {
  TTree tree(Parse("SUBSTRING(Name FROM 1 FOR 3) IN ('abc', #65) OR x BETWEEN 1 AND 2"));
  std::vector<uint8_t> good;
  WriteExpressionTree(tree.get(), good);
  // The seed is fixed and the standard defines this generator's output, so a failing round can be
  // repeated.
  std::mt19937 random(8);
  int refused = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> bad = good;
    int flips = 1 + int(random() % 4);
    // A position may be picked twice, or get the value it already had, so some rounds can leave
    // the buffer as it was.
    for (int i = 0; i < flips; ++i) bad[random() % bad.size()] = uint8_t(random());
    // Copy into a buffer of exactly its length so that any over-read is caught.
    std::vector<uint8_t> exact(bad.begin(), bad.end());
    if (DamagedTreeCode(exact, exact.size()) != 0) ++refused;
  }
  // Without a single refusal the damage would not be reaching the reader's checks, and the test
  // would prove nothing.
  EXPECT_GT(refused, 0);
}

// Random token soup: every text either parses into a tree that survives the
// tree tools, or raises the parser's engine error. Nothing else may happen
// (the sanitizers watch for reads past buffers and lost nodes).
TEST(ExpressionTree, RandomTextsParseOrRaiseAndTreesSurviveTheTools) {
  // Function names carry their opening bracket and the plain brackets are listed twice, which
  // raises the share of texts that parse.
  const char* vocabulary[] = {"a", "b", "1", "2.5", "'x'", "#65", "(", ")", "(", ")", "+", "-", "*",
                              "/", "||", "=", "<", ">", "<>", "AND", "OR", "NOT", "LIKE", "BETWEEN",
                              "IN", "IS", "NULL", ",", "UPPER(", "SUBSTRING(", "FROM", "FOR", "IF(",
                              "THEN", "ELSE", "COUNT(", "*", "t.", "CAST(", "AS", "DECIMAL(", "TRUE"};
  std::mt19937 random(5);
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int length = 1 + int(random() % 12);
    for (int i = 0; i < length; ++i) text += std::string(vocabulary[random() % std::size(vocabulary)]) + " ";
    TExpToken* tree = nullptr;
    try {
      // Leftover tokens are fine here: a random text often starts with a complete expression
      // followed by something that cannot continue it.
      tree = Parse(text, false);
    } catch (const EZEFTAREngineError& e) {
      ASSERT_EQ(e.ErrorCode(), ZEFTAR_SQLPARSE) << text;
      continue;
    }
    ++parsed;
    // Takes ownership at once, because a failing ASSERT below leaves the function early.
    TTree owned(tree);
    TTree copy(CopyExpressionTree(tree));
    ASSERT_TRUE(SameExpressionTree(tree, copy.get())) << text;
    std::vector<uint8_t> buffer;
    uint32_t size = WriteExpressionTree(tree, buffer);
    TTree back;
    ASSERT_EQ(ReadExpressionTree(buffer.data(), buffer.size(), back.ref()), size) << text;
    // Correlation names are not serialised.
    if (text.find("t.") == std::string::npos) {
      ASSERT_TRUE(SameExpressionTree(tree, back.get())) << text;
    }
    // Many random trees do not fit the child-link layout, so a refusal is a valid outcome as long
    // as it carries the filter error.
    try {
      TTree linked(ConvertArgumentsToLinks(tree));
      WriteExpressionTreeLinked(linked.get(), buffer);
    } catch (const EZEFTAREngineError& e) {
      ASSERT_EQ(e.ErrorCode(), ZEFTAR_INVALIDFILTER) << text;
    }
    // The copy was made before writing and converting, so it shows whether either changed the
    // tree.
    ASSERT_TRUE(SameExpressionTree(tree, copy.get())) << text;
  }
  // Guards against a parser that rejects nearly everything, which would leave the checks above
  // almost unused.
  EXPECT_GT(parsed, 100);
}
