/*
 * Shares one services pointer between threads through an atomic, null at start.
 */
#include "db/expr/ExprServices.h"

#include <atomic>

namespace {
std::atomic<TExpressionServices*> gServices{nullptr};
}  // namespace

// Ownership stays with the caller: a replaced object is not deleted.
void SetExpressionServices(TExpressionServices* Services) { gServices.store(Services); }

TExpressionServices* GetExpressionServices() { return gServices.load(); }
