/*
 * Copies, searches, serialises and frees expression trees whose nodes all come from one
 * process-wide pool. Writing places the children before it writes their parent's record, so each
 * record goes out with its offsets known; reading takes the records back in pre-order. For the
 * child-link layout a tree must first go through ConvertArgumentsToLinks, which rewrites and
 * checks a copy. Each node must hang from exactly one place, because FreeExpressionTree gives back
 * what it meets without looking for repeats. A conversion that fails can break this rule, so it
 * has a cleanup of its own.
 */
#include "db/expr/ExpressionTree.h"

#include <memory>
#include <string_view>
#include <unordered_set>

#include "db/base/EngineErrors.h"
#include "db/expr/ExpressionInternal.h"

namespace {

// The kinds that need both a Left and a Right operand: ReadSubtree rejects such a node if either
// is missing.
bool IsOperator(const TExpToken* Node) {
  return Node->Kind == ExpKind::Binary || Node->Kind == ExpKind::PartialCompare;
}

// The kinds whose operands sit in Arguments, and so the only ones whose own links TLinkConverter
// rewrites.
bool HasArgumentList(const TExpToken* Node) {
  return Node->Kind == ExpKind::Function || Node->Kind == ExpKind::Predicate;
}

// ---------------------------------------------------------------------------
// Layouts

uint32_t LayoutArgumentList(TExpToken* Node, std::vector<uint8_t>& Buffer, uint32_t Position) {
  // next is the first free byte behind everything placed so far. With a 40-byte root at 0 and two
  // 30-byte arguments, ArgumentsOffset becomes 40, the arguments land at 40 and 70, and the call
  // returns 100.
  uint32_t next = Position + Node->GetStreamSize();
  // Zero can mean absent because offset 0 belongs to the root. The offsets are kept in the nodes
  // themselves, so writing a tree changes it, and values from an earlier write must be cleared
  // first.
  Node->LeftOffset = Node->RightOffset = Node->ArgumentsOffset = 0;
  if (Node->Left) {
    Node->LeftOffset = next;
    next = LayoutArgumentList(Node->Left, Buffer, next);
  }
  if (Node->Right) {
    Node->RightOffset = next;
    next = LayoutArgumentList(Node->Right, Buffer, next);
  }
  if (!Node->Arguments.empty()) {
    // Only the start of the first argument is recorded. The others follow without gaps, so a
    // reader finds each one where the one before it ends.
    Node->ArgumentsOffset = next;
    for (TExpToken* argument : Node->Arguments) {
      // The record holds a count, not a slot per argument: an empty slot
      // cannot be written without shifting the ones after it.
      if (!argument)
        RaiseEngineError(ZEFTAR_INVALIDFILTER, "", "", "", "", "", "",
                         "An expression with an empty argument cannot be serialised");
      next = LayoutArgumentList(argument, Buffer, next);
    }
  }
  // Written last, since the offsets that go into the record are known only once the children have
  // been placed.
  Node->WriteToStream(Buffer, Position);
  return next;
}

uint32_t LayoutChildLinks(TExpToken* Node, std::vector<uint8_t>& Buffer, uint32_t Position) {
  // Works as LayoutArgumentList does, but the record has a size of its own and Third takes the
  // place of the argument list. Arguments still on a node are passed over without an error, so
  // they must be gone before a tree gets here.
  uint32_t next = Position + Node->GetLinkedStreamSize();
  Node->LeftOffset = Node->RightOffset = Node->ThirdOffset = 0;
  if (Node->Left) {
    Node->LeftOffset = next;
    next = LayoutChildLinks(Node->Left, Buffer, next);
  }
  if (Node->Right) {
    Node->RightOffset = next;
    next = LayoutChildLinks(Node->Right, Buffer, next);
  }
  if (Node->Third) {
    Node->ThirdOffset = next;
    next = LayoutChildLinks(Node->Third, Buffer, next);
  }
  Node->WriteLinked(Buffer, Position);
  return next;
}

// Reads the node at Position with its whole subtree and leaves Position just behind it. The
// offsets serve here only as present-or-absent flags: children are taken in the order they were
// written, so no offset is followed to another place. The node is held by a TExpressionTreePtr, so
// an error at any depth gives back the nodes already read.
TExpToken* ReadSubtree(const uint8_t* Buffer, size_t Length, uint32_t& Position, int Depth) {
  // The root is read at depth 1, so 256 levels pass and the 257th raises. This bounds a recursion
  // whose depth is otherwise set by the incoming bytes.
  if (Depth > kMaxSerialisedTreeDepth) RaiseDamagedExpressionTree("the tree is nested too deeply");
  TExpressionTreePtr node(NewExpToken());
  Position = node->ReadFromStream(Buffer, Length, Position);
  switch (node->Kind) {
    case ExpKind::Unary:
    case ExpKind::Binary:
    case ExpKind::PartialCompare:
    case ExpKind::Column:
    case ExpKind::Constant:
    case ExpKind::Function:
    case ExpKind::Predicate:
      break;
    default:
      // Sub-selects cannot travel: their query stays with the sender.
      RaiseDamagedExpressionTree("a node has an unknown kind");
  }
  size_t count = node->Arguments.size();
  // One test covers both cases: arguments announced without a place, and a place given without
  // arguments.
  if ((count > 0) != (node->ArgumentsOffset != 0))
    RaiseDamagedExpressionTree("the argument count and the argument offset disagree");
  if (node->LeftOffset) node->Left = ReadSubtree(Buffer, Length, Position, Depth + 1);
  if (node->RightOffset) node->Right = ReadSubtree(Buffer, Length, Position, Depth + 1);
  for (size_t i = 0; i < count; ++i)
    node->SetArgument(i, ReadSubtree(Buffer, Length, Position, Depth + 1));
  bool needsLeft = node->Kind == ExpKind::Unary || IsOperator(node.get());
  bool needsRight = IsOperator(node.get());
  if ((needsLeft && !node->Left) || (needsRight && !node->Right))
    RaiseDamagedExpressionTree("an operator lacks an operand");
  return node.release();
}

// ---------------------------------------------------------------------------
// Child-link conversion

class TLinkConverter {
 public:
  // TableName serves only the error raised by Refuse. Use a new converter for each tree: linked_
  // remembers node addresses, and a pool node can turn up again under an address already in it.
  // Call Convert first and then Check, since Convert leaves alone what it has no rule for.
  explicit TLinkConverter(const std::string& TableName) : table_(TableName) {}

  // Rewrites Node in place. Only arguments passed through converted() are rewritten themselves;
  // those handed straight to Chain are not, so a chained function that still has arguments is
  // refused by Check. SUBSTRING(UPPER(x), 2, 3) converts, while SUBSTRING(x, LENGTH(y), 3) does
  // not.
  void Convert(TExpToken* Node) {
    if (!Node) return;
    if (Node->Kind == ExpKind::Unary || IsOperator(Node)) {
      Convert(Node->Left);
      Convert(Node->Right);
      return;
    }
    if (!HasArgumentList(Node)) return;
    std::vector<TExpToken*> a = Node->Arguments;
    // Padded to at least three slots, so that the cases below can use a[0] to a[2] whatever the
    // argument count. A missing argument reads as null and gets no link.
    a.resize(std::max<size_t>(a.size(), 3), nullptr);
    auto converted = [&](size_t i) {
      Convert(a[i]);
      return a[i];
    };
    switch (Node->Code) {
      case ExpCode::Sum: case ExpCode::RunSum: case ExpCode::Count: case ExpCode::Min:
      case ExpCode::Max: case ExpCode::Avg: case ExpCode::Upper: case ExpCode::Lower:
      case ExpCode::Length: case ExpCode::Abs:
      case ExpCode::ExtractYear: case ExpCode::ExtractMonth: case ExpCode::ExtractWeek:
      case ExpCode::ExtractDay: case ExpCode::ExtractDayOfWeek: case ExpCode::ExtractDayOfYear:
      case ExpCode::ExtractHour: case ExpCode::ExtractMinute: case ExpCode::ExtractSecond:
        // A predicate with one of these codes keeps any arguments it has, which Check then
        // refuses.
        if (Node->Kind != ExpKind::Function) return;
        Link(Node->Left, converted(0));
        break;
      case ExpCode::Substring:
        if (Node->Kind != ExpKind::Function) return;
        Link(Node->Left, converted(0));
        // SUBSTRING(x, 2, 3) becomes Left = x, Right = 2, and 3 on the Right of 2. SUBSTRING(x, p
        // + 1, 3) is refused, because the Right of the + already holds 1.
        Chain(Node, {a[1], a[2]});
        break;
      case ExpCode::Replace:
        // Not in list order: REPLACE(a, b, c) gives Left = c, Right = a, and b on the Right of a.
        Link(Node->Left, converted(2));
        Chain(Node, {a[0], a[1]});
        break;
      case ExpCode::Pos: case ExpCode::Occurs:
      case ExpCode::TrimLeading: case ExpCode::TrimTrailing: case ExpCode::TrimBoth:
        // The second argument goes first here too: POS(s, t) gives Left = t and Right = s.
        Link(Node->Left, converted(1));
        Chain(Node, {a[0]});
        break;
      case ExpCode::Cast:
        Link(Node->Left, converted(0));
        Chain(Node, {a[1], a[1] ? a[2] : nullptr});
        break;
      case ExpCode::If:
        // Three separate links and no chain, so each argument may be an operator whose own Right
        // link is in use.
        Link(Node->Left, converted(0));
        Link(Node->Right, converted(1));
        Link(Node->Third, converted(2));
        break;
      case ExpCode::Round:
      case ExpCode::Like: case ExpCode::NotLike:
      case ExpCode::InSubSelect: case ExpCode::NotInSubSelect:
        Link(Node->Left, converted(0));
        Chain(Node, {a[1]});
        break;
      case ExpCode::Between: case ExpCode::NotBetween:
        Link(Node->Left, converted(0));
        Chain(Node, {a[1], a[2]});
        break;
      case ExpCode::InList: case ExpCode::NotInList: {
        Link(Node->Left, converted(0));
        std::vector<TExpToken*> members;
        // Taken from Arguments and not from a, whose padding could add empty members. x IN (1, 2,
        // 3) puts x on Left, 1 on Right, 2 on the Right of 1 and 3 on the Right of 2.
        if (Node->Arguments.size() > 1) members.assign(Node->Arguments.begin() + 1, Node->Arguments.end());
        Chain(Node, members);
        break;
      }
      default:
        // COALESCE, IFNULL, TEXTSEARCH, TEXTOCCURS, LASTAUTOINC, IDENT_CURRENT:
        // the layout has no place for their arguments; Check refuses them.
        return;
    }
    // An argument the rewrite found no link for (an empty slot before it
    // ended a chain) would be lost with the list.
    for (TExpToken* argument : Node->Arguments)
      if (argument && !linked_.count(argument)) Refuse();
    // Until this line each argument is reachable twice, from the list and from its new link.
    // Clearing the list restores the single path that FreeExpressionTree needs.
    Node->Arguments.clear();
  }

  // Every node left with arguments would lose them in this layout.
  void Check(const TExpToken* Root) {
    std::vector<const TExpToken*> pending{Root};
    while (!pending.empty()) {
      const TExpToken* node = pending.back();
      pending.pop_back();
      if (!node) continue;
      for (const TExpToken* argument : node->Arguments)
        if (argument) Refuse();
      pending.push_back(node->Left);
      pending.push_back(node->Right);
      pending.push_back(node->Third);
    }
  }

 private:
  [[noreturn]] void Refuse() const {
    RaiseEngineError(ZEFTAR_INVALIDFILTER, "", "", "", table_, "", "",
                     "The filter cannot be sent to a database server older than version 3.04");
  }

  // Stores Child in a link that must still be empty: a link that is already
  // taken would be overwritten and its subtree lost.
  void Link(TExpToken*& Slot, TExpToken* Child) {
    if (!Child) return;
    if (Slot) Refuse();
    Slot = Child;
    // Lets Convert tell which arguments have found a place before it drops the list.
    linked_.insert(Child);
  }

  // Node's Right = the first item, whose Right = the next, and so on.
  void Chain(TExpToken* Node, const std::vector<TExpToken*>& Items) {
    TExpToken* at = Node;
    for (TExpToken* item : Items) {
      if (!item) break;
      Link(at->Right, item);
      at = item;
    }
  }

  std::string table_;
  std::unordered_set<const TExpToken*> linked_;  // every node given a link so far
};

// A conversion stopped half-way leaves converted arguments reachable both
// from their new links and from the argument list they have not yet left:
// give every node back exactly once.
void ReleaseHalfConvertedTree(TExpToken* Root) {
  std::unordered_set<TExpToken*> seen;
  std::vector<TExpToken*> pending{Root};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (!node || !seen.insert(node).second) continue;
    pending.push_back(node->Left);
    pending.push_back(node->Right);
    pending.push_back(node->Third);
    pending.insert(pending.end(), node->Arguments.begin(), node->Arguments.end());
  }
  // Nothing is released until the walk is over, so no link is read from a node already back in the
  // pool.
  for (TExpToken* node : seen) {
    node->Left = node->Right = node->Third = nullptr;
    node->Arguments.clear();
    ReleaseExpToken(node);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Pools

TExpToken* NewExpToken() { return GlobalExpTokenStack().Pop(); }

void ReleaseExpToken(TExpToken*& Node) { GlobalExpTokenStack().Push(Node); }

// ---------------------------------------------------------------------------
// Trees

TExpToken* CopyExpressionTree(const TExpToken* Root) {
  if (!Root) return nullptr;
  TExpressionTreePtr copy(NewExpToken());
  copy->Assign(*Root);
  // Assign shares the links: clear them before anything can fail, so that
  // freeing a half-made copy never reaches into the source.
  copy->Left = copy->Right = nullptr;
  std::vector<TExpToken*> sourceArguments = Root->Arguments;
  copy->Arguments.assign(sourceArguments.size(), nullptr);
  // From here the copy owns what is attached to it, so an error further down frees those nodes
  // with it. An empty argument slot stays empty, which keeps the others in position.
  copy->Left = CopyExpressionTree(Root->Left);
  copy->Right = CopyExpressionTree(Root->Right);
  for (size_t i = 0; i < sourceArguments.size(); ++i)
    copy->Arguments[i] = CopyExpressionTree(sourceArguments[i]);
  return copy.release();
}

// One node of another kind, however deep, makes the whole tree fail, and so does a Third link. An
// empty tree passes.
bool TreeReadsRecordsAlone(const TExpToken* Root) {
  if (!Root) return true;
  switch (Root->Kind) {
    case ExpKind::Unary:
    case ExpKind::Binary:
    case ExpKind::PartialCompare:
    case ExpKind::Column:
    case ExpKind::Constant:
    case ExpKind::Predicate:
      break;
    default:
      return false;
  }
  if (Root->Third || !TreeReadsRecordsAlone(Root->Left) || !TreeReadsRecordsAlone(Root->Right)) return false;
  for (const TExpToken* argument : Root->Arguments)
    if (!TreeReadsRecordsAlone(argument)) return false;
  return true;
}

bool SameExpressionTree(const TExpToken* A, const TExpToken* B) {
  // Two nulls match, a null and a node do not, so empty argument slots must be in the same
  // positions. Third links take no part in the comparison.
  if (!A || !B) return A == B;
  if (!A->SameAs(*B)) return false;
  if (!SameExpressionTree(A->Left, B->Left) || !SameExpressionTree(A->Right, B->Right)) return false;
  if (A->Arguments.size() != B->Arguments.size()) return false;
  for (size_t i = 0; i < A->Arguments.size(); ++i)
    if (!SameExpressionTree(A->Arguments[i], B->Arguments[i])) return false;
  return true;
}

void FreeExpressionTree(TExpToken*& Root) {
  // A statement run row by row frees an empty tree each row.
  if (!Root) return;
  // Without recursion: a long chain such as 1+1+...+1 is a deep tree. The
  // trees a statement frees each run are a handful of nodes, so the pending
  // list starts on the stack and only a wide one spills to the heap; the
  // order nodes go back in does not matter.
  constexpr size_t kOnStack = 32;
  TExpToken* onStack[kOnStack];
  size_t onStackCount = 0;
  std::vector<TExpToken*> spilled;
  auto push = [&](TExpToken* Node) {
    if (onStackCount < kOnStack)
      onStack[onStackCount++] = Node;
    else
      spilled.push_back(Node);
  };
  push(Root);
  Root = nullptr;
  while (onStackCount || !spilled.empty()) {
    TExpToken* node;
    if (!spilled.empty()) {
      node = spilled.back();
      spilled.pop_back();
    } else {
      node = onStack[--onStackCount];
    }
    // Each node must be reachable by one path only, or it would be released twice. In a left-deep
    // sum 1+1+...+1 no more than two nodes wait at a time: the right-hand leaf is taken first,
    // then the next + is replaced by its two operands.
    if (node->Left) push(node->Left);
    if (node->Right) push(node->Right);
    if (node->Third) push(node->Third);
    for (TExpToken*& argument : node->Arguments) {
      if (argument) push(argument);
      argument = nullptr;
    }
    node->Left = node->Right = node->Third = nullptr;
    ReleaseExpToken(node);
  }
}

// Goes depth first, left operand before right and arguments in list order, so it returns the first
// column from left to right. Kinds not named in the switch count as having none.
TExpToken* FindColumnToken(TExpToken* Node) {
  if (!Node) return nullptr;
  switch (Node->Kind) {
    case ExpKind::Column:
      return Node;
    case ExpKind::Unary:
      return FindColumnToken(Node->Left);
    case ExpKind::Binary:
    case ExpKind::PartialCompare:
      if (TExpToken* found = FindColumnToken(Node->Left)) return found;
      return FindColumnToken(Node->Right);
    case ExpKind::Function:
    case ExpKind::Predicate:
      for (TExpToken* argument : Node->Arguments)
        if (TExpToken* found = FindColumnToken(argument)) return found;
      return nullptr;
    default:
      return nullptr;
  }
}

// Visits the same kinds and links as FindColumnToken, so the two agree on whether a tree has a
// column. A kind added to one must be added to the other.
bool ContainsColumnReference(const TExpToken* Node) {
  if (!Node) return false;
  switch (Node->Kind) {
    case ExpKind::Column:
      return true;
    case ExpKind::Unary:
      return ContainsColumnReference(Node->Left);
    case ExpKind::Binary:
    case ExpKind::PartialCompare:
      return ContainsColumnReference(Node->Left) || ContainsColumnReference(Node->Right);
    case ExpKind::Function:
    case ExpKind::Predicate:
      for (const TExpToken* argument : Node->Arguments)
        if (ContainsColumnReference(argument)) return true;
      return false;
    default:
      return false;
  }
}

bool ContainsAggregate(const TExpToken* Node) {
  if (!Node) return false;
  switch (Node->Kind) {
    case ExpKind::Unary:
      return ContainsAggregate(Node->Left);
    case ExpKind::Binary:
      return ContainsAggregate(Node->Left) || ContainsAggregate(Node->Right);
    case ExpKind::Function:
      // An aggregate code counts only on a function node. Other functions fall through to have
      // their arguments searched, so the SUM in ABS(SUM(x)) is found.
      if (ExpCode::IsAggregate(Node->Code)) return true;
      [[fallthrough]];
    case ExpKind::Predicate:
      for (const TExpToken* argument : Node->Arguments)
        if (ContainsAggregate(argument)) return true;
      return false;
    default:
      return false;
  }
}

namespace {
// Leading NOT nodes are skipped, however many there are: NOT (NOT (a OR b)) still counts as an OR.
// The answer therefore says nothing about negation.
bool IsLogicalOperation(const TExpToken* Node, uint8_t Code) {
  while (Node && Node->Kind == ExpKind::Unary && Node->Code == ExpCode::Not) Node = Node->Left;
  return Node && Node->Kind == ExpKind::Binary && Node->Code == Code;
}
}  // namespace

bool IsOrOperation(const TExpToken* Node) { return IsLogicalOperation(Node, ExpCode::Or); }

bool IsAndOperation(const TExpToken* Node) { return IsLogicalOperation(Node, ExpCode::And); }

// Relies on Parent links, which in a fresh copy still lead into the source tree. The walk ends at
// the first node that is neither NOT nor Binary, Node itself included.
bool HasNotAncestor(const TExpToken* Node) {
  while (Node) {
    if (Node->Kind == ExpKind::Unary && Node->Code == ExpCode::Not) return true;
    if (Node->Kind != ExpKind::Binary) return false;
    Node = Node->Parent;
  }
  return false;
}

uint8_t GetAggregateCode(std::string_view Name) {
  static constexpr struct {
    std::string_view Name;
    uint8_t Code;
  } kAggregates[] = {{"SUM", ExpCode::Sum}, {"RUNSUM", ExpCode::RunSum}, {"AVG", ExpCode::Avg},
                     {"MIN", ExpCode::Min}, {"MAX", ExpCode::Max},       {"COUNT", ExpCode::Count}};
  for (const auto& a : kAggregates)
    if (SameTextIgnoringCase(Name, a.Name)) return a.Code;
  return 0;
}

// ---------------------------------------------------------------------------
// Serialisation

uint32_t WriteExpressionTree(TExpToken* Root, std::vector<uint8_t>& Buffer) {
  Buffer.clear();
  if (!Root) return 0;
  uint32_t size = LayoutArgumentList(Root, Buffer, 0);
  // size is the offset just behind the last record, so Buffer ends there whatever length the
  // single writes left it with.
  Buffer.resize(size);
  return size;
}

uint32_t WriteExpressionTreeLinked(TExpToken* Root, std::vector<uint8_t>& Buffer) {
  Buffer.clear();
  if (!Root) return 0;
  uint32_t size = LayoutChildLinks(Root, Buffer, 0);
  Buffer.resize(size);
  return size;
}

size_t ReadExpressionTree(const uint8_t* Buffer, size_t Length, TExpToken*& Root,
                          const std::string& Server) {
  if (!Buffer) return 0;
  try {
    // Positions are 32-bit, so bytes beyond that range could not be addressed.
    if (Length > UINT32_MAX) RaiseDamagedExpressionTree("the buffer is larger than a tree can be");
    uint32_t position = 0;
    // Assigned only once the whole tree has been read, which keeps the caller's value on failure.
    // A tree that Root already holds is replaced and not freed, so the caller must have given it
    // back.
    Root = ReadSubtree(Buffer, Length, position, 1);
    return position;
  } catch (const EDamagedExpressionTree& e) {
    RaiseEngineError(ZEFTAR_REMOTEUNKNOWN, Server, "", "", "", "", "",
                     std::string("Damaged expression tree received: ") + e.what());
  }
}

TExpToken* ConvertArgumentsToLinks(const TExpToken* Root, const std::string& TableName) {
  // A null Root gives a null copy, which passes through both steps and is returned as null.
  TExpToken* copy = CopyExpressionTree(Root);
  try {
    TLinkConverter converter(TableName);
    converter.Convert(copy);
    converter.Check(copy);
  } catch (...) {
    ReleaseHalfConvertedTree(copy);
    throw;
  }
  return copy;
}
