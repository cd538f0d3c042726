// Replacing a data file whole on Windows: the file's identity and last
// change from GetFileInformationByHandle, the update lock as a byte-range
// lock past anything the data file format addresses (so that it never stops
// a reader: Windows byte-range locks are enforced on every read), a new file
// beside the old one, and MoveFileEx with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH, which returns once the move is on the disk.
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
constexpr DWORD updateLockHigh = 1;
constexpr DWORD lockPollMs = 20;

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
    at.OffsetHigh = updateLockHigh;
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 0;
    DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return errno = errnoOf(error);
    if (waited >= static_cast<DWORD>(waitMs)) return errno = EBUSY;
    Sleep(lockPollMs);
    waited += lockPollMs;
  }
}

int createBeside(const char* name, char* temp, size_t size, int* handle) {
  *handle = -1;
  char folder[MAX_PATH];
  const char* slash = strrchr(name, '\\');
  const char* other = strrchr(name, '/');
  if (other && (!slash || other > slash)) slash = other;
  if (!slash && name[0] != '\0' && name[1] == ':') slash = name + 1;
  if (slash) {
    size_t n = static_cast<size_t>(slash - name) + 1;
    if (n >= sizeof folder) return errno = ENAMETOOLONG;
    memcpy(folder, name, n);
    folder[n] = '\0';
  } else {
    strcpy(folder, ".");
  }
  if (size < MAX_PATH) return errno = ENAMETOOLONG;
  // GetTempFileName makes the file, with a name no one else has.
  if (GetTempFileNameA(folder, "q4e", 0, temp) == 0) return errno = errnoOf(GetLastError());
  int h = -1;
  if (_sopen_s(&h, temp, _O_RDWR | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0) {
    int e = errno;
    DeleteFileA(temp);
    return errno = e;
  }
  *handle = h;
  return 0;
}

int replaceNeedsClosedFile() {
  return 1;
}

int replaceWith(const char* temp, const char* name) {
  DWORD attributes = GetFileAttributesA(name);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    SetFileAttributesA(
        temp, attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
  }
  if (!MoveFileExA(temp, name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return errno = errnoOf(GetLastError());
  return 0;
}

int commitFolder(const char*) {
  return 0;
}

}  // namespace q4dos
