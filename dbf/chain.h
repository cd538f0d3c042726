// Circular doubly linked lists with the link embedded at the start of each
// member. The library keeps every collection this way: the context's open
// data files, the pools, their blocks and their free units.
//
// The list operations never allocate or free: a member's storage belongs to
// whoever created it. Membership is not recorded in the link; every
// operation that takes a link relies on the caller to pass a link of that
// list (chain4contains is the one check there is).
#pragma once

#include <stdint.h>

// The link at the start of every list member.
struct ChainLink4 {
  ChainLink4* next;  // following link; the last link's next is the first
  ChainLink4* prev;  // preceding link; the first link's prev is the last
};

// List header. An all-zero header is an empty list and needs no set-up.
struct Chain4 {
  ChainLink4* lastLink;  // last link, null when empty; first is lastLink->next
  int16_t count;         // number of links
};

// Appends `link` at the end of `list`.
void chain4add(Chain4* list, void* link);

// Inserts `link` after `anchor`, a link of `list`. On an empty list the link
// becomes the only member and `anchor` is not looked at. Inserting after the
// last link makes the new link the last.
void chain4addAfter(Chain4* list, void* anchor, void* link);

// Inserts `link` before `anchor`, a link of `list`. On an empty list as
// above. Inserting before the first link makes the new link the first.
void chain4addBefore(Chain4* list, void* anchor, void* link);

// The first link, or null for an empty list.
void* chain4first(const Chain4* list);

// The last link, or null for an empty list.
void* chain4last(const Chain4* list);

// The link after `link`; the first link when `link` is null; null after the
// last link. A walk starts with chain4next(list, nullptr) and stops at null;
// a member may be removed during the walk once the next one is fetched.
void* chain4next(const Chain4* list, const void* link);

// The link before `link`; the last link when `link` is null; null before
// the first link.
void* chain4prev(const Chain4* list, const void* link);

// Unlinks `link` from `list`; null does nothing. The removed link's own
// next and prev keep their old values and must not be followed.
void chain4remove(Chain4* list, void* link);

// Removes and returns the last link, or null for an empty list.
void* chain4pop(Chain4* list);

// 1 when `link` is a member of `list`, else 0.
int chain4contains(const Chain4* list, const void* link);
