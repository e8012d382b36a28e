/*
 * Links components into an ownership tree and tells them of each other's arrival and removal. The
 * constructor enters a component in its owner's list; the destructor announces the removal, frees
 * the owned components and then leaves that list. Free notifications are kept on both sides, so
 * either partner can go first.
 */
#include "platform/Component.h"

#include <algorithm>

namespace {

void Erase(std::vector<TComponent*>& list, TComponent* item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

}  // namespace

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  destroying_ = true;
  AnnounceRemoval();
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

void TComponent::SetName(const std::string& name) { name_ = name; }

void TComponent::Loaded() { loading_ = false; }

void TComponent::FreeNotification(TComponent* component) {
  if (!component || component == this) return;
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) == freeNotifies_.end())
    freeNotifies_.push_back(component);
  if (std::find(component->freeNotifies_.begin(), component->freeNotifies_.end(), this) ==
      component->freeNotifies_.end())
    component->freeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (!component) return;
  Erase(freeNotifies_, component);
  Erase(component->freeNotifies_, this);
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == TOperation::opRemove) Erase(freeNotifies_, component);
  // A copy: a component may free or add siblings while it reacts.
  const std::vector<TComponent*> owned = components_;
  // A component freed during an earlier one's reaction is still in the copy; looking it up in
  // components_ again keeps it from being called.
  for (TComponent* c : owned)
    if (std::find(components_.begin(), components_.end(), c) != components_.end())
      c->Notification(component, operation);
}

void TComponent::AnnounceInsertion() {
  if (inserted_ || !owner_) return;
  inserted_ = true;
  owner_->Notification(this, TOperation::opInsert);
}

void TComponent::AnnounceRemoval() {
  // A derived destructor may have announced already; the call from ~TComponent then does nothing.
  if (removed_) return;
  removed_ = true;
  destroying_ = true;
  while (!freeNotifies_.empty()) {
    TComponent* other = freeNotifies_.back();
    // Both ends of the link go before the call, so a partner that frees itself in reaction is not
    // met again here.
    freeNotifies_.pop_back();
    Erase(other->freeNotifies_, this);
    other->Notification(this, TOperation::opRemove);
  }
  if (owner_) owner_->Notification(this, TOperation::opRemove);
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* last = components_.back();
    // The child's destructor takes itself out of the list.
    delete last;
    if (!components_.empty() && components_.back() == last) components_.pop_back();
  }
}

void TComponent::RemoveComponent(TComponent* component) { Erase(components_, component); }
