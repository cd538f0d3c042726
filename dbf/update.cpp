// The journaled update: the update lock that makes editors take turns, the
// check that the file is still what the open parsed and read, and the write
// of the changed record into the file that was opened, kept undoable by a
// journal beside it until it is committed.
//
// The data file is never replaced, so another program's handle on it, its
// links, its owner, permissions, ACLs and other attributes, and a mount
// that binds it somewhere else all stay as they are. One update, in order:
//
//   1. under the lock: the name still names the open file, and its header
//      and record as the open parsed and read them;
//   2. the journal NAME-journal is made beside the file with the bytes the
//      update overwrites (header byte 1 to the end of the record), written
//      and committed, and the folder committed, so that its name is on the
//      disk too;
//   3. the file is checked again and written once, from the date bytes to
//      the end of the record, and committed;
//   4. the journal is removed and the folder committed (where a folder's
//      commit does not make a removal last, its magic is first overwritten
//      and committed, which leaves it incomplete);
//   5. only then is the update done.
//
// A run stopped anywhere leaves the old bytes in the file or in a whole
// journal beside it, or the new bytes with no whole journal: the next run
// undoes a whole journal that no editor holds (recoverUpdate).
//
// The journal: 24 bytes, then the old bytes.
//   0-7    "Q4JOURN1"
//   8-11   offset of the old bytes in the data file (32-bit, little-endian)
//   12-15  their count
//   16-19  the data file's length when the journal was made
//   20-23  FNV-1a checksum of bytes 0-19 and the old bytes
// A journal of any other length, or whose magic or checksum does not match,
// is incomplete: the update that made it never wrote the data file.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <q4/littleendian.h>

#include "dbf/context.h"
#include "dbf/fault.h"
#include "dbf/table.h"

namespace {

constexpr char kJournalMagic[8] = {'Q', '4', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr uint32_t kJournalHeadSize = 24;
constexpr int kJournalOffAt = 8;
constexpr int kJournalOffCount = 12;
constexpr int kJournalOffLength = 16;
constexpr int kJournalOffSum = 20;
// The most old bytes a journal holds: a header and a record of the widest.
constexpr uint32_t kJournalCountMax = 65535u + 65535u;
// Room for a journal's name: a full path, where the system gives one.
constexpr size_t kJournalNameSize = 4096;
// A read that came short of what was asked.
constexpr int kShortRead = -1;

uint32_t fnv1a(uint32_t hash, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 16777619u;
  return hash;
}

// The checksum of a journal: its first 20 bytes and the old bytes.
uint32_t journalSum(const uint8_t* head, const uint8_t* bytes, uint32_t count) {
  return fnv1a(fnv1a(2166136261u, head, kJournalOffSum), bytes, count);
}

// The cause of a failed call, in words.
const char* causeOf(int error) {
  if (error == kShortRead) return "The file ended before the bytes asked for.";
  const char* text = strerror(error);
  return text ? text : "unknown cause";
}

int lastError() {
  return errno != 0 ? errno : EIO;
}

// Moves exactly `n` bytes at `pos` of the run-time handle with `transfer`
// (_read or _write), which returns 0 only at the end of what it can move:
// 0, `atEnd`, or an errno value.
template <typename Buffer, typename Transfer>
int transferExact(int handle, long pos, Buffer* buf, uint32_t n, Transfer transfer, int atEnd) {
  errno = 0;
  if (_lseek(handle, pos, SEEK_SET) != pos) return lastError();
  for (uint32_t done = 0; done < n;) {
    int r = transfer(handle, buf + done, n - done);
    if (r < 0) return lastError();
    if (r == 0) return atEnd;
    done += static_cast<uint32_t>(r);
  }
  return 0;
}

// Reads exactly `n` bytes at `pos`: 0, kShortRead, or an errno value.
int readExact(int handle, long pos, uint8_t* buf, uint32_t n) {
  return transferExact(handle, pos, buf, n, _read, kShortRead);
}

// Writes exactly `n` bytes at `pos`: 0, or an errno value.
int writeExact(int handle, long pos, const uint8_t* buf, uint32_t n) {
  return transferExact(handle, pos, buf, n, _write, ENOSPC);
}

int commitHandle(int handle) {
  errno = 0;
  return _commit(handle) == 0 ? 0 : lastError();
}

bool sameFile(const q4dos::FileStamp& a, const q4dos::FileStamp& b) {
  return a.volume == b.volume && a.index == b.index;
}

// Reports `code` with the file's name and the cause; returns the code.
int16_t raiseCause(Context4* ctx, int16_t code, const char* name, const char* cause,
                   const char* more = nullptr) {
  fault4raiseLines(ctx, code, name, cause, more);
  return code;
}

void releaseLock(Table4* table) {
  if (!table->updateLocked) return;
  q4dos::unlockUpdate(table->file.handle);
  table->updateLocked = 0;
}

// A block of `n` bytes from the run-time heap (the update's may pass the
// library's 64 KiB); null after -920 is reported.
uint8_t* bytesFor(Context4* ctx, uint32_t n) {
  uint8_t* p = static_cast<uint8_t*>(q4dos::heapAlloc(n));
  if (!p) fault4raise(ctx, fault4outOfMemory, nullptr);
  return p;
}

// Everything one update holds, freed and let go in one place.
struct Update {
  Table4* table;
  Context4* ctx;
  int handle;                  // the data file
  uint32_t end;                // the end of the record: bytes [0, end) are read
  uint32_t count;              // bytes written, from header byte 1 to `end`
  uint8_t* now = nullptr;      // the file's bytes [0, end) as found
  uint8_t* again = nullptr;    // the same, read again; then the new bytes
  uint8_t* journal = nullptr;  // the journal: its head and the old bytes
  char journalName[kJournalNameSize] = {};
  int journalHandle = -1;

  ~Update() {
    if (journalHandle >= 0) _close(journalHandle);
    q4dos::heapFree(now);
    q4dos::heapFree(again);
    q4dos::heapFree(journal);
  }
};

// Whether the file is still what the open parsed and the record as read:
// the name names the open file, and its bytes [0, end), read into `into`,
// hold the parsed header and the record as it was read. 0; table4staleCode;
// or an errno value (kShortRead: the file was cut, also stale).
int checkCurrent(Update& u, uint8_t* into) {
  Table4* t = u.table;
  q4dos::FileStamp named;
  if (q4dos::stampName(t->path, &named) != 0 || !sameFile(named, t->lockedStamp))
    return table4staleCode;
  int e = readExact(u.handle, 0, into, u.end);
  if (e == kShortRead) return table4staleCode;
  if (e != 0) return e;
  if (memcmp(into, t->parsedHeader, t->header.headerLen) != 0) return table4staleCode;
  if (t->oldRecno == t->recno &&
      memcmp(into + table4recordPosition(t, t->recno), t->oldRecord, t->recordWidth) != 0)
    return table4staleCode;
  return 0;
}

// Puts the old bytes back into the file and commits them, after a failed
// write or commit of the new ones: true when that worked.
bool undo(Update& u) {
  return writeExact(u.handle, table4offDate, u.now + table4offDate, u.count) == 0 &&
         commitHandle(u.handle) == 0;
}

// Removes the journal and commits its removal: 0, or an errno value, with
// `*removed` telling whether the journal is gone (only the folder's commit
// failed: a power cut may bring it back) or still there.
int retireJournal(Update& u, bool* removed) {
  *removed = false;
  if (!q4dos::folderCommitsRemoval()) {
    // The removal may not last: make the journal incomplete first.
    uint8_t blank[sizeof kJournalMagic] = {};
    int e = writeExact(u.journalHandle, 0, blank, sizeof blank);
    if (e == 0) e = commitHandle(u.journalHandle);
    if (e != 0) return e;
  }
  _close(u.journalHandle);
  u.journalHandle = -1;
  errno = 0;
  if (_unlink(u.journalName) != 0 && q4dos::folderCommitsRemoval()) return lastError();
  *removed = true;
  return q4dos::commitFolder(u.journalName);
}

// Removes a journal that the update will not need: nothing was written.
void dropJournal(Update& u) {
  bool removed = false;
  retireJournal(u, &removed);
}

}  // namespace

int16_t beginUpdate(Table4* table, int32_t waitMs) {
  if (!table || errorPending(table->context)) return -1;
  Context4* ctx = table->context;
  Disk4* disk = &table->file;
  if (!disk4isOpen(disk) || disk->isReadOnly) {
    return raiseCause(ctx, fault4fileLock, disk->name, "The file is open for reading only.");
  }
  int e = q4dos::lockForUpdate(disk->handle, waitMs);
  if (e == EBUSY) return table4lockBusyCode;
  if (e != 0) return raiseCause(ctx, fault4fileLock, disk->name, causeOf(e));

  // Now that nobody else may update the file: it must be the file the open
  // parsed, byte for byte in its header, under the name that found it.
  uint16_t headerLen = table->header.headerLen;
  uint8_t* head = bytesFor(ctx, headerLen);
  if (!head) {
    q4dos::unlockUpdate(disk->handle);
    return -1;
  }
  q4dos::FileStamp opened;
  q4dos::FileStamp named;
  // A failure is reported once the lock is let go: a report may wait for a key.
  int16_t r = 0;
  const char* cause = nullptr;
  const char* more = nullptr;
  e = readExact(disk->handle, 0, head, headerLen);
  if (e != 0 && e != kShortRead) {
    r = fault4fileRead;
    cause = causeOf(e);
    // Each test runs only after those above it passed; two of them
    // ask for the same reopen, as meant. NOLINTNEXTLINE(bugprone-branch-clone)
  } else if (e == kShortRead || memcmp(head, table->parsedHeader, headerLen) != 0) {
    r = table4reopenCode;
  } else if ((e = q4dos::stampHandle(disk->handle, &opened)) != 0) {
    r = fault4fileLock;
    cause = causeOf(e);
  } else if (q4dos::stampName(table->path, &named) != 0 || !sameFile(opened, named)) {
    r = table4reopenCode;
  } else {
    char journal[kJournalNameSize];
    e = q4dos::findJournal(table->path, journal, sizeof journal);
    if (e == 0) {
      r = table4journalCode;
    } else if (e != ENOENT) {
      r = fault4fileLock;
      cause = "Whether an update of it was stopped half way cannot be told:";
      more = causeOf(e);
    }
  }
  q4dos::heapFree(head);
  if (r != 0) {
    q4dos::unlockUpdate(disk->handle);
    return r < 0 ? raiseCause(ctx, r, disk->name, cause, more) : r;
  }
  table->lockedStamp = opened;
  table->updateLocked = 1;
  return 0;
}

int16_t commitUpdate(Table4* table) {
  if (!table) return -1;
  bool changed = table->recordChanged && table->recno >= 1 && !table->atEof;
  // Whatever happens below, the close never writes the change again.
  table->recordChanged = 0;
  Context4* ctx = table->context;
  Disk4* disk = &table->file;
  if (errorPending(ctx) || !changed) {
    releaseLock(table);
    return errorPending(ctx) ? -1 : 0;
  }
  const char* name = disk->name;
  if (!table->updateLocked || !disk4isOpen(disk)) {
    releaseLock(table);
    return raiseCause(ctx, fault4fileLock, name, "The update lock is not held.");
  }
  long long end =
      static_cast<long long>(table4recordPosition(table, table->recno)) + table->recordWidth;
  if (table4recordPosition(table, table->recno) < 0 || end > INT32_MAX) {
    releaseLock(table);
    return raiseCause(ctx, fault4fileLength, name, table4past2GB);
  }
  Update u{table, ctx, disk->handle, static_cast<uint32_t>(end),
           static_cast<uint32_t>(end - table4offDate)};
  u.now = bytesFor(ctx, u.end);
  u.again = u.now ? bytesFor(ctx, u.end) : nullptr;
  u.journal = u.again ? bytesFor(ctx, kJournalHeadSize + u.count) : nullptr;
  if (!u.journal) {
    releaseLock(table);
    return -1;
  }

  // 1. The file as the open parsed it and the record as it was read.
  int e = checkCurrent(u, u.now);
  if (e != 0) {
    releaseLock(table);
    if (e == table4staleCode) return table4staleCode;
    return raiseCause(ctx, fault4fileRead, name, causeOf(e));
  }

  // 2. The journal, committed with its name, before the file is touched.
  q4dos::FileStamp stamp;
  uint32_t length = q4dos::stampHandle(u.handle, &stamp) == 0 && stamp.size <= INT32_MAX
                        ? static_cast<uint32_t>(stamp.size)
                        : u.end;
  memcpy(u.journal, kJournalMagic, sizeof kJournalMagic);
  q4le::put32(u.journal + kJournalOffAt, table4offDate);
  q4le::put32(u.journal + kJournalOffCount, u.count);
  q4le::put32(u.journal + kJournalOffLength, length);
  memcpy(u.journal + kJournalHeadSize, u.now + table4offDate, u.count);
  q4le::put32(u.journal + kJournalOffSum,
              journalSum(u.journal, u.journal + kJournalHeadSize, u.count));
  e = q4dos::createJournal(table->path, u.handle, u.journalName, sizeof u.journalName,
                           &u.journalHandle);
  bool journaled = e == 0;
  if (!journaled && e != EACCES && e != EPERM) {
    releaseLock(table);
    return raiseCause(ctx, fault4fileCreate, name,
                      "No journal of the update could be made beside it:", causeOf(e));
  }
  if (journaled) {
    const char* failed = nullptr;
    int16_t code = fault4commit;
    if ((e = writeExact(u.journalHandle, 0, u.journal, kJournalHeadSize + u.count)) != 0) {
      failed = "The journal of the update could not be written:";
      code = fault4fileWrite;
    } else if ((e = commitHandle(u.journalHandle)) != 0) {
      failed = "The journal of the update could not be committed:";
    } else if ((e = q4dos::commitFolder(u.journalName)) != 0) {
      failed = "The folder holding the journal of the update could not be committed:";
    }
    if (failed) {
      dropJournal(u);
      releaseLock(table);
      return raiseCause(ctx, code, name, failed, causeOf(e));
    }
    // A program that takes no lock may have written meanwhile.
    e = checkCurrent(u, u.again);
    if (e == 0 && memcmp(u.again, u.now, u.end) != 0) e = table4staleCode;
    if (e != 0) {
      dropJournal(u);
      releaseLock(table);
      if (e == table4staleCode) return table4staleCode;
      return raiseCause(ctx, fault4fileRead, name, causeOf(e));
    }
  }

  // 3. The new bytes, one write from the date to the end of the record.
  uint8_t today[3];
  disk4dateBytes(today);
  uint8_t* bytes = u.again;
  memcpy(bytes, u.now, u.end);
  memcpy(bytes + table4offDate, today, sizeof today);
  memcpy(bytes + table4recordPosition(table, table->recno), table->record, table->recordWidth);
  int16_t code = fault4fileWrite;
  e = writeExact(u.handle, table4offDate, bytes + table4offDate, u.count);
  if (e == 0) {
    code = fault4commit;
    e = commitHandle(u.handle);
  }
  if (e != 0) {
    bool undone = undo(u);
    if (undone && journaled) dropJournal(u);
    releaseLock(table);
    return raiseCause(ctx, code, name, causeOf(e),
                      undone ? "The old record is back in the file."
                      : journaled
                          ? "The journal beside it keeps the old record; the next run puts it back."
                          : "The record may be half written.");
  }

  TableHeader4& h = table->header;
  h.year = today[0];
  h.month = today[1];
  h.day = today[2];
  table->headerChanged = 0;
  memcpy(table->oldRecord, table->record, table->recordWidth);
  memcpy(table->parsedHeader + table4offDate, today, sizeof today);
  if (!journaled) {
    releaseLock(table);
    return table4unjournaledCode;
  }

  // 4. The journal's removal, committed.
  bool removed = false;
  e = retireJournal(u, &removed);
  if (e != 0 && !removed) {
    // A journal that stays would undo the update at the next run: undo it
    // now instead, so that what the file holds is what is said.
    bool undone = undo(u);
    releaseLock(table);
    char why[256];
    snprintf(why, sizeof why, "The journal of the update could not be removed: %s", causeOf(e));
    return raiseCause(ctx, fault4fileRemove, name, why,
                      undone ? "The old record is back in the file."
                             : "The journal keeps the old record; the next run puts it back.");
  }
  releaseLock(table);
  if (e != 0) {
    raiseCause(ctx, fault4commit, name,
               "The folder holding the journal of the update could not be committed:", causeOf(e));
    return table4uncommittedCode;
  }
  return 0;
}

int16_t recoverUpdate(Context4* ctx, const char* path, const char* name, int32_t waitMs) {
  if (!ctx || !path || errorPending(ctx)) return -1;
  if (!name) name = path;
  char journal[kJournalNameSize];
  int e = q4dos::findJournal(path, journal, sizeof journal);
  if (e == ENOENT) return 0;
  if (e != 0) {
    return raiseCause(ctx, fault4fileOpen, name,
                      "Whether an update of it was stopped half way cannot be told:", causeOf(e));
  }
  // Only a handle open for writing can take the lock and undo the update;
  // a file that its user may not write (the read-only attribute) is left
  // as it is.
  int handle = -1;
  bool writable =
      _access(path, 2) == 0 && _sopen_s(&handle, path, _O_RDWR | _O_BINARY, _SH_DENYNO, 0) == 0;
  if (!writable && _sopen_s(&handle, path, _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) != 0)
    return raiseCause(ctx, fault4fileOpen, name, causeOf(lastError()));
  struct Closer {
    int handle;
    ~Closer() { _close(handle); }
  } closer{handle};
  if (writable) {
    e = q4dos::lockForUpdate(handle, waitMs);
    if (e == EBUSY) return 0;  // an editor at work on it holds its journal
    if (e != 0) return raiseCause(ctx, fault4fileLock, name, causeOf(e));
  } else {
    int held = q4dos::updateLockHeld(handle);
    if (held == 1) return 0;
    if (held != 0) return raiseCause(ctx, fault4fileLock, name, causeOf(held));
  }
  // The journal may have gone with the update that held the lock.
  e = q4dos::findJournal(path, journal, sizeof journal);
  if (e == ENOENT) return 0;
  if (e != 0) {
    return raiseCause(ctx, fault4fileOpen, name,
                      "Whether an update of it was stopped half way cannot be told:", causeOf(e));
  }
  if (!writable) return table4hotJournalCode;

  // Read it whole; a journal of any other form never reached the file.
  int jh = -1;
  if (_sopen_s(&jh, journal, _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) != 0)
    return raiseCause(ctx, fault4fileOpen, journal, causeOf(lastError()));
  errno = 0;
  long length = _filelength(jh);
  if (length < 0) {
    // Its length unknown, it cannot be told whole or not: it stays.
    int error = lastError();
    _close(jh);
    return raiseCause(ctx, fault4fileLength, journal, causeOf(error));
  }
  uint8_t* bytes = nullptr;
  bool whole = false;
  if (length >= static_cast<long>(kJournalHeadSize) &&
      length <= static_cast<long>(kJournalHeadSize) + static_cast<long>(kJournalCountMax)) {
    bytes = static_cast<uint8_t*>(q4dos::heapAlloc(static_cast<size_t>(length)));
    if (!bytes) {
      _close(jh);
      fault4raise(ctx, fault4outOfMemory, nullptr);
      return fault4outOfMemory;
    }
    e = readExact(jh, 0, bytes, static_cast<uint32_t>(length));
    if (e != 0 && e != kShortRead) {
      _close(jh);
      q4dos::heapFree(bytes);
      return raiseCause(ctx, fault4fileRead, journal, causeOf(e));
    }
    uint32_t count = q4le::get32(bytes + kJournalOffCount);
    whole =
        e == 0 && memcmp(bytes, kJournalMagic, sizeof kJournalMagic) == 0 &&
        count == static_cast<uint32_t>(length) - kJournalHeadSize &&
        q4le::get32(bytes + kJournalOffSum) == journalSum(bytes, bytes + kJournalHeadSize, count);
  }
  _close(jh);
  int16_t r = whole ? table4rolledBackCode : table4discardedCode;
  if (whole) {
    long at = static_cast<long>(q4le::get32(bytes + kJournalOffAt));
    uint32_t count = static_cast<uint32_t>(length) - kJournalHeadSize;
    int16_t code = fault4fileWrite;
    e = writeExact(handle, at, bytes + kJournalHeadSize, count);
    if (e == 0) {
      code = fault4commit;
      e = commitHandle(handle);
    }
    if (e != 0) {
      q4dos::heapFree(bytes);
      return raiseCause(ctx, code, name,
                        "The old record could not be put back from its journal:", causeOf(e));
    }
  }
  q4dos::heapFree(bytes);
  errno = 0;
  if (_unlink(journal) != 0) {
    return raiseCause(ctx, fault4fileRemove, journal, causeOf(lastError()));
  }
  e = q4dos::commitFolder(journal);
  if (e != 0) {
    return raiseCause(ctx, fault4commit, name,
                      "The folder holding its journal could not be committed:", causeOf(e));
  }
  return r;
}

void releaseUpdateLocks(Context4* ctx) {
  if (!ctx) return;
  for (void* link = chain4next(&ctx->dataFiles, nullptr); link;
       link = chain4next(&ctx->dataFiles, link)) {
    releaseLock(static_cast<Table4*>(link));
  }
}
