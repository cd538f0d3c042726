// Data files: the DBF format, open and close, the library shutdown, lookup
// of tables by alias and of fields by number and name, and the records of
// an open file.
//
// A data file is a 32-byte header, a list of 32-byte field descriptors
// ended by a byte 13 (or by the end of the header), then fixed-width
// records from the header length on. Numbers are little-endian. Each record
// is a deletion mark (a blank when live) followed by every field, exactly
// its width, with no separator and no terminator. The library reads
// existing files and rewrites existing records and the header's date stamp:
// it never creates a file, appends a record or changes the layout.
//
// A Table4 holds one current record. Field operations (dbf/field.h) change
// its buffer and set record changed; the record is written, as one write of
// the record width at its position, when the table leaves it, is updated or
// flushed, and when it is closed. Close stamps header bytes 1-3 with today's
// date when a record was written, and leaves the record count alone.
#pragma once

#include <stdint.h>

#include <q4/dosrt.h>

#include "dbf/chain.h"
#include "dbf/disk.h"

struct Context4;
struct Table4;

// ---- The file format ---------------------------------------------------------

inline constexpr uint16_t table4headerSize = 32;      // fixed header bytes
inline constexpr uint16_t table4descriptorSize = 32;  // bytes of one field descriptor
inline constexpr char table4descriptorEnd = 13;       // first byte of the end slot
inline constexpr int table4fieldNameMax = 10;         // characters of a field name
inline constexpr int table4aliasMax = 10;             // characters of an alias
inline constexpr int table4nameMax = 257;             // characters of a completed file name
inline constexpr uint32_t table4recordWidthMax = 65535;

// Header offsets.
inline constexpr int table4offVersion = 0;
inline constexpr int table4offDate = 1;          // year - 1900, month, day
inline constexpr int table4offRecordCount = 4;   // 32-bit signed
inline constexpr int table4offHeaderLen = 8;     // 16-bit unsigned
inline constexpr int table4offRecordWidth = 10;  // 16-bit unsigned
inline constexpr int table4offFlags = 28;
// Descriptor offsets.
inline constexpr int table4offFieldType = 11;
inline constexpr int table4offFieldWidth = 16;
inline constexpr int table4offFieldDecimals = 17;

// Conditions of the journaled update (beginUpdate, commitUpdate,
// recoverUpdate).
inline constexpr int16_t table4lockBusyCode = 6;  // another program kept the update lock
inline constexpr int16_t table4reopenCode = 7;    // the file is not the one that was parsed
inline constexpr int16_t table4staleCode = 8;     // the file changed after it was parsed
inline constexpr int16_t table4journalCode = 9;   // a journal is left beside the file
inline constexpr int16_t table4uncommittedCode =
    10;  // in the file, the journal's removal not committed
inline constexpr int16_t table4unjournaledCode =
    11;                                              // in the file, committed, with no journal kept
inline constexpr int16_t table4rolledBackCode = 12;  // a stopped update was undone
inline constexpr int16_t table4discardedCode = 13;   // an incomplete journal was removed
inline constexpr int16_t table4hotJournalCode = 14;  // a stopped update that this user cannot undo

// Results of the positioning operations.
inline constexpr int16_t table4eofCode = 3;      // past the last record
inline constexpr int16_t table4missingCode = 5;  // record not (wholly) in the file

// One field, built at open from its descriptor.
struct FieldDesc4 {
  char name[table4fieldNameMax + 1];  // up to 10 characters as in the file, terminated
  uint16_t width;                     // bytes in the record
  int16_t decimals;                   // decimals of N and F fields, else 0
  int16_t type;                       // type letter, upper-cased
  uint16_t offset;                    // byte offset in the record (1 for the first field)
  Table4* table;                      // owning table
  const void* memo;                   // memo marker for M, G and B fields, else null
};

// Header bytes 0-9 as the table keeps them; the header update writes them
// back in this order.
struct TableHeader4 {
  uint8_t version;      // byte 0, kept unchanged
  uint8_t year;         // last update: year - 1900
  uint8_t month;        // 1 to 12
  uint8_t day;          // 1 to 31
  int32_t recordCount;  // -1 until read from the file
  uint16_t headerLen;   // offset of the first record
};

// One open data file, from the context's table pool.
struct Table4 {
  ChainLink4 link;                 // place in the context's open data files
  TableHeader4 header;             // header image
  char* record;                    // current record, record width + 1 bytes
  char* oldRecord;                 // record as last read, record width + 1 bytes
  uint16_t recordWidth;            // 1 + the sum of the field widths
  int16_t recordChanged;           // the buffer holds changes not in the file
  int32_t recno;                   // current record number; -1 for none
  int32_t oldRecno;                // record the old-record buffer holds; -1 for none
  Disk4 file;                      // the open file, with its own copy of the name
  char alias[table4aliasMax + 1];  // alias, up to 10 characters
  Context4* context;               // owning context
  uint8_t flags;                   // header byte 28, not interpreted
  FieldDesc4* fields;              // the fields in record order
  int16_t fieldCount;              // number of fields
  int16_t memoFieldCount;          // fields of type M, G or B
  int16_t headerChanged;           // a record was written since the header was stamped
  int16_t atBof;                   // at-beginning flag
  int16_t atEof;                   // at-end flag
  uint8_t* parsedHeader;           // the header bytes the open parsed (header length bytes)
  char* path;                      // the name as the caller spelled it, which finds the file
  // Set by beginUpdate while the table holds its file's update lock.
  q4dos::FileStamp lockedStamp;  // the file's identity then
  int16_t updateLocked;          // the lock is held
};

// ---- Open, close, lookup -------------------------------------------------------

// Opens the data file `name` (completed with .DBF when it has no extension,
// upper-cased) under `ctx`. Returns the table with no current record, or
// null after a report: -60 (or 70 silently) when the file cannot be opened,
// -70 for a header shorter than 32 bytes, -200 when the file is not a data
// file, -230 when its record width would exceed 65,535, -920 when memory
// runs out. Null at once, without a report, for a null argument or while an
// error is pending.
Table4* table4open(Context4* ctx, const char* name);

// Writes the pending record and, when a record was written, the header's
// date stamp (even while an error is pending), closes the file and gives the
// table back. Returns the context's error code afterwards: 0 when all went
// well, the code of the close's own last failure, else the code that was
// pending before; -1 for null.
int16_t table4close(Table4* table);

// Closes every open data file of `ctx`: 0; -1 when any close failed or the
// error code is negative afterwards, or for null.
int16_t table4closeAll(Context4* ctx);

// Closes every file and releases the table pool and the field text buffer.
// Returns the error code (not cleared); -1 for null.
int16_t context4shutdown(Context4* ctx);

// The earliest opened table whose alias equals `alias` upper-cased, or null.
Table4* table4find(Context4* ctx, const char* alias);

// The table's alias text.
const char* table4alias(Table4* table);

// Upper-cases `alias` in place and makes at most its first 10 characters
// the table's alias.
void table4setAlias(Table4* table, char* alias);

// Number of fields (0 for null).
int16_t table4fieldCount(Table4* table);

// Field `number` (from 1), or null when outside 1 to the field count.
FieldDesc4* table4field(Table4* table, int16_t number);

// Number (from 1) of the field named `name` after its trailing blanks are
// dropped and it is upper-cased; -1 when none has it (-210 reported with
// field name errors on); 0 for a null table.
int16_t table4fieldNumber(Table4* table, const char* name);

// The field named `name`, or null.
FieldDesc4* table4fieldByName(Table4* table, const char* name);

// ---- Records ---------------------------------------------------------------
// Unless stated, each returns -1 at once while an error is pending.

// File offset of record n: header length + (n - 1) x record width. Looks at
// no error code.
int32_t table4recordPosition(Table4* table, int32_t n);

// Reads record n into the buffer: 0; with the record not wholly in the file
// (or n below 1) the buffer is blanked, there is no current record and -70
// is reported, or 5 returned with missing record errors off; -1 when the
// read failed.
int16_t table4readRecord(Table4* table, int32_t n);

// Writes the pending change, then reads record n: 0, 5 or negative.
int16_t table4go(Table4* table, int32_t n);

// First record: 0; 3 for an empty file; negative.
int16_t table4top(Table4* table);

// Last record: 0; 3 for an empty file; negative.
int16_t table4bottom(Table4* table);

// Past the last record (blank buffer, at-end set): 3, or negative.
int16_t table4goEof(Table4* table);

// The at-beginning and at-end flags; -1 while an error is pending.
int16_t table4bof(Table4* table);
int16_t table4eof(Table4* table);

// Record count from header bytes 4-7, read once and kept; -1 on error.
int32_t table4recordCount(Table4* table);

// Current record number; the record buffer; the record width. No error
// code is looked at.
int32_t table4recno(Table4* table);
char* table4record(Table4* table);
int32_t table4recordWidth(Table4* table);

// Blanks the buffer; marks the record deleted; marks it live. Each sets
// record changed when it changes the buffer (table4blank always).
void table4blank(Table4* table);
void table4delete(Table4* table);
void table4recall(Table4* table);

// 1 when the deletion mark is anything but a blank, else 0.
int16_t table4deleted(Table4* table);

// The previous record changed flag; `flag` above 0 sets it, 0 clears it,
// negative leaves it. -1 for null.
int16_t table4changed(Table4* table, int16_t flag);

// Writes the current record when it is changed: 0 or negative. A change
// with no current record, or past the end, is dropped.
int16_t table4update(Table4* table);

// Writes the buffer as record n (n >= 1): 0, or -1 on any failure.
int16_t table4write(Table4* table, int32_t n);

// Clears record changed, sets header changed and writes the buffer at
// record n: the write's result; 0 without writing for n below 1.
int16_t table4writeData(Table4* table, int32_t n);

// Writes header bytes 0-3 (version and today's date, with `date`) and 4-9
// (count and header length, with `count`): 0, or -1 when the write fails.
// Clears header changed on success.
int16_t table4writeHeader(Table4* table, int16_t date, int16_t count);

// Reads record n into `buffer`: 0 when whole, 5 when not, -1 on error.
int16_t table4readInto(Table4* table, int32_t n, char* buffer);

// Makes the old-record buffer hold record n: 0, or -1 on error.
int16_t table4loadOld(Table4* table, int32_t n);

// table4update, then a commit of the file; -1 for null.
int16_t table4flush(Table4* table);

// Flushes every open data file: 0, or the last non-zero result; -1 for null.
int16_t table4flushAll(Context4* ctx);

// ---- Journaled update -----------------------------------------------------------
//
// An update that must leave record 1 old or new, whatever happens to the
// program or the machine, and must not meet another editor's: the table
// takes its file's update lock before it reads the record it changes; the
// bytes the update overwrites go into a journal beside the file
// (NAME-journal), committed, before the file is written in place and
// committed; the journal's removal is committed before the update counts
// as done. A journal found when no editor holds the lock belongs to an
// update that was stopped: recoverUpdate puts the old bytes back from it.
// Readers take no lock.

// Takes the update lock of the table's file (opened for writing), waiting
// up to `waitMs` milliseconds for another holder, and checks that the file
// is still the one the open parsed. 0; table4lockBusyCode when another
// program held the lock for the whole wait; table4reopenCode when the name
// no longer names the open file or any header byte differs from what the
// open parsed; table4journalCode when a journal lies beside the file (undo
// it with recoverUpdate); in these cases close the table (which lets go of
// the lock) and open it again. -50 reported (with the file name and the
// cause) when the lock cannot be taken; -1 while an error is pending.
int16_t beginUpdate(Table4* table, int32_t waitMs);

// Writes the changed current record, with today's date in the header, into
// the file in place, journaled: one write from the header's date bytes to
// the end of the record, between the journal's commit and its removal.
// Requires the update lock, which it lets go of before it returns. The
// change is taken out of the record buffer's care either way, so the close
// never writes it again. 0 when the record is in the file and committed
// (nothing to write: 0 too); table4unjournaledCode when it is, but no
// journal could be made beside the file (its folder does not let one be
// made), so the write went in unprotected; table4staleCode, with nothing
// written, when the name no longer names the file, or the header or the
// record differ from what was parsed and read; table4uncommittedCode, with
// -630 reported and pending, when the record is in the file but the
// journal's removal could not be committed, so that a power cut may undo
// the update; negative after a report, with the old record in the file (or
// a journal left that the next run undoes): -20 (no journal could be
// made), -70, -120, -630 (a commit failed), -1 while an error is pending.
int16_t commitUpdate(Table4* table);

// Looks for a journal beside the data file `path` (`name`, the name the
// reports show) and, when one is there while no editor holds the file's
// update lock (the update that left it was stopped), undoes it: a whole
// journal's old bytes are written back and committed, an incomplete one
// (the update never reached the file) is only removed; either way the
// journal's removal is committed. Waits up to `waitMs` milliseconds for an
// editor that holds the lock. 0 when there is nothing to undo (no journal,
// or one that a live editor holds); table4rolledBackCode; table4discardedCode;
// table4hotJournalCode when the file cannot be opened for writing, so that
// only a user who may write it can undo the update (nothing is changed);
// negative after a report (-60, -70, -80, -120, -630) when undoing failed.
int16_t recoverUpdate(Context4* ctx, const char* path, const char* name, int32_t waitMs);

// Lets go of the update lock of every table of `ctx` that holds one, so that
// another editor is not kept waiting while this one waits for a key. Their
// updates are then refused.
void releaseUpdateLocks(Context4* ctx);
