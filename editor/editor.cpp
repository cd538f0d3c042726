// Q4EDIT: argument handling, the configuration-file check, listing, showing
// and validated updating of the fields of record 1. Output goes through the
// run-time library's formatted printing; the data file library writes its
// error reports straight to handle 1, unbuffered, so standard output is
// flushed before every library call that may report, to keep the order in
// which the two reach the screen.
#include "editor/editor.h"

#include <conio.h>
#include <errno.h>
#include <io.h>
#include <stdio.h>
#include <q4/dosrt.h>
#include <q4/version.h>
#include <string.h>

#include <string>
#include <vector>

#include "dbf/context.h"
#include "dbf/convert.h"
#include "dbf/date.h"
#include "dbf/fault.h"
#include "dbf/field.h"
#include "dbf/names.h"
#include "dbf/table.h"

namespace {

// ---- Messages ---------------------------------------------------------------

const char kDescription[] =
    "\n   Use Q4EDIT.EXE to display or edit field values in a Tollgate\n"
    "   configuration data file. To display all fields, enter the name\n"
    "   of the configuation data file only. To display a single field,\n"
    "   include the field name as well. To edit a field also include\n"
    "   the new field data.\n";
const char kUsage[] =
    "\n\n   Usage: Q4EDIT <config_data_file> [<field_name>] [<field_value>]\n"
    "\t\t\t\t\t [field_name field_value] ...\n";
// After the usage text, for --help only: the no-argument run keeps its text.
const char kOptions[] =
    "\n   Options, before the data file name only (every later argument is a\n"
    "   field name or a value, so a value such as -1 is never an option):\n"
    "     --help     print this text and exit\n"
    "     --version  print the name and version and exit\n"
    "     --         end of options: the next argument is the data file\n";
const char kCannotLocate[] = "Error:   Cannot locate data file '%s'.\n";
const char kAmbiguous[] =
    "Error:   '%s' matches several files whose names differ only in case.\n"
    "         Give the name exactly as the file is named.\n";
const char kReadOnly[] = "Error:   '%s' data file is read-only. Cannot update.\n";
const char kNotConfig[] = "Error:   '%s' is not a Tollgate configuration data file\n";
const char kNameTooLong[] =
    "Error:   Data file name is too long. With its extension it may have\n"
    "         at most %d characters.\n";
const char kListLine[] = "%10s: %.*s\n";
const char kPagePrompt[] = "\nPress a key to continue ...";
const char kContents[] = "Contents of %s: %.*s\n";
const char kUnknownShow[] = "Error:   '%s' unrecognized field name.\n";
const char kUpdated[] = "Field '%s' updated.\n";
const char kUnknownUpdate[] = "Error:   '%s' unrecognized field name. Value unchanged.\n";
const char kNotStored[] = "Error:   '%s' could not be stored. Value unchanged.\n";
const char kUncommitted[] =
    "Error:   '%s' is in the file, but the file could not be committed to the\n"
    "         disk: a power cut may bring the old value back.\n";
const char kCannotEdit[] =
    "Error:   '%s' is a field of type %c, which Q4EDIT cannot edit.\n"
    "         Value unchanged.\n";
const char kOddArgument[] =
    "Error:   Value '%s' requires a corresponding field name\n"
    "         or field value parameter.\n";
// Beside the messages above: what the update found in the way.
const char kLoop[] = "         The name leads into a loop of symbolic links.\n";
const char kBusy[] =
    "Error:   '%s' is being updated by another program. Gave up after\n"
    "         %d seconds of waiting; nothing was changed.\n";
const char kChanged[] =
    "Error:   '%s' was changed, replaced or removed by another program\n"
    "         while Q4EDIT was updating it. Nothing was written.\n";
// A journal that an update which was stopped left beside the file.
const char kRolledBack[] =
    "Note:    An update of '%s' was stopped half way; its old values are back.\n";
const char kDiscarded[] =
    "Note:    An update of '%s' was stopped before it wrote; its journal is removed.\n";
const char kHotJournal[] =
    "Error:   An update of '%s' was stopped half way, and only a user who may\n"
    "         write the file can put its old values back: run Q4EDIT on it as\n"
    "         such a user (listing it will do). Nothing is shown.\n";
const char kNoJournal[] =
    "Note:    No journal could be kept beside '%s' (its folder is not writable).\n";
const char kInvalid[] =
    "Error.   '%s' is invalid information for %s field %s.\n"
    "  Data may be wrong type, or may exceed field length of%d.\n";

// The configuration file's first field.
const char kServerId[] = "SERVERID";
// The run-time library's access modes: existence and write permission.
constexpr int kAccessExists = 0;
constexpr int kAccessWrite = 2;
// Width of a D field: a stored date is eight digits, CCYYMMDD.
constexpr size_t kDateWidth = 8;
// Largest value an N field takes: values are assigned as 32-bit integers.
constexpr long long kNumericMax = 2147483647LL;
// Places that the number conversion writes at most after the point.
constexpr int kMaxPlaces = 15;
// How long an update waits for another editor to finish with the file.
constexpr int kLockWaitSeconds = 3;
// Opens tried when other programs keep changing the file's header.
constexpr int kOpenTries = 20;

// Equal without regard to case, looking at no more than `n` characters; the
// end of one text before the other counts as a difference.
bool equalNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (upperChar(a[i]) != upperChar(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

// Length of a field's text without its trailing blanks.
int trimmedLength(const char* text) {
  if (text == nullptr) return 0;
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  return static_cast<int>(n);
}

// The field's stored text; an empty text when the library could not give it.
const char* fieldText(FieldDesc4* field) {
  fflush(stdout);
  const char* text = f4getText(field);
  return text != nullptr ? text : "";
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Numeric values: decimal digits only, no longer than the field, and a
// value that the field shows whole once it is assigned as a 32-bit integer
// and written with the field's decimals.
bool numericFits(FieldDesc4* field, const char* value, size_t length) {
  int width = f4width(field);
  if (length > static_cast<size_t>(width)) return false;
  long long number = 0;
  int digits = 0;
  for (size_t i = 0; i < length; ++i) {
    if (!isDigit(value[i])) return false;
    number = number * 10 + (value[i] - '0');
    if (number > kNumericMax) return false;
    if (number > 0) ++digits;
  }
  int places = f4places(field);
  if (places > 0) {
    if (places > kMaxPlaces) places = kMaxPlaces;
    if (places > width - 1) places = width - 1;
    int integerWidth = width - places - 1;
    if (digits > integerWidth) return false;
  }
  return true;
}

// Date values: empty or blanks (the blank date), or eight digits CCYYMMDD
// of a real calendar date from 0001-01-01 to 9999-12-31 in a field of
// width 8. Other readers of the file refuse anything else.
bool dateFits(FieldDesc4* field, const char* value, size_t length) {
  size_t blanks = strspn(value, " ");
  if (blanks == length) return length <= f4width(field);
  if (length != kDateWidth || f4width(field) != kDateWidth) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!isDigit(value[i])) return false;
  }
  if (strncmp(value, "0000", 4) == 0) return false;
  return day4julian(value) > 0;
}

// The type name for the invalid-information message when `value` does not
// suit the field; null when it does.
const char* misfitTypeName(FieldDesc4* field, const char* value) {
  size_t length = strlen(value);
  switch (f4kind(field)) {
    case 'N':
      return numericFits(field, value, length) ? nullptr : "NUMERIC";
    case 'C':
      return length <= f4width(field) ? nullptr : "CHARACTER";
    case 'L':
      return (length <= 1 && value[0] != '\0' && strchr("YNTF", value[0]) != nullptr) ? nullptr
                                                                                      : "LOGICAL";
    case 'D':
      return dateFits(field, value, length) ? nullptr : "DATE";
    default:
      return nullptr;
  }
}

// What became of one name and value pair of an update.
enum class Outcome {
  unknown,     // no field of that name
  invalid,     // the value does not suit the field
  assigned,    // in the record buffer, to be written with the record
  notStored,   // the library refused it
  cannotEdit,  // a type the editor does not assign
  memo,        // a memo field: the library refuses it when the pair is reported
};

struct Pair {
  const char* name;
  const char* value;
  FieldDesc4* field;
  Outcome outcome;
};

// Updates record 1 with the pairs of the command line. Every value is
// assigned first and the record written once; only then is each pair
// reported, in order, so that "updated" is said only of a value that is in
// the file. A memo field is refused by the library at its turn in the
// report, and that refusal's code is put aside so that it does not stop
// the later pairs, then set again at the end to be the exit status.
// Returns true when every value asked for was stored.
bool updatePairs(Context4* ctx, Table4* table, int argc, char** argv, const char* name) {
  std::vector<Pair> pairs;
  bool anyAssigned = false;
  for (int k = 1; k <= (argc - 2) / 2; ++k) {
    const int at = 2 * k;
    Pair pair{argv[at], argv[at + 1], nullptr, Outcome::unknown};
    pair.field = editorFindField(table, pair.name);
    if (pair.field == nullptr) {
      pair.outcome = Outcome::unknown;
    } else if (misfitTypeName(pair.field, pair.value) != nullptr) {
      pair.outcome = Outcome::invalid;
    } else if (f4kind(pair.field) == 'M') {
      pair.outcome = Outcome::memo;
    } else {
      switch (editorAssign(ctx, pair.field, pair.value)) {
        case editorAssigned:
          pair.outcome = Outcome::assigned;
          anyAssigned = true;
          break;
        case editorNotStored:
          pair.outcome = Outcome::notStored;
          break;
        case editorCannotEdit:
          pair.outcome = Outcome::cannotEdit;
          break;
      }
    }
    pairs.push_back(pair);
  }

  // The record reaches the file, journaled and committed, before any value
  // is said to be updated.
  bool stored = false;
  bool uncommitted = false;
  if (anyAssigned) {
    fflush(stdout);
    int16_t r = commitUpdate(table);
    uncommitted = r == table4uncommittedCode;
    stored = r == 0 && context4error(ctx) >= 0;
    if (r == table4unjournaledCode) {
      printf(kNoJournal, name);
      stored = context4error(ctx) >= 0;
    }
    if (r == table4staleCode) printf(kChanged, name);
  }
  bool all = argc % 2 == 0;

  int16_t refused = 0;
  for (const Pair& pair : pairs) {
    switch (pair.outcome) {
      case Outcome::unknown:
        printf(kUnknownUpdate, pair.name);
        all = false;
        break;
      case Outcome::invalid:
        editorValidate(pair.field, pair.value);
        all = false;
        break;
      case Outcome::assigned:
        printf(stored ? kUpdated : uncommitted ? kUncommitted : kNotStored, pair.name);
        if (!stored) all = false;
        break;
      case Outcome::notStored:
        printf(kNotStored, pair.name);
        all = false;
        break;
      case Outcome::cannotEdit:
        printf(kCannotEdit, pair.name, static_cast<char>(f4kind(pair.field)));
        all = false;
        break;
      case Outcome::memo: {
        int16_t pending = context4error(ctx);
        EditorAssignResult result = editorAssign(ctx, pair.field, pair.value);
        if (result == editorNotStored && pending >= 0 && context4error(ctx) < 0) {
          if (refused == 0) refused = context4error(ctx);
          context4setError(ctx, pending);
        }
        printf(result == editorAssigned ? kUpdated : kNotStored, pair.name);
        if (result != editorAssigned) all = false;
        break;
      }
    }
  }
  if (argc % 2 != 0) printf(kOddArgument, argv[argc - 1]);
  if (refused != 0 && context4error(ctx) >= 0) context4setError(ctx, refused);
  return all;
}

// Opens the data file and checks that it is a configuration file: the
// table, or null after the messages with the context shut down.
Table4* openChecked(Context4* ctx, const char* path, const char* name) {
  fflush(stdout);
  Table4* table = table4open(ctx, path);
  if (table == nullptr) {
    printf("%s", kUsage);
    fflush(stdout);
    context4shutdown(ctx);
    return nullptr;
  }
  FieldDesc4* first = table4field(table, 1);
  if (table4fieldCount(table) < 1 || first == nullptr ||
      !equalNoCase(f4label(first), kServerId, f4width(first))) {
    printf(kNotConfig, name);
    printf("%s", kUsage);
    fflush(stdout);
    context4shutdown(ctx);
    return nullptr;
  }
  return table;
}

// Undoes an update of the file that was stopped half way, as any run does
// first, and says so: true to go on, false after the messages with the
// context shut down.
bool recoverFirst(Context4* ctx, const char* path, const char* name) {
  fflush(stdout);
  int16_t r = recoverUpdate(ctx, path, name, kLockWaitSeconds * 1000);
  if (r == table4rolledBackCode) printf(kRolledBack, name);
  if (r == table4discardedCode) printf(kDiscarded, name);
  if (r == table4hotJournalCode) printf(kHotJournal, name);
  if (r >= 0 && r != table4hotJournalCode) return true;
  fflush(stdout);
  context4shutdown(ctx);
  return false;
}

// For an update: opens the file and takes its update lock before record 1
// is read, so that editors take turns from the read to the last write.
// When another program changed the header between the open and the lock,
// or an update stopped half way left its journal, the file is opened again
// (after the journal is undone). The table, or null after the messages with
// the context shut down.
Table4* openLocked(Context4* ctx, const char* path, const char* name) {
  for (int tries = 0; tries < kOpenTries; ++tries) {
    Table4* table = openChecked(ctx, path, name);
    if (table == nullptr) return nullptr;
    fflush(stdout);
    int16_t r = beginUpdate(table, kLockWaitSeconds * 1000);
    if (r == 0) return table;
    if (r == table4lockBusyCode) printf(kBusy, name, kLockWaitSeconds);
    if (r != table4reopenCode && r != table4journalCode) {
      fflush(stdout);
      context4shutdown(ctx);
      return nullptr;
    }
    table4close(table);
    if (r == table4journalCode && !recoverFirst(ctx, path, name)) return nullptr;
  }
  printf(kBusy, name, kLockWaitSeconds);
  fflush(stdout);
  context4shutdown(ctx);
  return nullptr;
}

// --help and --version, an unknown option, or the "--" that ends the
// options, all looked at in the first argument only: the later ones are
// field names and values, and a value may well begin with '-'. Returns the
// exit status of an answer or a refusal, or -1 to go on (past a "--").
int answerOptions(int* argc, char*** argv) {
  if (*argc < 2 || (*argv)[1][0] != '-' || (*argv)[1][1] == '\0') return -1;
  const char* option = (*argv)[1];
  if (strcmp(option, "--") == 0) {
    --*argc;
    ++*argv;
    return -1;
  }
  if (strcmp(option, "--help") == 0) {
    printf("%s%s%s", kDescription, kUsage, kOptions);
    return fflush(stdout) == 0 ? 0 : 1;
  }
  if (strcmp(option, "--version") == 0) {
    printf("q4edit %s\n", Q4_VERSION_TEXT);
    return fflush(stdout) == 0 ? 0 : 1;
  }
  fprintf(stderr, "q4edit: unknown option '%s'\nTry 'q4edit --help' for more information.\n",
          option);
  return 2;
}

}  // namespace

int editorCompleteName(char* name, const char* arg) {
  // One byte more than the area can ever need, so that the completion
  // itself never cuts, and the result is then measured against the area.
  char work[kEditorNameSize + 5];
  size_t length = strlen(arg);
  if (length >= static_cast<size_t>(kEditorNameSize)) return 0;
  memcpy(work, arg, length + 1);
  path4defaultExt(work, sizeof work, ".DBF", 0);
  length = strlen(work);
  if (length >= static_cast<size_t>(kEditorNameSize)) return 0;
  memcpy(name, work, length + 1);
  return 1;
}

Table4* editorOpenConfig(Context4* ctx, const char* typed, int argc) {
  // `name` is the upper-cased name the messages show; `path`, the same name
  // as the user spelled it, finds the file where case matters.
  char name[kEditorNameSize];
  if (!editorCompleteName(name, typed)) {
    printf(kNameTooLong, kEditorNameSize - 1);
    return nullptr;
  }
  char path[kEditorNameSize];
  memcpy(path, name, sizeof path);
  keepSpelledCase(path, typed);
  if (_access(path, kAccessExists) != 0) {
    bool loop = errno == ELOOP;
    printf(q4dos::nameIsAmbiguous(path) ? kAmbiguous : kCannotLocate, name);
    if (loop) printf("%s", kLoop);
    return nullptr;
  }
  if (argc >= 4 && _access(path, kAccessWrite) != 0) {
    printf(kReadOnly, name);
    return nullptr;
  }
  if (!recoverFirst(ctx, path, name)) return nullptr;
  // Listing and showing need only read access (an append-only file, say).
  if (argc < 4) ctx->readOnly = 1;
  Table4* table = argc >= 4 ? openLocked(ctx, path, name) : openChecked(ctx, path, name);
  if (table == nullptr) return nullptr;
  // A file without records reports -70 here and goes on with a blank record.
  fflush(stdout);
  table4go(table, 1);
  return table;
}

FieldDesc4* editorFindField(Table4* table, const char* name) {
  size_t length = strlen(name);
  int count = table4fieldCount(table);
  for (int i = 1; i <= count; ++i) {
    FieldDesc4* field = table4field(table, static_cast<int16_t>(i));
    if (field == nullptr) continue;
    const char* label = f4label(field);
    if (strlen(label) == length && equalNoCase(label, name, length)) return field;
  }
  return nullptr;
}

void editorListFields(Table4* table) {
  int count = table4fieldCount(table);
  int pages = (count + kEditorPageLines - 1) / kEditorPageLines;
  int next = 1;
  for (int page = 1; page <= pages; ++page) {
    printf("\n");
    for (int line = 0; line < kEditorPageLines && next <= count; ++line, ++next) {
      FieldDesc4* field = table4field(table, static_cast<int16_t>(next));
      if (field == nullptr) continue;
      const char* text = fieldText(field);
      printf(kListLine, f4label(field), trimmedLength(text), text);
    }
    if (page < pages) {
      printf("%s", kPagePrompt);
      fflush(stdout);
      _getch();
    }
    printf("\n");
  }
}

int editorValidate(FieldDesc4* field, const char* value) {
  const char* typeName = misfitTypeName(field, value);
  if (typeName == nullptr) return 1;
  printf(kInvalid, value, typeName, f4label(field), f4width(field));
  return 0;
}

EditorAssignResult editorAssign(Context4* ctx, FieldDesc4* field, const char* value) {
  int kind = f4kind(field);
  if (kind != 'C' && kind != 'D' && kind != 'M' && kind != 'L' && kind != 'N')
    return editorCannotEdit;
  // With an error pending the library stores nothing.
  if (context4error(ctx) < 0) return editorNotStored;
  fflush(stdout);
  switch (kind) {
    case 'L':
      f4setChar(field, value[0]);
      break;
    case 'N':
      f4setLong(field, c4readLong(value, static_cast<int16_t>(strlen(value))));
      break;
    default:
      // A memo field is refused here with -1020, reported by the library.
      if (f4memoSetText(field, value) != 0) return editorNotStored;
      break;
  }
  return context4error(ctx) < 0 ? editorNotStored : editorAssigned;
}

int editorMain(int argc, char** argv) {
  int answered = answerOptions(&argc, &argv);
  if (answered >= 0) return answered;
  if (argc < 2) {
    printf("%s", kDescription);
    printf("%s", kUsage);
    return 1;
  }
  // The file name as typed picks the file where case matters.
  std::string typed = argv[1];
  for (int i = 1; i < argc; ++i) c4toUpper(argv[i]);

  Context4 ctx;
  fflush(stdout);
  context4init(&ctx);
  Table4* table = editorOpenConfig(&ctx, typed.c_str(), argc);
  if (table == nullptr) return 1;
  bool allStored = true;

  if (argc == 2) {
    editorListFields(table);
  } else if (argc == 3) {
    FieldDesc4* field = editorFindField(table, argv[2]);
    if (field == nullptr) {
      printf(kUnknownShow, argv[2]);
    } else {
      const char* text = fieldText(field);
      printf(kContents, f4label(field), trimmedLength(text), text);
    }
  } else {
    char name[kEditorNameSize];
    editorCompleteName(name, typed.c_str());
    allStored = updatePairs(&ctx, table, argc, argv, name);
  }

  fflush(stdout);
  int16_t code = context4shutdown(&ctx);
  fflush(stdout);
  int status = exitStatusOf(code);
  // A value refused or not stored is a failure, whatever the library says.
  return status == 0 && !allStored ? 1 : status;
}
