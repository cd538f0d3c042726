// Records of an open data file: positions, reading into the record buffer,
// moving to the first, the last and a given record or past the end, the
// record count, the deletion mark, writing a changed record and the header
// update that stamps the date of the last change.
#include <string.h>

#include <q4/littleendian.h>

#include "dbf/context.h"
#include "dbf/disk.h"
#include "dbf/fault.h"
#include "dbf/table.h"

namespace {

void blankRecord(Table4* table) {
  memset(table->record, ' ', table->recordWidth);
}

}  // namespace

// Gives -1 when the offset does not fit a 32-bit file position. With a 97-byte header and 20-byte
// records, record 3 starts at 97 + 2 * 20 = 137. Record 0 is not refused here: it would give 77,
// inside the header, so the callers check n >= 1 first.
int32_t table4recordPosition(Table4* table, int32_t n) {
  // Computed in 64 bits: a record number far past the file cannot wrap
  // around to a position inside it.
  int64_t pos = static_cast<int64_t>(table->header.headerLen) +
                (static_cast<int64_t>(n) - 1) * table->recordWidth;
  if (pos < 0 || pos > INT32_MAX) return -1;
  return static_cast<int32_t>(pos);
}

int16_t table4readRecord(Table4* table, int32_t n) {
  if (!table || errorPending(table->context)) return -1;
  uint16_t got = 0;
  if (n >= 1) {
    int32_t pos = table4recordPosition(table, n);
    if (pos >= 0) got = disk4read(&table->file, pos, table->record, table->recordWidth);
    if (errorPending(table->context)) return -1;
    if (pos >= 0 && got == table->recordWidth) {
      table->recno = n;
      return 0;
    }
  }
  blankRecord(table);
  table->recno = -1;
  if (table->context->errMissingRecord) {
    // A record past 2 GB is not missing: the format cannot reach it.
    bool unreachable = n >= 1 && table4recordPosition(table, n) < 0;
    return fault4raiseLines(table->context, fault4fileRead, table->file.name,
                            unreachable ? table4past2GB : nullptr, nullptr);
  }
  return table4missingCode;
}

// The pending change must be written first, because the read overwrites the only buffer that holds
// it. If that write fails, the table stays on its record.
int16_t table4go(Table4* table, int32_t n) {
  if (!table) return -1;
  int16_t r = table4update(table);
  if (r != 0) return r;
  r = table4readRecord(table, n);
  if (r != 0) return r;
  table->atBof = 0;
  table->atEof = 0;
  // Keeps the record as read, so that table4loadOld for the same number is answered without
  // another read until table4update sets the number back to -1.
  memcpy(table->oldRecord, table->record, table->recordWidth);
  table->oldRecno = table->recno;
  return 0;
}

int16_t table4top(Table4* table) {
  if (!table || errorPending(table->context)) return -1;
  Context4* ctx = table->context;
  int16_t setting = ctx->errMissingRecord;
  ctx->errMissingRecord = 0;
  int16_t r = table4go(table, 1);
  ctx->errMissingRecord = setting;
  if (r <= 0) return r;
  int32_t count = table4recordCount(table);
  if (count > 0) return table4go(table, 1);
  table->atBof = 1;
  return table4goEof(table);
}

int16_t table4bottom(Table4* table) {
  if (!table) return -1;
  int32_t count = table4recordCount(table);
  // The count is the header's, not derived from the file's size. In a file cut short, this read
  // finds the record missing.
  if (count > 0) return table4go(table, count);
  table->atBof = 1;
  return table4goEof(table);
}

int16_t table4goEof(Table4* table) {
  if (!table) return -1;
  int16_t r = table4update(table);
  if (r != 0) return r;
  int32_t count = table4recordCount(table);
  if (count < 0) return -1;
  // One past the last record: 5 records give 6, and an empty file gives 1, which also sets
  // at-beginning below. The largest count stays as it is, since adding 1 would overflow.
  table->recno = count == INT32_MAX ? INT32_MAX : count + 1;
  table->atEof = 1;
  if (table->recno == 1) table->atBof = 1;
  blankRecord(table);
  return table4eofCode;
}

int16_t table4bof(Table4* table) {
  if (!table || errorPending(table->context)) return -1;
  return table->atBof;
}

int16_t table4eof(Table4* table) {
  if (!table || errorPending(table->context)) return -1;
  return table->atEof;
}

int32_t table4recordCount(Table4* table) {
  if (!table || errorPending(table->context)) return -1;
  if (table->header.recordCount >= 0) return table->header.recordCount;
  uint8_t bytes[4];
  if (disk4read(&table->file, table4offRecordCount, bytes, sizeof bytes) != sizeof bytes) {
    return -1;
  }
  int32_t count = static_cast<int32_t>(q4le::get32(bytes));
  if (count < 0) return -1;
  table->header.recordCount = count;
  return count;
}

int32_t table4recno(Table4* table) {
  return table ? table->recno : -1;
}

char* table4record(Table4* table) {
  return table ? table->record : nullptr;
}

int32_t table4recordWidth(Table4* table) {
  return table ? table->recordWidth : 0;
}

void table4blank(Table4* table) {
  if (!table) return;
  // The deletion mark is the buffer's first byte, so blanking also makes the record live.
  blankRecord(table);
  table->recordChanged = 1;
}

void table4delete(Table4* table) {
  // A record already marked is left alone, so that it does not cause a needless write.
  if (!table || table->record[0] == '*') return;
  table->record[0] = '*';
  table->recordChanged = 1;
}

void table4recall(Table4* table) {
  if (!table || table->record[0] == ' ') return;
  table->record[0] = ' ';
  table->recordChanged = 1;
}

int16_t table4deleted(Table4* table) {
  return (table && table->record[0] != ' ') ? 1 : 0;
}

int16_t table4changed(Table4* table, int16_t flag) {
  if (!table) return -1;
  int16_t before = table->recordChanged;
  if (flag > 0) table->recordChanged = 1;
  if (flag == 0) table->recordChanged = 0;
  return before;
}

int16_t table4update(Table4* table) {
  if (!table || errorPending(table->context)) return -1;
  if (table->recno <= 0 || table->atEof) {
    table->recordChanged = 0;
    return 0;
  }
  if (table->recordChanged) {
    int16_t r = table4write(table, table->recno);
    if (r != 0) return r;
  }
  table->oldRecno = -1;
  return 0;
}

int16_t table4write(Table4* table, int32_t n) {
  if (!table || n < 1) return -1;
  if (errorPending(table->context)) return -1;
  return table4writeData(table, n) != 0 ? -1 : 0;
}

int16_t table4writeData(Table4* table, int32_t n) {
  if (!table || n < 1) return 0;
  if (errorPending(table->context)) return -1;
  table->recordChanged = 0;
  int32_t pos = table4recordPosition(table, n);
  // Only a record that reached the file earns the header a new date stamp: a
  // refused write, or a short one whose bytes were put back, left the file as
  // it was, and the close must not change it after all.
  int16_t r = disk4write(&table->file, pos, table->record, table->recordWidth);
  if (r == 0) table->headerChanged = 1;
  return r;
}

int16_t table4writeHeader(Table4* table, int16_t date, int16_t count) {
  if (!table) return -1;
  TableHeader4& h = table->header;
  uint8_t image[10];
  int offset = 0;
  int len = 10;
  if (date) {
    uint8_t today[3];
    disk4dateBytes(today);
    h.year = today[0];
    h.month = today[1];
    h.day = today[2];
  } else {
    offset = 4;
    len = 6;
  }
  if (!count) len -= 6;

  uint32_t n = static_cast<uint32_t>(h.recordCount);
  image[0] = h.version;
  image[1] = h.year;
  image[2] = h.month;
  image[3] = h.day;
  q4le::put32(image + 4, n);
  q4le::put16(image + 8, h.headerLen);

  if (len > 0 &&
      disk4write(&table->file, offset, image + offset, static_cast<uint16_t>(len)) != 0) {
    return -1;
  }
  if (len == 0 && errorPending(table->context)) return -1;
  table->headerChanged = 0;
  return 0;
}

int16_t table4readInto(Table4* table, int32_t n, char* buffer) {
  if (!table || errorPending(table->context)) return -1;
  int32_t pos = n >= 1 ? table4recordPosition(table, n) : -1;
  uint16_t got = pos >= 0 ? disk4read(&table->file, pos, buffer, table->recordWidth) : 0;
  if (errorPending(table->context)) return -1;
  return got == table->recordWidth ? 0 : table4missingCode;
}

int16_t table4loadOld(Table4* table, int32_t n) {
  if (!table || errorPending(table->context)) return -1;
  if (n <= 0) {
    table->oldRecno = n;
    memset(table->oldRecord, ' ', table->recordWidth);
  }
  if (table->oldRecno == n) return 0;
  table->oldRecno = -1;
  int16_t r = table4readInto(table, n, table->oldRecord);
  if (r < 0) return -1;
  if (r == table4missingCode) memset(table->oldRecord, ' ', table->recordWidth);
  table->oldRecno = n;
  return 0;
}

int16_t table4flush(Table4* table) {
  if (!table) return -1;
  int16_t r = table4update(table);
  // The commit runs even when the update failed, for what was written earlier.
  disk4flushKeep(&table->file);
  return r;
}

int16_t table4flushAll(Context4* ctx) {
  if (!ctx) return -1;
  int16_t last = 0;
  for (void* link = chain4next(&ctx->dataFiles, nullptr); link;
       link = chain4next(&ctx->dataFiles, link)) {
    int16_t r = table4flush(static_cast<Table4*>(link));
    // One table's failure does not stop the others: results 0, -1, 0 give -1.
    if (r != 0) last = r;
  }
  return last;
}
