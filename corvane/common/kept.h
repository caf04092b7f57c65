// What a coroutine body keeps across a suspension, where the garbage
// collector can see it.
//
// A C++ coroutine frame is opaque to the collector: a py::object local that
// lives across a co_await or co_yield holds a reference that nothing reports,
// so a reference cycle through a suspended frame (task -> coroutine ->
// awaited coroutine -> future -> done callback -> task) would never be
// collected. A body therefore declares every Python object it keeps across a
// suspension as a Kept:
//
//   Kept<> model = inputs[s->model];         // any py::object type: Kept<py::list>
//   std::vector<Kept<>> seen;                // copies and moves are Kept too
//   Kept<std::vector<std::pair<py::object, py::object>>> pairs = items(meta);
//   for (py::handle x : each(iterable)) ...  // iteration across suspensions
//
// and a struct that lives in a frame holds its Python objects as Kept
// members. (A local moved into the co_yield or co_await itself holds
// nothing across it and may stay a py::object.) A Kept made while a frame runs enters that frame's list; the
// object that drives the frame reports each Kept to the collector once for
// every reference it holds, and destroying the frame (which the collector's
// clear does) drops them with the other locals. Made anywhere else a Kept is
// a plain T. A Kept lives only where it was made, in the frame's locals and
// what they own: it must never outlive its frame (a Kept copied out is a new
// one, made where the copy is).
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "common/py.h"

namespace corvane {

namespace kept_detail {

// Every Python reference a value holds, for the collector.
template <class T>
int visit_all(const T& value, visitproc visit, void* arg) {
  if constexpr (std::is_base_of_v<py::object, T>) {
    Py_VISIT(value.ptr());
    return 0;
  } else {
    static_assert(std::is_same_v<T, void>, "Kept holds py::object types and vectors and pairs of them");
    return 0;
  }
}

template <class A, class B>
int visit_all(const std::pair<A, B>& value, visitproc visit, void* arg) {
  if (int r = visit_all(value.first, visit, arg)) return r;
  return visit_all(value.second, visit, arg);
}

template <class U>
int visit_all(const std::vector<U>& values, visitproc visit, void* arg) {
  for (const U& value : values)
    if (int r = visit_all(value, visit, arg)) return r;
  return 0;
}

// One entry of a frame's list (a ring with the list's own node as its head).
struct Node {
  Node* prev = this;
  Node* next = this;
  int (*visit)(const Node&, visitproc, void*) = nullptr;

  void link_after(Node& at) noexcept {
    prev = &at;
    next = at.next;
    at.next->prev = this;
    at.next = this;
  }
  void unlink() noexcept {
    prev->next = next;
    next->prev = prev;
    prev = next = this;
  }
};

}  // namespace kept_detail

// The Kepts of one frame (a member of its promise).
class KeptList {
 public:
  KeptList() = default;
  KeptList(const KeptList&) = delete;
  KeptList& operator=(const KeptList&) = delete;
  // A Kept still here when the frame ends (one that escaped its frame) is
  // let go, not reported any more.
  ~KeptList() {
    while (head_.next != &head_) head_.next->unlink();
  }

  int traverse(visitproc visit, void* arg) const {
    for (const kept_detail::Node* n = head_.next; n != &head_; n = n->next)
      if (int r = n->visit(*n, visit, arg)) return r;
    return 0;
  }

  // The list of the frame running on this thread, if any.
  static KeptList* running() { return running_; }
  void enter(kept_detail::Node& node) noexcept {
    node.unlink();
    node.link_after(head_);
  }

  // While one lives, Kepts made on this thread enter `list`.
  class Running {
   public:
    explicit Running(KeptList& list) : saved_(std::exchange(running_, &list)) {}
    ~Running() { running_ = saved_; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    KeptList* saved_;
  };

 private:
  kept_detail::Node head_;
  static inline thread_local KeptList* running_ = nullptr;
};

template <class T = py::object>
class Kept : public T, private kept_detail::Node {
 public:
  Kept() : T() { enter(); }
  template <class... A>
    requires std::is_constructible_v<T, A&&...>
  Kept(A&&... args) : T(std::forward<A>(args)...) {  // NOLINT: converts like T
    enter();
  }
  Kept(const Kept& other) : T(static_cast<const T&>(other)) { enter(); }
  Kept(Kept&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : T(static_cast<T&&>(other)) { enter(); }
  ~Kept() { unlink(); }

  Kept& operator=(const Kept& other) {
    T::operator=(static_cast<const T&>(other));
    return *this;
  }
  Kept& operator=(Kept&& other) noexcept(std::is_nothrow_move_assignable_v<T>) {
    T::operator=(static_cast<T&&>(other));
    return *this;
  }
  template <class U>
    requires requires(T& t, U&& u) { t = std::forward<U>(u); }
  Kept& operator=(U&& value) {
    T::operator=(std::forward<U>(value));
    return *this;
  }

  // A coroutine's parameter is made before its frame runs: the promise
  // moves it into the frame's own list.
  void enter_into(KeptList& list) noexcept { list.enter(*this); }

 private:
  void enter() noexcept {
    visit = [](const kept_detail::Node& n, visitproc fn, void* arg) {
      return kept_detail::visit_all(static_cast<const T&>(static_cast<const Kept&>(n)), fn, arg);
    };
    if (KeptList* list = KeptList::running()) list->enter(*this);
  }
};

// `for (py::handle item : each(iterable))` in a body that suspends inside
// the loop: the Python iterator and the current item are Kept, where a
// plain `for (py::handle item : iterable)` would hold them out of sight.
class Each {
 public:
  explicit Each(py::handle iterable) : iterable_(py::reinterpret_borrow<py::object>(iterable)) {}

  class iterator {
   public:
    iterator() = default;
    explicit iterator(py::handle iterable) : it_(py::iter(iterable)) { ++*this; }
    py::handle operator*() const { return item_; }
    iterator& operator++() {
      PyObject* next = PyIter_Next(it_.ptr());
      if (!next && PyErr_Occurred()) throw py::error_already_set();
      item_ = py::reinterpret_steal<py::object>(next);
      return *this;
    }
    bool operator!=(const iterator& end) const { return item_.ptr() != end.item_.ptr(); }

   private:
    Kept<> it_, item_;
  };

  iterator begin() const { return iterator(iterable_); }
  iterator end() const { return iterator(); }

 private:
  Kept<> iterable_;
};

inline Each each(py::handle iterable) { return Each(iterable); }

}  // namespace corvane
