#pragma once
// The platform's component: a named object with an owner. An owner frees the
// components it owns, last first, when it goes; components that keep a
// reference to another one ask it for a free notification, so they hear of
// its removal before it is gone.
//
// Insertion and removal are announced through Notification to the owner,
// which passes them on to every component it owns (so siblings hear of each
// other). A C++ base class cannot reach the derived object while it is being
// constructed, so the most derived constructor announces its insertion
// itself with AnnounceInsertion() once it is ready to be seen; likewise a
// destructor that needs its own members while the others react calls
// AnnounceRemoval() first. Each announcement is made once.
//
// While a component is read from a form resource it is in the loading
// state: its setters only record values, and Loaded() applies them.
#include <string>
#include <vector>

class TFiler;

enum class TOperation { opInsert, opRemove };

class TComponent {
 public:
  explicit TComponent(TComponent* owner);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(index); }

  const std::string& Name() const { return name_; }
  virtual void SetName(const std::string& name);

  // Loading from a form resource: BeginLoading marks the component, Loaded
  // ends the state (derived classes apply their recorded values after
  // calling the base).
  void BeginLoading() { loading_ = true; }
  bool IsLoading() const { return loading_; }
  virtual void Loaded();
  // Names the properties kept in a form resource beyond the published ones
  // (platform/Filer.h); none here.
  virtual void DefineProperties(TFiler& filer) {}
  bool IsDestroying() const { return destroying_; }
  bool IsDesigning() const { return designing_; }
  void SetDesigning(bool value) { designing_ = value; }

  // component tells this one when it is removed; the link is dropped from
  // both sides when either goes.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

 protected:
  // Base behaviour: passes the news on to every owned component.
  virtual void Notification(TComponent* component, TOperation operation);
  void AnnounceInsertion();
  void AnnounceRemoval();
  // Frees the owned components, last first.
  void DestroyComponents();

 private:
  void RemoveComponent(TComponent* component);

  TComponent* owner_;
  std::string name_;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> freeNotifies_;
  bool loading_ = false;
  bool designing_ = false;
  bool destroying_ = false;
  bool inserted_ = false;
  bool removed_ = false;
};
