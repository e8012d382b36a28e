#pragma once
// Whole-tree operations on TExpToken trees: the pool entry points, copying,
// comparing and freeing trees, searching them, and writing them into a
// buffer (and reading them back) for a remote database server.
//
// Two serialised layouts, both made of the node records of ExpToken.h, one
// record per node in pre-order, the root at offset 0:
//
//   argument-list layout (servers 3.04 and later):
//     [node][left subtree][right subtree][argument 0 subtree][argument 1 ...]
//     LeftOffset, RightOffset and ArgumentsOffset give where each part
//     starts (0 = absent); field 17 holds the number of arguments.
//
//   child-link layout (older servers):
//     [node][left subtree][right subtree][third subtree]
//     function and predicate nodes have no argument list: their arguments
//     hang from Left, Right and Third, further ones chained through the Right
//     link of the one before (see ConvertArgumentsToLinks).
//
// Example, a + b in the argument-list layout: the + record at 0 with
// LeftOffset = size of the + record, a's record there, b's record right after
// it at RightOffset.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/expr/ExpToken.h"

// Pools --------------------------------------------------------------------
// (The records-bitmap pool, NewRecordsBitmap and ReleaseRecordsBitmap, lives
// with the bitmaps in db/base.)
// A cleared node from the process-wide pool. Every node of the subsystem is
// taken and given back through these two.
TExpToken* NewExpToken();
// Gives the node back to the pool; null-safe; sets Node to null.
void ReleaseExpToken(TExpToken*& Node);

// Trees ---------------------------------------------------------------------
// A copy made of pool nodes (null gives null). Parent links of the copy still
// point into the source tree until the copy is resolved; Third is not copied.
TExpToken* CopyExpressionTree(const TExpToken* Root);
// Same shape and TExpToken::SameAs node by node; two null trees are the same.
bool SameExpressionTree(const TExpToken* A, const TExpToken* B);
// Whether the tree lets the same records through whenever it is the same
// tree over the same records: operators, comparisons, predicates, columns
// and values alone. A function may answer otherwise from one run to the next
// (the clock, a random number), and a sub-select reads other tables.
bool TreeReadsRecordsAlone(const TExpToken* Root);
// Gives every node back to the pool and sets Root to null; null-safe. Third
// links are followed too, so that a tree converted for the child-link layout
// is freed whole.
void FreeExpressionTree(TExpToken*& Root);

// Owns a whole tree and frees it with FreeExpressionTree: holds a partial
// tree while it is built, so that a raised error gives its nodes back.
struct TExpressionTreeDeleter {
  void operator()(TExpToken* Root) const { FreeExpressionTree(Root); }
};
using TExpressionTreePtr = std::unique_ptr<TExpToken, TExpressionTreeDeleter>;

TExpToken* FindColumnToken(TExpToken* Node);
bool ContainsColumnReference(const TExpToken* Node);
bool ContainsAggregate(const TExpToken* Node);
// An OR (AND) node, also seen through NOT nodes.
bool IsOrOperation(const TExpToken* Node);
bool IsAndOperation(const TExpToken* Node);
// A NOT node at or above Node, walking up through binary nodes.
bool HasNotAncestor(const TExpToken* Node);
// 23 SUM, 24 RUNSUM, 25 COUNT, 26 MIN, 27 MAX, 28 AVG (ignoring case); else 0.
uint8_t GetAggregateCode(std::string_view Name);

// Serialisation ---------------------------------------------------------------
// Writes the tree in the argument-list layout; Buffer receives exactly the
// returned number of bytes. A null root writes nothing and returns 0. An
// empty argument slot cannot be written (the record holds a count, not
// slots): ZEFTAR_INVALIDFILTER.
uint32_t WriteExpressionTree(TExpToken* Root, std::vector<uint8_t>& Buffer);
// The same in the child-link layout, for a tree made by ConvertArgumentsToLinks
// (argument lists are not part of this layout and are not written).
uint32_t WriteExpressionTreeLinked(TExpToken* Root, std::vector<uint8_t>& Buffer);

// Deepest tree ReadExpressionTree accepts.
constexpr int kMaxSerialisedTreeDepth = 256;

// Rebuilds a tree written in the argument-list layout from Length bytes at
// Buffer, with nodes of the pool, and returns the number of bytes read. A
// null buffer gives 0 and leaves Root unchanged. The buffer comes from a
// server and is not trusted: a field that does not fit the buffer, a name of
// more than 255 characters, a field of the wrong width, an unknown node kind,
// an operator without its operands or a tree deeper than
// kMaxSerialisedTreeDepth raises ZEFTAR_REMOTEUNKNOWN with Server as the
// server and "Damaged expression tree received: ..." as the message, and
// leaves Root unchanged.
size_t ReadExpressionTree(const uint8_t* Buffer, size_t Length, TExpToken*& Root,
                          const std::string& Server = {});

// Returns a copy of the tree rewritten for the child-link layout: function
// and predicate arguments moved to Left, Right and Third, further arguments
// chained through Right links. The source tree is not touched; the caller
// frees the copy with FreeExpressionTree. A tree the layout cannot carry (an
// argument whose own Right link the chaining would overwrite, or a function
// whose arguments the layout has no place for) raises ZEFTAR_INVALIDFILTER
// with TableName as its table.
TExpToken* ConvertArgumentsToLinks(const TExpToken* Root, const std::string& TableName = {});
