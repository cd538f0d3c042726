// Updating a data file in place on Windows: the file's identity and last
// change from GetFileInformationByHandle, the update lock as a byte-range
// lock past anything the data file format addresses (so that it never stops
// a reader: Windows byte-range locks are enforced on every read), and the
// journal beside the file. The data file is never renamed or replaced, so
// another program's handle on it, opened with sharing, never stands in the
// way of an update.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <q4/dosrt.h>

namespace {

// The update lock's byte: 4 GiB, past the format's 32-bit positions.
constexpr DWORD kUpdateLockHigh = 1;
constexpr DWORD kLockPollMs = 20;
// Added to the data file's name to name its journal.
constexpr char kJournalSuffix[] = "-journal";

// A Win32 error as the C run-time's errno would give it, for the few the
// callers tell apart.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

void fillStamp(const BY_HANDLE_FILE_INFORMATION& info, q4dos::FileStamp* stamp) {
  stamp->volume = info.dwVolumeSerialNumber;
  stamp->index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp->size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                                       info.nFileSizeLow);
  stamp->modified = static_cast<long long>(
      (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  stamp->links = info.nNumberOfLinks;
}

HANDLE osHandle(int handle) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(handle));
}

}  // namespace

namespace q4dos {

int stampHandle(int handle, FileStamp* stamp) {
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE h = osHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return errno = EBADF;
  if (!GetFileInformationByHandle(h, &info)) return errno = errnoOf(GetLastError());
  fillStamp(info, stamp);
  return 0;
}

int stampName(const char* name, FileStamp* stamp) {
  HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errno = errnoOf(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  BOOL ok = GetFileInformationByHandle(h, &info);
  DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) return errno = errnoOf(error);
  fillStamp(info, stamp);
  return 0;
}

int lockForUpdate(int handle, int waitMs) {
  HANDLE h = osHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return errno = EBADF;
  DWORD waited = 0;
  for (;;) {
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = kUpdateLockHigh;
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 0;
    DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return errno = errnoOf(error);
    if (waited >= static_cast<DWORD>(waitMs)) return errno = EBUSY;
    Sleep(kLockPollMs);
    waited += kLockPollMs;
  }
}

int unlockUpdate(int handle) {
  HANDLE h = osHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return errno = EBADF;
  OVERLAPPED at{};
  at.OffsetHigh = kUpdateLockHigh;
  if (!UnlockFileEx(h, 0, 1, 0, &at)) return errno = errnoOf(GetLastError());
  return 0;
}

int updateLockHeld(int handle) {
  HANDLE h = osHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return errno = EBADF;
  // A lock taken and let go at once: a handle open for reading may take it.
  OVERLAPPED at{};
  at.OffsetHigh = kUpdateLockHigh;
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    UnlockFileEx(h, 0, 1, 0, &at);
    return 0;
  }
  DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return 1;
  return errno = errnoOf(error);
}

int findJournal(const char* name, char* journal, size_t size) {
  size_t n = strlen(name);
  if (n + sizeof kJournalSuffix > size) return errno = ENAMETOOLONG;
  memcpy(journal, name, n);
  memcpy(journal + n, kJournalSuffix, sizeof kJournalSuffix);
  if (GetFileAttributesA(journal) == INVALID_FILE_ATTRIBUTES)
    return errno = errnoOf(GetLastError());
  return 0;
}

int createJournal(const char* name, int, char* journal, size_t size, int* handle) {
  *handle = -1;
  int e = findJournal(name, journal, size);
  if (e == 0) return errno = EEXIST;
  if (e != ENOENT) return e;
  int h = -1;
  if (_sopen_s(&h, journal, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYRW,
               _S_IREAD | _S_IWRITE) != 0)
    return errno;
  *handle = h;
  return 0;
}

int folderCommitsRemoval() {
  return 0;
}

int commitFolder(const char*) {
  return 0;
}

}  // namespace q4dos
