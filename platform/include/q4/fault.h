// Fault injection for our POSIX platform layers.
//
// Every system call of a layer passes through q4fault::hit (and, for reads
// and writes, q4fault::cap) under a name such as "dos.write" or
// "winsock.recv", one of its layer's list (q4/fault_points.h). A test arms a
// fault by name: the n-th call from now fails with a chosen error, once or
// from then on, or moves fewer bytes. With nothing armed the check is one
// relaxed atomic load.
//
// Only the POSIX build has this; tests that use it are built there only.
#pragma once

#include <stddef.h>

#include <atomic>

namespace q4fault {

// The nth call of `call` from now (counting from 1) fails with `error`
// (an errno value, or the layer's own error code where the layer says so).
// With sticky, that call and every later one fail. A name that no list
// holds is a test's mistake: it is reported on standard error with the
// lists, and the process aborts.
void arm(const char* call, int nth, int error, bool sticky = false);

// The nth call of `call` from now moves at most `limit` bytes. A name that
// no list holds aborts, as for arm.
void armShort(const char* call, int nth, size_t limit);

// Removes every armed fault and forgets what fired.
void disarm();

// True when an armed fault or short transfer has been applied since the
// last disarm(): a fault loop stops once a run completes without it.
bool fired();

// True while anything is armed: the layers test it in line, so that a call
// with nothing armed costs one load and no call into this library.
extern std::atomic<bool> armed;

// The rules' side of hit and cap, for when something is armed.
int hitArmed(const char* call);
size_t capArmed(const char* call, size_t len);

// Layer side: the error the current call of `call` must fail with, or 0.
inline int hit(const char* call) {
  return armed.load(std::memory_order_acquire) ? hitArmed(call) : 0;
}

// Layer side: `len` cut down when a short transfer is armed for this call
// of `call`. Call it once per transfer, after hit() returned 0.
inline size_t cap(const char* call, size_t len) {
  return armed.load(std::memory_order_acquire) ? capArmed(call, len) : len;
}

}  // namespace q4fault
