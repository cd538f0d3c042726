// Circular doubly linked lists with embedded links.
#include "dbf/chain.h"

static ChainLink4* asLink(void* p) {
  return static_cast<ChainLink4*>(p);
}

// Makes `link` the only member of the empty `list`.
static void addFirst(Chain4* list, ChainLink4* link) {
  link->next = link;
  link->prev = link;
  list->lastLink = link;
  list->count = 1;
}

void chain4add(Chain4* list, void* link) {
  chain4addAfter(list, list->lastLink, link);
}

// Links `link` into `list` right after `prev`, a link of `list`, or makes
// it the only member of an empty list, where `prev` is not looked at. With
// `becomesLast` the new link is the last; otherwise, in this circular list,
// a link put after the last one becomes the first.
static void linkAfter(Chain4* list, ChainLink4* prev, ChainLink4* link, bool becomesLast) {
  if (list->lastLink == nullptr) {
    addFirst(list, link);
    return;
  }
  link->prev = prev;
  link->next = prev->next;
  prev->next->prev = link;
  prev->next = link;
  if (becomesLast) list->lastLink = link;
  list->count++;
}

void chain4addAfter(Chain4* list, void* anchorP, void* linkP) {
  ChainLink4* anchor = asLink(anchorP);
  linkAfter(list, anchor, asLink(linkP), anchor == list->lastLink);
}

void chain4addBefore(Chain4* list, void* anchorP, void* linkP) {
  ChainLink4* prev = list->lastLink ? asLink(anchorP)->prev : nullptr;
  linkAfter(list, prev, asLink(linkP), false);
}

void* chain4first(const Chain4* list) {
  return list->lastLink ? list->lastLink->next : nullptr;
}

void* chain4last(const Chain4* list) {
  return list->lastLink;
}

void* chain4next(const Chain4* list, const void* link) {
  if (link == list->lastLink) return nullptr;
  if (link == nullptr) return list->lastLink->next;
  return static_cast<const ChainLink4*>(link)->next;
}

void* chain4prev(const Chain4* list, const void* link) {
  if (link == nullptr) return list->lastLink;
  if (link == chain4first(list)) return nullptr;
  return static_cast<const ChainLink4*>(link)->prev;
}

void chain4remove(Chain4* list, void* linkP) {
  ChainLink4* link = asLink(linkP);
  if (link == nullptr) return;
  link->prev->next = link->next;
  link->next->prev = link->prev;
  if (link == list->lastLink) list->lastLink = (link->prev == link) ? nullptr : link->prev;
  list->count--;
}

void* chain4pop(Chain4* list) {
  ChainLink4* last = list->lastLink;
  chain4remove(list, last);
  return last;
}

int chain4contains(const Chain4* list, const void* link) {
  for (void* p = chain4next(list, nullptr); p != nullptr; p = chain4next(list, p))
    if (p == link) return 1;
  return 0;
}
