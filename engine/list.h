// The one walk of an engine list (EngineList) for the engine's callers: the
// transport, our echo engine and the tests. The list is a ring of members
// that each begin with an EngineLink; the list keeps its last member, whose
// next is the first.
#pragma once

#include <stdint.h>

#include <type_traits>

#include "engine/engine.h"

namespace q4 {

// Calls visit(member, position) for each member of list in list order, the
// first member (last->next) at position 1. A visit that returns bool stops
// the walk by returning true, and walkList returns that member; otherwise,
// and for a visit that returns nothing, the walk goes on to the last member
// and walkList returns null. Member is the type every member is, beginning
// with its EngineLink.
//
// A visit may take the member it is given out of the list (and free it), but
// no other member: the walk reads the next member, and whether this one was
// the last, before it calls visit.
template <typename Member, typename Visit>
Member* walkList(const EngineList& list, Visit&& visit) {
  EngineLink* last = list.last;
  if (!last) return nullptr;
  EngineLink* link = last->next;
  for (int32_t position = 1;; position++) {
    EngineLink* next = link->next;
    bool end = link == last;
    Member* member = reinterpret_cast<Member*>(link);
    if constexpr (std::is_void_v<std::invoke_result_t<Visit&, Member*, int32_t>>) {
      visit(member, position);
    } else {
      if (visit(member, position)) return member;
    }
    if (end) return nullptr;
    link = next;
  }
}

// The member at position (counted from 1), or null when the list is shorter
// or position is below 1.
template <typename Member>
Member* listMemberAt(const EngineList& list, int32_t position) {
  return walkList<Member>(list, [&](Member*, int32_t at) { return at == position; });
}

// True when member is in list.
template <typename Member>
bool listHolds(const EngineList& list, const Member* member) {
  return walkList<Member>(list, [&](Member* m, int32_t) { return m == member; }) != nullptr;
}

// The number of members in list.
inline int32_t listLength(const EngineList& list) {
  int32_t n = 0;
  walkList<EngineLink>(list, [&](EngineLink*, int32_t) { n++; });
  return n;
}

}  // namespace q4
