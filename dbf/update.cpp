// The whole-file update: the update lock that makes editors take turns, the
// check that the file is still what it was when the lock was taken, and the
// replacement that puts a changed record into the file as a new copy
// written beside it, committed and renamed into its place.
//
// A record written in place is torn by a kill in the middle of the write or
// by a power cut before the page cache reaches the disk, and a reader has
// no way to tell. A rename is one step: every reader sees the old file or
// the new one, whole.
#include <errno.h>
#include <string.h>

#include "dbf/context.h"
#include "dbf/fault.h"
#include "dbf/names.h"
#include "dbf/pool.h"
#include "dbf/table.h"

namespace {

// Bytes copied from the old file to the new one at a time.
constexpr uint16_t copyChunk = 32768;
// Room for the new file's name: a full path, where the system gives one.
constexpr size_t tempNameSize = 4096;

bool sameFile(const q4dos::FileStamp& a, const q4dos::FileStamp& b) {
  return a.volume == b.volume && a.index == b.index;
}

bool sameContents(const q4dos::FileStamp& a, const q4dos::FileStamp& b) {
  return sameFile(a, b) && a.size == b.size && a.modified == b.modified;
}

// Reports `code` with the file name and the cause in words; returns it.
int16_t raiseCause(Table4* table, int16_t code, const char* name, const char* cause) {
  fault4raiseLines(table->context, code, name, cause, nullptr);
  return code;
}

// The cause of a failed system call, in words.
const char* causeOf(int error) {
  const char* text = strerror(error);
  return text ? text : "unknown cause";
}

// Reads `len` bytes at `pos` of the table's file into a new block: the
// block (for heap4free), or null with the failure reported.
uint8_t* readBlock(Table4* table, int32_t pos, uint16_t len) {
  uint8_t* block = static_cast<uint8_t*>(heap4allocFor(table->context, len));
  if (!block) {
    fault4raise(table->context, fault4outOfMemory, nullptr);
    return nullptr;
  }
  if (disk4readAll(&table->file, pos, block, len) != 0) {
    heap4free(block);
    return nullptr;
  }
  return block;
}

// True when the name still names the locked file and nobody has written,
// cut or replaced it since the lock was taken: the same file, size and
// last change, the same header bytes and the same bytes in the current
// record as were read. Reports only a failed read.
bool unchanged(Table4* table) {
  q4dos::FileStamp now;
  q4dos::FileStamp named;
  if (q4dos::stampHandle(table->file.handle, &now) != 0) return false;
  if (!sameContents(now, table->lockedStamp)) return false;
  if (q4dos::stampName(table->path, &named) != 0 || !sameFile(named, now)) return false;
  uint16_t headerLen = table->header.headerLen;
  uint8_t* head = readBlock(table, 0, headerLen);
  if (!head) return false;
  bool same = memcmp(head, table->lockedHeader, headerLen) == 0;
  heap4free(head);
  if (!same || table->oldRecno != table->recno) return same;
  uint8_t* record = readBlock(table, table4recordPosition(table, table->recno), table->recordWidth);
  if (!record) return false;
  same = memcmp(record, table->oldRecord, table->recordWidth) == 0;
  heap4free(record);
  return same;
}

// Copies the table's file, `size` bytes, into `temp`, with today's date
// `today` in header bytes 1-3 and the record buffer at `recordPos`: 0, or
// the code reported.
int16_t copyInto(Table4* table, Disk4* temp, int32_t size, int32_t recordPos,
                 const uint8_t* today) {
  Context4* ctx = table->context;
  uint8_t* buf = static_cast<uint8_t*>(heap4allocFor(ctx, copyChunk));
  if (!buf) return fault4raise(ctx, fault4outOfMemory, nullptr);
  int64_t recordEnd = static_cast<int64_t>(recordPos) + table->recordWidth;
  int16_t r = 0;
  for (int32_t off = 0; off < size && r == 0;) {
    uint16_t n = size - off < copyChunk ? static_cast<uint16_t>(size - off) : copyChunk;
    r = disk4readAll(&table->file, off, buf, n);
    if (r != 0) break;
    for (int i = 0; i < 3; ++i) {
      int32_t at = table4offDate + i;
      if (at >= off && at < off + n) buf[at - off] = today[i];
    }
    int64_t lo = recordPos > off ? recordPos : off;
    int64_t hi =
        recordEnd < static_cast<int64_t>(off) + n ? recordEnd : static_cast<int64_t>(off) + n;
    if (lo < hi) memcpy(buf + (lo - off), table->record + (lo - recordPos), size_t(hi - lo));
    r = disk4write(temp, off, buf, n);
    off += n;
  }
  heap4free(buf);
  return r == 0 ? 0 : (context4pending(ctx) ? ctx->errorCode : r);
}

}  // namespace

int16_t table4lockUpdate(Table4* table, int32_t waitMs) {
  if (!table || context4pending(table->context)) return -1;
  Disk4* disk = &table->file;
  if (!disk4isOpen(disk) || disk->isReadOnly) {
    return raiseCause(table, fault4fileLock, disk->name, "The file is open for reading only.");
  }
  int e = q4dos::lockForUpdate(disk->handle, waitMs);
  if (e == EBUSY) return table4lockBusyCode;
  if (e != 0) return raiseCause(table, fault4fileLock, disk->name, causeOf(e));

  // The header as it is now that nobody else may update the file; a
  // layout other than the one the open read means a file put in its place.
  uint8_t* head = readBlock(table, 0, table->header.headerLen);
  if (!head) return -1;
  if (table4readU16(head + table4offHeaderLen) != table->header.headerLen ||
      table4readU16(head + table4offRecordWidth) != table->recordWidth) {
    heap4free(head);
    return table4reopenCode;
  }
  q4dos::FileStamp opened;
  q4dos::FileStamp named;
  e = q4dos::stampHandle(disk->handle, &opened);
  if (e != 0) {
    heap4free(head);
    return raiseCause(table, fault4fileLock, disk->name, causeOf(e));
  }
  // Another editor may have renamed its new copy over the name between
  // the open and the lock: the lock then guards a file nobody reads.
  if (q4dos::stampName(table->path, &named) != 0 || !sameFile(opened, named)) {
    heap4free(head);
    return table4reopenCode;
  }
  heap4free(table->lockedHeader);
  table->lockedHeader = head;
  table->lockedStamp = opened;
  return 0;
}

int16_t table4commitUpdate(Table4* table) {
  if (!table) return -1;
  bool changed = table->recordChanged && table->recno >= 1 && !table->atEof;
  // Whatever happens below, the change is never written in place.
  table->recordChanged = 0;
  if (context4pending(table->context)) return -1;
  if (!changed) return 0;
  Context4* ctx = table->context;
  Disk4* disk = &table->file;
  if (!table->lockedHeader || !disk4isOpen(disk)) {
    return raiseCause(table, fault4fileLock, disk->name, "The update lock is not held.");
  }
  if (table->lockedStamp.links > 1) return table4linkedCode;
  if (table->lockedStamp.size > INT32_MAX) {
    return raiseCause(table, fault4fileLength, disk->name,
                      "The file is longer than 2 GB, where the format's 32-bit positions end.");
  }
  int32_t size = static_cast<int32_t>(table->lockedStamp.size);
  int32_t recordPos = table4recordPosition(table, table->recno);
  uint8_t today[3];
  disk4dateBytes(today);
  // The name outlives the old file's Disk4, which may be closed below.
  char name[table4nameMax + 1];
  text4copy(name, disk->name, sizeof name);
  char path[table4nameMax + 1];
  text4copy(path, table->path, sizeof path);

  char tempName[tempNameSize];
  int handle = -1;
  int e = q4dos::createBeside(path, tempName, sizeof tempName, &handle);
  if (e != 0) {
    return raiseCause(table, fault4fileCreate, name,
                      e == EACCES || e == EPERM
                          ? "No new copy can be made beside it: its folder is not writable, or "
                            "its owner and group cannot be kept."
                          : causeOf(e));
  }
  // The new copy's reports name the data file, which is what failed to be
  // stored; the copy itself is deleted by its own name on any failure.
  Disk4 temp;
  memset(&temp, 0, sizeof temp);
  temp.name = name;
  temp.context = ctx;
  temp.handle = static_cast<int16_t>(handle);
  temp.commitAllowed = 1;

  // First look: the file as it was when its lock was taken, or nothing is
  // written.
  if (!unchanged(table)) {
    disk4close(&temp);  // first: Windows deletes no file that is open
    disk4remove(tempName);
    return context4pending(ctx) ? ctx->errorCode : table4staleCode;
  }

  int16_t r = copyInto(table, &temp, size, recordPos, today);
  if (r == 0) r = disk4flush(&temp);
  if (disk4close(&temp) != 0 && r == 0) r = ctx->errorCode;
  if (r != 0) {
    disk4remove(tempName);
    return r;
  }
  // A last look just before the rename narrows the time in which a
  // program that takes no lock could still write to the old file.
  if (!unchanged(table)) {
    disk4remove(tempName);
    return context4pending(ctx) ? ctx->errorCode : table4staleCode;
  }
  if (q4dos::replaceNeedsClosedFile()) disk4close(disk);
  e = q4dos::replaceWith(tempName, path);
  if (e != 0) {
    disk4remove(tempName);
    return raiseCause(table, fault4fileRename, name, causeOf(e));
  }
  TableHeader4& h = table->header;
  h.year = today[0];
  h.month = today[1];
  h.day = today[2];
  table->headerChanged = 0;
  e = q4dos::commitFolder(path);
  if (e != 0) {
    raiseCause(table, fault4optimizeFlush, name,
               "The folder holding the new copy could not be committed.");
    return table4uncommittedCode;
  }
  return 0;
}
