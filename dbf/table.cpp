// Data files: open with validation of the header and field descriptors,
// close with its final flush, close all, the library shutdown, and lookup
// by alias and by field number and name.
#include "dbf/table.h"

#include <string.h>

#include <q4/littleendian.h>

#include "dbf/context.h"
#include "dbf/convert.h"
#include "dbf/fault.h"
#include "dbf/names.h"
#include "dbf/pool.h"

namespace {

// What a memo-type field's memo link points to: a shared empty value.
const char memoMarker[1] = {0};

// A descriptor's type letter, upper-cased as the field keeps it.
char slotType(const uint8_t* slot) {
  return upperChar(static_cast<char>(slot[table4offFieldType]));
}

// What a descriptor says of its field's size.
struct SlotSize {
  uint16_t width;    // bytes in the record
  int16_t decimals;  // decimals of N and F fields, else 0
};

// The size a descriptor gives its field, by its type: N and F fields keep a
// width byte and a decimals byte, L, D, M, G and B fields a width byte whose
// neighbour is not read, and every other type, character fields above all,
// takes the two bytes as one 16-bit width, so that it may be wider than 255.
// The record width and the fields' offsets are both summed from this.
SlotSize slotSize(const uint8_t* slot) {
  uint8_t low = slot[table4offFieldWidth];
  uint8_t high = slot[table4offFieldDecimals];
  switch (slotType(slot)) {
    case 'N':
    case 'F':
      return {low, high};
    case 'L':
    case 'D':
    case 'M':
    case 'G':
    case 'B':
      return {low, 0};
    default:
      return {static_cast<uint16_t>(low + 256 * high), 0};
  }
}

// Fills one descriptor from its 32-byte slot.
void buildField(FieldDesc4* field, const uint8_t* slot) {
  char name[table4fieldNameMax + 2];
  memcpy(name, slot, table4fieldNameMax + 1);
  name[table4fieldNameMax + 1] = '\0';
  text4copy(field->name, name, table4fieldNameMax + 1);

  char type = slotType(slot);
  field->type = static_cast<int16_t>(static_cast<unsigned char>(type));
  SlotSize size = slotSize(slot);
  field->width = size.width;
  field->decimals = size.decimals;
  field->memo = (type == 'M' || type == 'G' || type == 'B') ? memoMarker : nullptr;
}

// The number of descriptors in an area of `areaLen` bytes: the slots before
// the first that starts with the end byte, or before the area's end. One
// more than fit whole in the area when the last slot runs past its end.
uint32_t descriptorCount(const uint8_t* area, uint16_t areaLen) {
  uint32_t pos = 0;
  while (pos < areaLen && area[pos] != table4descriptorEnd) pos += table4descriptorSize;
  return pos / table4descriptorSize;
}

// The record width that the first `count` descriptors of the area give:
// the deletion mark and every field. Summed in 32 bits: a record wider than
// 65,535 bytes cannot be addressed and is refused rather than wrapped
// around.
uint32_t recordWidthOf(const uint8_t* area, uint32_t count) {
  uint32_t width = 1;
  for (size_t i = 0; i < count; ++i) width += slotSize(area + i * table4descriptorSize).width;
  return width;
}

// Reads the 32-byte header into `head` and the table's header image and flags, and
// gives the record width it states in `*storedWidth`, to be held against
// the fields. 0, or -1 after a report: the read's own, or -200 when the
// header length leaves no room for a descriptor.
int16_t readHeader(Table4* table, uint8_t* head, uint16_t* storedWidth) {
  if (disk4readAll(&table->file, 0, head, table4headerSize) != 0) return -1;
  table->header.version = head[table4offVersion];
  table->header.year = head[table4offDate];
  table->header.month = head[table4offDate + 1];
  table->header.day = head[table4offDate + 2];
  table->header.recordCount = -1;
  table->header.headerLen = q4le::get16(head + table4offHeaderLen);
  table->flags = head[table4offFlags];
  *storedWidth = q4le::get16(head + table4offRecordWidth);
  if (table->header.headerLen <= table4headerSize) {
    fault4raise(table->context, fault4notDataFile, table->file.name);
    return -1;
  }
  return 0;
}

// Builds the table's `count` fields from the descriptor area, with their
// offsets and the memo field count, and sets the record width to their sum
// (the deletion mark's byte and every field; recordWidthOf has held it to
// table4recordWidthMax).
// 0, or -1 after -920 when memory for the fields runs out; the table then
// keeps no field and no record width.
int16_t buildFields(Table4* table, const uint8_t* area, uint32_t count) {
  table->fields = static_cast<FieldDesc4*>(
      heap4allocFor(table->context, static_cast<uint32_t>(count * sizeof(FieldDesc4))));
  if (!table->fields && count > 0) {
    fault4raise(table->context, fault4outOfMemory, nullptr);
    return -1;
  }
  table->fieldCount = static_cast<int16_t>(count);
  uint16_t offset = 1;
  for (size_t i = 0; i < count; ++i) {
    FieldDesc4* field = &table->fields[i];
    buildField(field, area + i * table4descriptorSize);
    if (field->memo) ++table->memoFieldCount;
    field->offset = offset;
    field->table = table;
    offset = static_cast<uint16_t>(offset + field->width);
  }
  table->recordWidth = offset;
  return 0;
}

// Reads the descriptors that fill the header after its first 32 bytes and
// builds the table's fields from them. Requires the header read. 0, or -1
// after a report: -200 when the descriptors cannot be read, when the last
// runs past the header or when the record width they give is not
// `storedWidth`; -230 for a record wider than 65,535 bytes; -920 when
// memory runs out. The header's bytes, `head` and the descriptors, stay
// with the table as it parsed them (the update holds the file to them);
// the buffer is given back on failure.
int16_t readFields(Table4* table, const uint8_t* head, uint16_t storedWidth) {
  Context4* ctx = table->context;
  const char* fileName = table->file.name;
  uint16_t areaLen = static_cast<uint16_t>(table->header.headerLen - table4headerSize);
  uint8_t* header = static_cast<uint8_t*>(heap4allocFor(ctx, table->header.headerLen));
  if (!header) {
    fault4raise(ctx, fault4outOfMemory, nullptr);
    return -1;
  }
  memcpy(header, head, table4headerSize);
  uint8_t* area = header + table4headerSize;
  if (disk4readAll(&table->file, table4headerSize, area, areaLen) != 0) {
    heap4free(header);
    fault4raise(ctx, fault4notDataFile, nullptr);
    return -1;
  }
  table->parsedHeader = header;

  uint32_t count = descriptorCount(area, areaLen);
  if (areaLen / table4descriptorSize < count) {
    fault4raise(ctx, fault4notDataFile, fileName);
    return -1;
  }
  uint32_t width = recordWidthOf(area, count);
  if (width > table4recordWidthMax) {
    fault4raise(ctx, fault4recordTooLarge, fileName);
    return -1;
  }

  if (buildFields(table, area, count) != 0) return -1;
  if (table->recordWidth != storedWidth) {
    fault4raise(ctx, fault4notDataFile, fileName);
    return -1;
  }
  return 0;
}

// Gives the table its two record buffers, blank, and no current record.
// Requires the fields built. 0, or -1 after -920 when memory runs out; a
// buffer that was allocated goes back with the table.
int16_t setUpBuffers(Table4* table) {
  uint32_t bufLen = static_cast<uint32_t>(table->recordWidth) + 1;
  table->record = static_cast<char*>(heap4allocFor(table->context, bufLen));
  table->oldRecord = static_cast<char*>(heap4allocFor(table->context, bufLen));
  if (!table->record || !table->oldRecord) {
    fault4raise(table->context, fault4outOfMemory, nullptr);
    return -1;
  }
  memset(table->record, ' ', table->recordWidth);
  memset(table->oldRecord, ' ', table->recordWidth);
  table->recno = -1;
  table->oldRecno = -1;
  return 0;
}

// The code a failed step of the close left, cleared again so that the
// close's later steps still run; -1 if the step left none.
int16_t takeFailure(Context4* ctx) {
  int16_t code = context4setError(ctx, 0);
  return code != 0 ? code : -1;
}

// The rest of a failed open: close what was built and give no table.
Table4* openFails(Table4* table) {
  table4close(table);
  return nullptr;
}

}  // namespace

Table4* table4open(Context4* ctx, const char* name) {
  if (!ctx || !name) return nullptr;
  if (errorPending(ctx)) return nullptr;

  if (!ctx->tablePool) {
    ctx->tablePool =
        pool4create(ctx, ctx->tableStartCount, sizeof(Table4), ctx->tableExpandCount, 0);
    if (!ctx->tablePool) {
      fault4raise(ctx, fault4outOfMemory, nullptr);
      return nullptr;
    }
  }
  Table4* table = static_cast<Table4*>(pool4alloc(ctx->tablePool, ctx));
  if (!table) {
    fault4raise(ctx, fault4outOfMemory, nullptr);
    return nullptr;
  }
  table->context = ctx;
  table->file.handle = -1;

  // A forward slash ends a directory too, as the file system takes it: the
  // extension and the alias come from what follows the last one.
  char full[table4nameMax + 1];
  text4copy(full, name, sizeof full);
  char* slash = strrchr(full, '/');
  char* base = slash ? slash + 1 : full;
  path4defaultExt(base, static_cast<uint16_t>(sizeof full - static_cast<size_t>(base - full)),
                  "DBF", 0);
  c4toUpper(full);
  // The file is opened by the name as the caller spelled it, which on a
  // file system where case matters tells apart names that differ only in
  // case; the file keeps and reports the upper-cased name.
  char spelled[table4nameMax + 1];
  memcpy(spelled, full, sizeof spelled);
  keepSpelledCase(spelled, name);

  if (openDiskAs(&table->file, ctx, spelled, full, 1) != 0) return openFails(table);
  chain4add(&ctx->dataFiles, table);
  // The name as spelled finds the file again for the update's checks.
  table->path = static_cast<char*>(heap4allocFor(ctx, static_cast<uint32_t>(strlen(spelled) + 1)));
  if (!table->path) {
    fault4raise(ctx, fault4outOfMemory, nullptr);
    return openFails(table);
  }
  memcpy(table->path, spelled, strlen(spelled) + 1);
  path4part(table->alias, sizeof table->alias, base, 0, 0);

  uint16_t storedWidth = 0;
  uint8_t head[table4headerSize];
  if (readHeader(table, head, &storedWidth) != 0 || readFields(table, head, storedWidth) != 0 ||
      setUpBuffers(table) != 0)
    return openFails(table);
  return table;
}

int16_t table4close(Table4* table) {
  if (!table) return -1;
  Context4* ctx = table->context;
  int16_t result = context4setError(ctx, 0);
  if (result == fault4uniqueKey) table->recordChanged = 0;

  if (disk4isOpen(&table->file)) {
    if (table4update(table) != 0) {
      result = takeFailure(ctx);
    }
    if (result == fault4uniqueKey) table->recordChanged = 0;
    if (table->headerChanged && table4writeHeader(table, 1, 0) != 0) {
      result = takeFailure(ctx);
    }
    chain4remove(&ctx->dataFiles, table);
  }
  if (disk4close(&table->file) != 0) {
    result = takeFailure(ctx);
  }

  heap4free(table->record);
  heap4free(table->oldRecord);
  heap4free(table->fields);
  heap4free(table->parsedHeader);
  heap4free(table->path);
  pool4free(ctx->tablePool, table);
  context4setError(ctx, result);
  return result;
}

int16_t table4closeAll(Context4* ctx) {
  if (!ctx) return -1;
  bool failed = false;
  void* next = nullptr;
  for (void* link = chain4next(&ctx->dataFiles, nullptr); link; link = next) {
    next = chain4next(&ctx->dataFiles, link);
    if (table4close(static_cast<Table4*>(link)) < 0) failed = true;
  }
  return (failed || errorPending(ctx)) ? -1 : 0;
}

int16_t context4shutdown(Context4* ctx) {
  if (!ctx) return -1;
  table4closeAll(ctx);
  pool4release(ctx->tablePool);
  ctx->tablePool = nullptr;
  heap4free(ctx->fieldBuffer);
  ctx->fieldBuffer = nullptr;
  ctx->fieldBufferLen = 0;
  return ctx->errorCode;
}

Table4* table4find(Context4* ctx, const char* alias) {
  if (!ctx || !alias) return nullptr;
  // 11 characters at most: a name longer than an alias never equals one.
  char work[table4aliasMax + 2];
  text4copy(work, alias, sizeof work);
  c4toUpper(work);
  for (void* link = chain4next(&ctx->dataFiles, nullptr); link;
       link = chain4next(&ctx->dataFiles, link)) {
    Table4* table = static_cast<Table4*>(link);
    if (strcmp(table->alias, work) == 0) return table;
  }
  return nullptr;
}

const char* table4alias(Table4* table) {
  return table ? table->alias : nullptr;
}

void table4setAlias(Table4* table, char* alias) {
  if (!table || !alias) return;
  c4toUpper(alias);
  text4copy(table->alias, alias, sizeof table->alias);
}

int16_t table4fieldCount(Table4* table) {
  return table ? table->fieldCount : 0;
}

FieldDesc4* table4field(Table4* table, int16_t number) {
  if (!table || number < 1 || number > table->fieldCount) return nullptr;
  return &table->fields[number - 1];
}

int16_t table4fieldNumber(Table4* table, const char* name) {
  if (!table) return 0;
  if (name) {
    char work[256];
    text4copy(work, name, sizeof work);
    c4trimArea(work, sizeof work);
    c4toUpper(work);
    for (int16_t i = 0; i < table->fieldCount; ++i) {
      if (strcmp(work, table->fields[i].name) == 0) return static_cast<int16_t>(i + 1);
    }
  }
  if (table->context->errFieldName) fault4raise(table->context, fault4fieldName, name);
  return -1;
}

FieldDesc4* table4fieldByName(Table4* table, const char* name) {
  if (!table) return nullptr;
  int16_t n = table4fieldNumber(table, name);
  return n < 1 ? nullptr : table4field(table, n);
}
