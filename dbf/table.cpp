// Data files: open with validation of the header and field descriptors,
// close with its final flush, close all, the library shutdown, and lookup
// by alias and by field number and name.
#include "dbf/table.h"

#include <string.h>

#include "dbf/context.h"
#include "dbf/convert.h"
#include "dbf/fault.h"
#include "dbf/names.h"
#include "dbf/pool.h"

namespace {

// What a memo-type field's memo link points to: a shared empty value.
const char memoMarker[1] = {0};

// Fills one descriptor from its 32-byte slot.
void buildField(FieldDesc4* field, const uint8_t* slot) {
  char name[table4fieldNameMax + 2];
  memcpy(name, slot, table4fieldNameMax + 1);
  name[table4fieldNameMax + 1] = '\0';
  text4copy(field->name, name, table4fieldNameMax + 1);

  char type = c4upper(static_cast<char>(slot[table4offFieldType]));
  field->type = static_cast<int16_t>(static_cast<unsigned char>(type));
  uint8_t low = slot[table4offFieldWidth];
  uint8_t high = slot[table4offFieldDecimals];
  switch (type) {
    case 'N':
    case 'F':
      field->width = low;
      field->decimals = high;
      break;
    case 'L':
    case 'D':
    case 'M':
    case 'G':
    case 'B':
      field->width = low;
      field->decimals = 0;
      break;
    default:
      field->width = static_cast<uint16_t>(low + 256 * high);
      field->decimals = 0;
      break;
  }
  field->memo = (type == 'M' || type == 'G' || type == 'B') ? memoMarker : nullptr;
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
  if (ctx->errorCode < 0) return nullptr;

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
  path4defaultExt(base, static_cast<uint16_t>(sizeof full - (base - full)), "DBF", 0);
  c4toUpper(full);
  // The file is opened by the name as the caller spelled it, which on a
  // file system where case matters tells apart names that differ only in
  // case; the file keeps and reports the upper-cased name.
  char spelled[table4nameMax + 1];
  memcpy(spelled, full, sizeof spelled);
  path4keepCase(spelled, name);

  if (disk4openAs(&table->file, ctx, spelled, full, 1) != 0) return openFails(table);
  chain4add(&ctx->dataFiles, table);
  // The name as spelled finds the file again for the update's checks.
  table->path = static_cast<char*>(heap4allocFor(ctx, static_cast<uint32_t>(strlen(spelled) + 1)));
  if (!table->path) {
    fault4raise(ctx, fault4outOfMemory, nullptr);
    return openFails(table);
  }
  memcpy(table->path, spelled, strlen(spelled) + 1);
  path4part(table->alias, sizeof table->alias, base, 0, 0);

  uint8_t head[table4headerSize];
  if (disk4readAll(&table->file, 0, head, sizeof head) != 0) return openFails(table);
  table->header.version = head[table4offVersion];
  table->header.year = head[table4offDate];
  table->header.month = head[table4offDate + 1];
  table->header.day = head[table4offDate + 2];
  table->header.recordCount = -1;
  table->header.headerLen = table4readU16(head + table4offHeaderLen);
  table->flags = head[table4offFlags];
  const char* fileName = table->file.name;

  uint16_t headerLen = table->header.headerLen;
  if (headerLen <= table4headerSize) {
    fault4raise(ctx, fault4notDataFile, fileName);
    return openFails(table);
  }
  uint16_t areaLen = static_cast<uint16_t>(headerLen - table4headerSize);
  uint8_t* area = static_cast<uint8_t*>(heap4allocFor(ctx, areaLen));
  if (!area) {
    fault4raise(ctx, fault4outOfMemory, nullptr);
    return openFails(table);
  }
  if (disk4readAll(&table->file, table4headerSize, area, areaLen) != 0) {
    heap4free(area);
    fault4raise(ctx, fault4notDataFile, nullptr);
    return openFails(table);
  }

  uint32_t pos = 0;
  while (pos < areaLen && area[pos] != table4descriptorEnd) pos += table4descriptorSize;
  uint32_t count = pos / table4descriptorSize;
  if (areaLen / table4descriptorSize < count) {
    heap4free(area);
    fault4raise(ctx, fault4notDataFile, fileName);
    return openFails(table);
  }

  // Widths are summed in 32 bits: a record wider than 65,535 bytes cannot
  // be addressed and is refused rather than wrapped around.
  uint32_t width = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* slot = area + i * table4descriptorSize;
    uint8_t type = static_cast<uint8_t>(c4upper(static_cast<char>(slot[table4offFieldType])));
    uint32_t w = slot[table4offFieldWidth];
    if (type != 'N' && type != 'F' && type != 'L' && type != 'D' && type != 'M' && type != 'G' &&
        type != 'B') {
      w += 256u * slot[table4offFieldDecimals];
    }
    width += w;
  }
  if (width > table4recordWidthMax) {
    heap4free(area);
    fault4raise(ctx, fault4recordTooLarge, fileName);
    return openFails(table);
  }

  table->fields = static_cast<FieldDesc4*>(
      heap4allocFor(ctx, static_cast<uint32_t>(count * sizeof(FieldDesc4))));
  if (!table->fields && count > 0) {
    fault4raise(ctx, fault4outOfMemory, nullptr);
  } else {
    table->fieldCount = static_cast<int16_t>(count);
    uint16_t offset = 1;
    for (uint32_t i = 0; i < count; ++i) {
      FieldDesc4* field = &table->fields[i];
      buildField(field, area + i * table4descriptorSize);
      if (field->memo) ++table->memoFieldCount;
      field->offset = offset;
      field->table = table;
      offset = static_cast<uint16_t>(offset + field->width);
    }
    table->recordWidth = static_cast<uint16_t>(width);
  }
  uint16_t stored = table4readU16(head + table4offRecordWidth);
  heap4free(area);
  if (ctx->errorCode >= 0 && table->recordWidth != stored)
    fault4raise(ctx, fault4notDataFile, fileName);
  if (ctx->errorCode < 0) return openFails(table);

  uint32_t bufLen = static_cast<uint32_t>(table->recordWidth) + 1;
  table->record = static_cast<char*>(heap4allocFor(ctx, bufLen));
  table->oldRecord = static_cast<char*>(heap4allocFor(ctx, bufLen));
  if (!table->record || !table->oldRecord) {
    fault4raise(ctx, fault4outOfMemory, nullptr);
    return openFails(table);
  }
  memset(table->record, ' ', table->recordWidth);
  memset(table->oldRecord, ' ', table->recordWidth);
  table->recno = -1;
  table->oldRecno = -1;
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
  } else if (chain4contains(&ctx->dataFiles, table)) {
    // Its file was closed early, where a whole-file update had to let go
    // of it before the replacement (table4commitUpdate).
    chain4remove(&ctx->dataFiles, table);
  }
  if (disk4close(&table->file) != 0) {
    result = takeFailure(ctx);
  }

  heap4free(table->record);
  heap4free(table->oldRecord);
  heap4free(table->fields);
  heap4free(table->lockedHeader);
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
  return (failed || ctx->errorCode < 0) ? -1 : 0;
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
  char work[12];
  text4copy(work, alias, table4aliasMax + 1);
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
