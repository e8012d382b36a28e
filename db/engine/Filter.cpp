/*
 * Turns a filter into a bitmap of the records that pass it, and keeps that bitmap in step when
 * single records change. BuildNodeBitmap recurses through AND, OR and NOT and sends a condition
 * either to an index range or to ScanNode. Index conditions pass through BuildConditionBitmap,
 * which has the cursor make a fitting index current; the key-range methods below it work on that
 * shared current index. A bitmap is input and output at once: it arrives holding candidates, whose
 * count steers the cost choice, and leaves holding the result. Once restart is set the walk
 * unwinds, and the bitmap's content is then no result.
 */
#include "db/engine/Filter.h"

#include "db/base/RecordsBitmap.h"
#include "db/engine/DataCursor.h"
#include "db/expr/ExpressionTree.h"

TFilter::TFilter(TDataCursor& cursor, TExpToken* expression, bool ownsExpression, bool afterOthers,
                 bool estimateCounts, bool costBased, void* callbackData, TFilterCallbackCode callbackCode)
    : Cursor(cursor), AfterOthers(afterOthers), EstimateCounts(estimateCounts), CostBased(costBased) {
  const bool local = !cursor.IsRemote();
  if (callbackCode) {
    IsCallback = true;
    CallbackCode = callbackCode;
    CallbackData = callbackData;
  } else if (local) {
    // The 0.9 cost test only pays where the alternative is a scan in record
    // order; an SQL work table is read once anyway.
    bool costTest = costBased && cursor.IsRecordNumberOrder() && !cursor.QueryTable();
    OptimizeLevel = cursor.OptimizeFilterNode(expression, estimateCounts, costTest);
    cursor.OrderFilterTerms(expression);
  }
  // Taken last: nothing above may leave the expression half owned.
  Expression = callbackCode ? nullptr : expression;
  // An expression passed along with a callback is not taken over, so it stays the caller's to
  // free.
  OwnsExpression = !callbackCode && ownsExpression;
  // A remote cursor leaves Bitmap null, which UpdateRecord and ClearRecord test for. Allocating it
  // last also matters: a constructor that throws gets no destructor call, so a bitmap taken before
  // the optimiser ran would not be given back if that raised.
  if (local) Bitmap = NewRecordsBitmap();
}

TFilter::~TFilter() {
  if (OwnsExpression) FreeExpressionTree(Expression);
  ReleaseRecordsBitmap(Bitmap);
  ForgetBuild();
  Active = false;
  OptimizeLevel = FilterLevel::Scan;
}

// Needs Bitmap, so it is for local sessions. The root has no parent node and is built as if it
// were a term of an AND.
void TFilter::BuildBitmap(bool& restart) {
  if (IsCallback) {
    OptimizeLevel = FilterLevel::Scan;
    ScanNode(*Bitmap, nullptr, restart, ExpCode::And);
  } else {
    BuildNodeBitmap(*Bitmap, Expression, restart, ExpCode::And);
  }
}

// Whatever changes Bitmap or Expression outside a build has to call this first; otherwise a later
// build with equal candidates and state could take the outdated bitmap as it stands.
void TFilter::ForgetBuild() {
  if (BuiltFrom) ReleaseRecordsBitmap(BuiltFrom);
}

void TFilter::UpdateRecord(uint32_t recordNumber, const uint8_t* buffer) {
  if (!Bitmap) return;
  ForgetBuild();
  // An appended record lies past the end of the bitmap: with 10 records covered, record 11 grows
  // it to 11 before its bit is touched. The bit is then set so that the record enters the
  // evaluation as a candidate, as in a full build.
  if (int32_t(recordNumber) > Bitmap->RecordCount()) Bitmap->SetSize(int32_t(recordNumber));
  Bitmap->SetBit(int32_t(recordNumber));
  Cursor.EvaluateFilterForRecord(buffer, recordNumber, Expression, CallbackCode, CallbackData, *Bitmap);
}

void TFilter::ClearRecord(uint32_t recordNumber) {
  ForgetBuild();
  if (Bitmap) Bitmap->ClearBit(int32_t(recordNumber));
}

// Passing the tree already held does not free it. Bitmap is not rebuilt here and still describes
// the old expression until the next BuildBitmap.
uint8_t TFilter::SetExpression(TExpToken* tree) {
  ForgetBuild();
  if (OwnsExpression && tree != Expression) FreeExpressionTree(Expression);
  Expression = tree;
  OwnsExpression = tree != nullptr;
  OptimizeLevel = Cursor.IsRemote() ? FilterLevel::Scan : Cursor.OptimizeFilterNode(tree, false, false);
  return OptimizeLevel;
}

void TFilter::ScanNode(TRecordsBitmap& bitmap, TExpToken* node, bool& restart, uint8_t parentCode) {
  Cursor.ScanFilterRecords(bitmap, IsCallback ? nullptr : node, restart, CallbackCode, CallbackData, parentCode);
}

bool TFilter::UseIndex(uint8_t level, int32_t estimatedBytes, int32_t candidateCount) const {
  if (level == FilterLevel::Scan) return false;
  if (estimatedBytes == -1) return true;
  // Compares bytes of keys with bytes of records. With 100-byte records and 50 candidates the
  // limit is 5000: an estimate of 4000 takes the index, 6000 reads the records, and a tie takes
  // the index. The product is formed in 64 bits because 4000 bytes times 1,000,000 records already
  // exceeds 32. An estimate of -1 skips the comparison.
  return int64_t(estimatedBytes) <= int64_t(Cursor.TableRecordSize()) * int64_t(candidateCount);
}

void FreeFilter(TFilter* filter) { delete filter; }

// ---- Bitmaps of expression nodes ---------------------------------------------------

namespace {

// Relies on the comparison codes being numbered without gaps from Equal to LessEqual.
bool IsComparison(uint8_t code) { return code >= ExpCode::Equal && code <= ExpCode::LessEqual; }

TPooledRecordsBitmap CopyOf(const TRecordsBitmap& bitmap) {
  TPooledRecordsBitmap copy = NewPooledRecordsBitmap();
  copy->Assign(bitmap);
  return copy;
}

}  // namespace

// Does nothing for a null node, so every candidate passes it. The bitmap given to an operand must
// hold candidates, since ScanNode works from them and UseIndex weighs their number.
void TFilter::BuildNodeBitmap(TRecordsBitmap& bitmap, TExpToken* node, bool& restart, uint8_t parentCode) {
  if (restart || !node || bitmap.RecordCount() == 0) return;
  if (!ContainsColumnReference(node)) {
    // The same for every record: evaluated once.
    if (Cursor.EvaluateConstantCondition(node))
      bitmap.SetAll();
    else
      bitmap.ClearAll();
    return;
  }
  // Counted at the moment of the call, so a node reached after other terms have narrowed the
  // bitmap is judged by the smaller number.
  auto useIndex = [&] { return UseIndex(node->OptimizeLevel, node->OptimizeValue, bitmap.CountSet()); };
  switch (node->Kind) {
    case ExpKind::Unary:
      if (node->Code == ExpCode::Not && useIndex()) {
        TPooledRecordsBitmap operand = CopyOf(bitmap);
        BuildNodeBitmap(*operand, node->Left, restart, ExpCode::Not);
        if (restart) return;
        // Inverting also sets bits outside the candidates: of 5 records with candidates 1, 2, 3
        // and an operand passing 2, the result is 1, 3, 4, 5. An enclosing AND or the cursor's
        // combination removes 4 and 5.
        operand->InvertAll();
        bitmap.Assign(*operand);
      } else {
        ScanNode(bitmap, node, restart, parentCode);
      }
      return;
    case ExpKind::Binary:
      if (node->Code == ExpCode::And) {
        if (!useIndex()) return ScanNode(bitmap, node, restart, parentCode);
        TPooledRecordsBitmap left = CopyOf(bitmap);
        BuildNodeBitmap(*left, node->Left, restart, ExpCode::And);
        if (restart) return;
        // An index range can bring in records that were no candidates. With candidates 1 to 4 and
        // a left side of 2, 4, 9, this leaves 2 and 4; the right side then starts from two
        // candidates instead of four, and the second AndWith trims its result the same way.
        left->AndWith(bitmap);
        TPooledRecordsBitmap right = CopyOf(*left);
        BuildNodeBitmap(*right, node->Right, restart, ExpCode::And);
        if (restart) return;
        right->AndWith(*left);
        bitmap.Assign(*right);
        return;
      }
      if (node->Code == ExpCode::Or) {
        // If one side had to be evaluated, the candidates would be read anyway, and that one pass
        // can answer the whole OR. The operands may still choose a scan by their own cost.
        if (node->OptimizeLevel != FilterLevel::Index) return ScanNode(bitmap, node, restart, parentCode);
        TPooledRecordsBitmap left = CopyOf(bitmap);
        BuildNodeBitmap(*left, node->Left, restart, ExpCode::Or);
        if (restart) return;
        TPooledRecordsBitmap right = CopyOf(bitmap);
        // The right side is weighed against the whole table, not the candidates: with 10
        // candidates among 1000 records, the left operand compares its keys with 10 records and
        // the right with 1000.
        right->SetAll();
        BuildNodeBitmap(*right, node->Right, restart, ExpCode::Or);
        if (restart) return;
        left->OrWith(*right);
        bitmap.Assign(*left);
        return;
      }
      if (IsComparison(node->Code) && useIndex()) return BuildConditionBitmap(bitmap, node, restart, parentCode);
      return ScanNode(bitmap, node, restart, parentCode);
    case ExpKind::PartialCompare:
      if (useIndex()) return BuildConditionBitmap(bitmap, node, restart, parentCode);
      return ScanNode(bitmap, node, restart, parentCode);
    case ExpKind::Predicate:
      switch (node->Code) {
        case ExpCode::Between:
        case ExpCode::NotBetween:
        case ExpCode::InList:
        case ExpCode::NotInList:
          if (useIndex()) return BuildConditionBitmap(bitmap, node, restart, parentCode);
          return ScanNode(bitmap, node, restart, parentCode);
        default:
          // LIKE, NOT LIKE and sub-selects are always evaluated.
          return ScanNode(bitmap, node, restart, parentCode);
      }
    default:
      return;
  }
}

void TFilter::BuildConditionBitmap(TRecordsBitmap& bitmap, TExpToken* node, bool& restart, uint8_t parentCode) {
  // Has to come before PrepareCondition, which changes the current index, and stay in scope
  // through every return below.
  TDataCursor::TIndexRestore restore(Cursor);
  TDataCursor::TCondition condition;
  // The optimiser found the node fit for an index; should the table's
  // indexes have changed since, the node is evaluated instead.
  if (!Cursor.PrepareCondition(node, condition)) return ScanNode(bitmap, node, restart, parentCode);
  if (condition.TextSearch) {
    const TExpToken* search = condition.Constants[0];
    const char* text = reinterpret_cast<const char*>(search->Value);
    // The length is capped at ValueSize because the value may fill its space without a terminator.
    return BuildTextSearchBitmap(bitmap, condition.Column->FieldNumber, restart, text,
                                 strnlen(text, search->ValueSize));
  }
  const uint8_t code = node->Code;
  // These conditions are built as their positive form and inverted at the end. "<>" with a null
  // constant is left out, because BuildComparisonBitmap selects the non-null keys for it directly.
  const bool negated =
      code == ExpCode::NotBetween || code == ExpCode::NotInList ||
      (code == ExpCode::NotEqual && node->Kind != ExpKind::Predicate && condition.Constants[0] &&
       !condition.Constants[0]->IsNull);
  if (code == ExpCode::Between || code == ExpCode::NotBetween) {
    BuildBetweenBitmap(bitmap, code, restart, condition.Constants[0], condition.Constants[1], condition.Column);
  } else if (code == ExpCode::InList || code == ExpCode::NotInList) {
    // For IN (3, 7, 9) the records of 3 go straight into bitmap, then those of 7 and 9 are each
    // built in work and added. Work is not reset between rounds, so this depends on a range build
    // replacing what the bitmap held. A null in the list selects the null keys.
    TPooledRecordsBitmap work = CopyOf(bitmap);
    for (size_t i = 0; i < condition.Constants.size(); ++i) {
      TRecordsBitmap& into = i == 0 ? bitmap : *work;
      BuildComparisonBitmap(into, ExpCode::Equal, restart, 0, condition.Constants[i], condition.Column);
      if (restart) return;
      if (i > 0) bitmap.OrWith(*work);
    }
  } else {
    // "<>" bounds the equal keys, inverted below.
    uint8_t bounds = code == ExpCode::NotEqual ? ExpCode::Equal : code;
    if (condition.Constants[0] && condition.Constants[0]->IsNull) bounds = code;
    BuildComparisonBitmap(bitmap, bounds, restart, condition.PartialLength, condition.Constants[0],
                          condition.Column);
    // Must run before the inversion below: "<>" needs the exact equal set, and refining can only
    // take records out.
    if (!restart && node->Kind == ExpKind::PartialCompare && condition.PartialLength > 0 &&
        Cursor.LanguageId() != 0)
      RefineLeadingText(bitmap, node, restart);
  }
  if (!restart && negated) bitmap.InvertAll();
}

void TFilter::RefineLeadingText(TRecordsBitmap& bitmap, const TExpToken* node, bool& restart) {
  // A collation orders by letters first and by accents and case after: the
  // keys between the padded bounds of leading characters also hold texts
  // whose leading characters differ from them in accent or case only. The
  // equal test of the node, record by record, keeps the right ones.
  struct TDetach {
    // The copied token points at operands that still belong to the filter's tree. They are
    // detached before the token is released, also when the scan raises, so that the release cannot
    // reach them.
    void operator()(TExpToken* t) const {
      t->Left = t->Right = nullptr;
      t->Arguments.clear();
      ReleaseExpToken(t);
    }
  };
  std::unique_ptr<TExpToken, TDetach> equal(NewExpToken());
  equal->Assign(*node);
  // Equal even for a "<>" node, since the caller inverts the refined set afterwards. The change is
  // made on a copy because the tree keeps using the node.
  equal->Code = ExpCode::Equal;
  ScanNode(bitmap, equal.get(), restart, ExpCode::And);
}

void TFilter::BuildComparisonBitmap(TRecordsBitmap& bitmap, uint8_t code, bool& restart, uint32_t partialLength,
                                    const TExpToken* constant, const TExpToken* column) {
  TFilterKeys keys = Cursor.FilterKeys();
  // A null constant: "=" selects the null keys, "<>" the others.
  uint8_t keyCode = code;
  // Codes 1 and 2 lie below the comparison codes, and the "keyCode > 2" tests below use that to
  // tell whether there is a constant to read.
  if (!constant || constant->IsNull) keyCode = code == ExpCode::NotEqual ? 2 : 1;
  // Under a locale collation the text just above (below) a value is not a
  // byte away: a strict comparison is the non-strict one less the equal keys.
  const bool strictText = keyCode > 2 && (code == ExpCode::Greater || code == ExpCode::Less) &&
                          Cursor.LanguageId() != 0 && keys.FirstFieldType() == DataType::String;
  if (strictText) keyCode = code == ExpCode::Greater ? ExpCode::GreaterEqual : ExpCode::LessEqual;
  TKeyBuffer low{}, high{};
  keys.BuildConstantPart(keyCode > 2 ? constant : nullptr, low.data());
  // Only low carries the constant on entry; this call derives both bounds from it according to
  // keyCode.
  keys.SetConditionKeys(keyCode, keys.FirstFieldType(), high.data(), low.data(), keys.ConditionDescending(),
                        int(partialLength), keys.FirstImageSize());
  BuildBoundsBitmap(bitmap, keyCode, restart, low.data(), high.data());
  if (restart) return;
  if (strictText) {
    TPooledRecordsBitmap equal = CopyOf(bitmap);
    // For "> b" over records 1 to 4 with texts a, b, b, c: ">=" gives 2, 3, 4, the equal keys are
    // 2 and 3, their inverse is 1 and 4, and the AND leaves 4. The recursion ends here because
    // Equal is never a strict comparison.
    BuildComparisonBitmap(*equal, ExpCode::Equal, restart, 0, constant, column);
    if (restart) return;
    equal->InvertAll();
    bitmap.AndWith(*equal);
  }
  // The keyCode test must stay first: AddNullTexts calls this method with null constant and
  // column, and the test keeps column from being dereferenced.
  if (keyCode > 2 && partialLength == 0 && code >= ExpCode::Greater && code <= ExpCode::LessEqual &&
      column->DataType == DataType::String)
    AddNullTexts(bitmap, code, restart, constant, nullptr);
}

// Builds the inside of the range for NOT BETWEEN too. The null texts are added before the caller
// inverts, so a null that counts as inside ends up excluded there.
void TFilter::BuildBetweenBitmap(TRecordsBitmap& bitmap, uint8_t code, bool& restart, const TExpToken* lowConstant,
                                 const TExpToken* highConstant, const TExpToken* column) {
  TFilterKeys keys = Cursor.FilterKeys();
  TKeyBuffer low{}, high{};
  keys.BuildConstantPart(lowConstant, low.data());
  keys.BuildConstantPart(highConstant, high.data());
  keys.SetConditionKeys(ExpCode::Between, keys.FirstFieldType(), high.data(), low.data(), keys.ConditionDescending(), 0,
                        keys.FirstImageSize());
  BuildBoundsBitmap(bitmap, ExpCode::Between, restart, low.data(), high.data());
  if (!restart && column->DataType == DataType::String)
    AddNullTexts(bitmap, ExpCode::Between, restart, lowConstant, highConstant);
}

void TFilter::BuildBoundsBitmap(TRecordsBitmap& bitmap, uint8_t code, bool& restart, const uint8_t* low,
                                const uint8_t* high) {
  TFilterKeys keys = Cursor.FilterKeys();
  TIndexPosition& position = *Cursor.Position();
  if (CostBased && Cursor.LanguageId() == 0 && !position.NoKeyCounts()) {
    int32_t inside = Cursor.CountKeysInRange(low, high, restart);
    if (restart) return;
    // With 1000 active records and 700 keys inside, the 300 outside are fewer to walk, so the
    // complement is built; at exactly 500 the range is read directly.
    if (inside > int32_t(Cursor.ActiveRecordCount()) - inside)
      return BuildComplementBitmap(bitmap, code, restart, low, high);
  }
  keys.BuildKeyRangeBitmap(low, high, restart, bitmap);
}

// For keys 1 to 10 with bounds 3 and 9, it collects 1, 2 and 10 and inverts them to get 3 to 9.
// Records without a key outside, deleted ones included, come out set and are left to the cursor to
// drop. The caller's bitmap is not touched until both parts are complete.
void TFilter::BuildComplementBitmap(TRecordsBitmap& bitmap, uint8_t code, bool& restart, const uint8_t* low,
                                    const uint8_t* high) {
  TFilterKeys keys = Cursor.FilterKeys();
  TKeyBuffer first{}, last{};
  TPooledRecordsBitmap outside = CopyOf(bitmap);
  // The copy serves for its size. Its candidate bits must go, because either part may be skipped
  // when no key lies on that side; with both skipped, the inversion yields every record.
  outside->ClearAll();
  // The keys before low, then the keys after high, in the index's order.
  if (keys.KeyBefore(low, last.data())) {
    keys.SetFirstKey(first.data());
    keys.BuildKeyRangeBitmap(first.data(), last.data(), restart, *outside);
    if (restart) return;
  }
  if (keys.KeyAfter(high, first.data())) {
    TPooledRecordsBitmap above = CopyOf(bitmap);
    keys.SetLastKey(last.data());
    keys.BuildKeyRangeBitmap(first.data(), last.data(), restart, *above);
    if (restart) return;
    outside->OrWith(*above);
  }
  outside->InvertAll();
  bitmap.Assign(*outside);
}

void TFilter::AddNullTexts(TRecordsBitmap& bitmap, uint8_t code, bool& restart, const TExpToken* lowConstant,
                           const TExpToken* highConstant) {
  // The empty text is the left operand, in the place of the column's value, so Greater passes on a
  // positive result. BETWEEN needs a result of at least 0 against the low constant and at most 0
  // against the high one.
  auto compareEmpty = [&](const TExpToken* constant) {
    return CompareLocaleText(Cursor.LanguageId(), Cursor.SortId(), "", false, 0,
                             reinterpret_cast<const char*>(constant->Value));
  };
  bool passes;
  switch (code) {
    case ExpCode::Greater: passes = compareEmpty(lowConstant) > 0; break;
    case ExpCode::Less: passes = compareEmpty(lowConstant) < 0; break;
    case ExpCode::GreaterEqual: passes = compareEmpty(lowConstant) >= 0; break;
    case ExpCode::LessEqual: passes = compareEmpty(lowConstant) <= 0; break;
    default: passes = compareEmpty(lowConstant) >= 0 && compareEmpty(highConstant) <= 0; break;
  }
  if (!passes) return;
  TPooledRecordsBitmap nulls = CopyOf(bitmap);
  // A null constant turns into the null-key code, for which BuildComparisonBitmap does not call
  // back here, so the mutual recursion stops after one step.
  BuildComparisonBitmap(*nulls, ExpCode::Equal, restart, 0, nullptr, nullptr);
  if (!restart) bitmap.OrWith(*nulls);
}

void TFilter::BuildTextSearchBitmap(TRecordsBitmap& bitmap, uint16_t fieldNumber, bool& restart, const char* text,
                                    size_t length) {
  TDataCursor::TIndexRestore restore(Cursor);
  TTextIndex& index = *Cursor.TextIndex();
  TLanguageStringList words(Cursor.LanguageId(), Cursor.SortId());
  words.SetSorted(true);
  Cursor.ExtractWords(text, int(length), true, words);
  // The switch comes before FilterKeys is asked for, so that the keys are those of the text index.
  Cursor.Position()->SetCurrentIndex(IndexNumber::Text);
  TFilterKeys keys = Cursor.FilterKeys();
  bool any = false;
  TPooledRecordsBitmap work = CopyOf(bitmap);
  for (int i = 0; i < words.Count() && !restart; ++i) {
    std::string word = words.Strings(i);
    // The test sees the word as extracted, with a trailing star still on it.
    if (index.IsStopWord(word)) continue;
    int prefix = 0;
    // "data*" becomes the word "data" with a prefix of 4, as does "data**"; a word made of stars
    // alone is skipped and restricts nothing.
    if (!word.empty() && word.back() == '*') {
      while (!word.empty() && word.back() == '*') word.pop_back();
      if (word.empty()) continue;
      prefix = int(word.size());
    }
    TKeyBuffer low{}, high{};
    index.BuildTextKey(fieldNumber, word, 0, low.data());
    keys.SetConditionKeys(ExpCode::Equal, DataType::String, high.data(), low.data(), false, prefix,
                          kTextIndexKeyLength - 5);
    keys.BuildKeyRangeBitmap(low.data(), high.data(), restart, *work);
    if (restart) return;
    // The first word used replaces the incoming candidates and later ones narrow the result: 1, 4,
    // 7 for one word and 4, 9 for the next leave 4.
    if (any)
      bitmap.AndWith(*work);
    else
      bitmap.Assign(*work);
    any = true;
  }
  // A text with no usable word, such as one of stop words only, selects no records rather than
  // leaving all candidates in.
  if (!any) bitmap.ClearAll();
}
