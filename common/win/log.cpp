// The log writer's Windows side: local time, and writes to the standard
// error handle as it is at the time of each write (the host may replace it).
#include <stdio.h>
#include <windows.h>

#include "common/log.h"

namespace q4log::platform {

void writerStarts() {}

bool toJournal() {
  return false;
}

void stamp(char* out, size_t size) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  snprintf(out, size, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth, now.wDay,
           now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
}

unsigned long processId() {
  return GetCurrentProcessId();
}

bool writeAll(const char* bytes, size_t length) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return false;
  while (length > 0) {
    DWORD written = 0;
    if (!WriteFile(error, bytes, static_cast<DWORD>(length), &written, nullptr)) return false;
    bytes += written;
    length -= written;
  }
  return true;
}

}  // namespace q4log::platform
