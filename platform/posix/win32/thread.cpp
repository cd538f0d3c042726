// Threads started through the run-time library's thread start, and the
// handle calls that wait on them, read their exit code and close them.
//
// A handle names a thread record that lives until both the handle is closed
// and the thread has finished. The thread runs detached; waiting is done on
// the record's finished flag, so a handle can be waited on by any thread and
// any number of times.
#include <errno.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include <process.h>
#include <q4/fault_points.h>

#include "platform/posix/win32/calls.h"

namespace q4win32 {
namespace {

struct Thread {
  unsigned(__stdcall* start)(void*);  // the routine
  void* arg;                          // its argument
  std::mutex m;                       // guards the members below
  std::condition_variable finished;   // signalled when the routine returns
  bool done = false;                  // the routine has returned
  DWORD exitCode = STILL_ACTIVE;      // its result once done
};

std::mutex handlesLock;
std::map<HANDLE, std::shared_ptr<Thread>> handles;
unsigned nextId = 1;

std::shared_ptr<Thread> lookup(HANDLE h) {
  std::lock_guard<std::mutex> g(handlesLock);
  auto it = handles.find(h);
  return it == handles.end() ? nullptr : it->second;
}

void* run(void* p) {
  // The thread holds its own reference to the record.
  std::unique_ptr<std::shared_ptr<Thread>> self(static_cast<std::shared_ptr<Thread>*>(p));
  Thread& t = **self;
  unsigned r = t.start(t.arg);
  std::lock_guard<std::mutex> g(t.m);
  t.exitCode = r;
  t.done = true;
  t.finished.notify_all();
  return nullptr;
}

}  // namespace
}  // namespace q4win32

using namespace q4win32;

extern "C" {

uintptr_t _beginthreadex(void*, unsigned, unsigned(__stdcall* start)(void*), void* arg,
                         unsigned initflag, unsigned* threadId) {
  if (q4fault::hitErrno(q4fault::win32_beginthreadex) != 0) return 0;
  if (!start || initflag != 0) {
    errno = EINVAL;
    return 0;
  }
  auto t = std::make_shared<Thread>();
  t->start = start;
  t->arg = arg;
  auto* ref = new std::shared_ptr<Thread>(t);
  pthread_t tid;
  int e = win32Calls.pthread_create(&tid, nullptr, run, ref);
  if (e != 0) {
    delete ref;
    errno = e;
    return 0;
  }
  win32Calls.pthread_detach(tid);
  std::lock_guard<std::mutex> g(handlesLock);
  HANDLE h = t.get();
  handles[h] = t;
  if (threadId) *threadId = nextId++;
  return reinterpret_cast<uintptr_t>(h);
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  if (injected(q4fault::win32_WaitForSingleObject)) return WAIT_FAILED;
  std::shared_ptr<Thread> t = lookup(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::unique_lock<std::mutex> g(t->m);
  if (milliseconds == INFINITE) {
    t->finished.wait(g, [&] { return t->done; });
    return WAIT_OBJECT_0;
  }
  bool done =
      t->finished.wait_for(g, std::chrono::milliseconds(milliseconds), [&] { return t->done; });
  return done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL WINAPI GetExitCodeThread(HANDLE h, DWORD* exitCode) {
  if (injected(q4fault::win32_GetExitCodeThread)) return FALSE;
  std::shared_ptr<Thread> t = lookup(h);
  if (!t || !exitCode) {
    SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(t->m);
  *exitCode = t->done ? t->exitCode : STILL_ACTIVE;
  return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE h) {
  if (injected(q4fault::win32_CloseHandle)) return FALSE;
  std::lock_guard<std::mutex> g(handlesLock);
  if (handles.erase(h) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
