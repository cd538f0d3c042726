// Q4EDIT, the console editor of the server's configuration data file: a
// data file whose first field is SERVERID and whose first record holds the
// configuration.
//
//   Q4EDIT file                      lists every field, 22 to a page
//   Q4EDIT file name                 shows one field
//   Q4EDIT file name value ...       validates and assigns each pair
//
// All file work goes through the data file library; this module holds the
// argument handling, the configuration-file check, the output formats and
// the value validation. Every run first undoes an update of the file that
// was stopped half way (recoverUpdate). An update holds the file's update
// lock from before record 1 is read to its write, and the changed record
// reaches the file in place, journaled and committed (commitUpdate),
// before any value is said to be updated.
#pragma once

#include <stdint.h>

struct Context4;
struct Table4;
struct FieldDesc4;

// Bytes of the work area for the completed file name, terminator included.
inline constexpr int kEditorNameSize = 128;
// Fields shown on one page of the listing.
inline constexpr int kEditorPageLines = 22;

// What editorAssign did with a value.
enum EditorAssignResult {
  editorAssigned = 0,     // the value is in the record buffer
  editorNotStored = -1,   // the library refused it (a memo field, or an error pending)
  editorCannotEdit = -2,  // the field's type is not one the editor assigns
};

// Runs the whole program on its arguments (upper-cased in place) and
// returns the exit status: 1 for a failure before the action; otherwise the
// low eight bits of the library shutdown's error code, and 1 when that is 0
// but a value asked for was refused or not stored. A first argument of
// --help or --version is answered on standard output (status 0), another
// one that begins with '-' is refused on standard error (status 2), and a
// first argument "--" is dropped, so that the data file may be named -X.
int editorMain(int argc, char** argv);

// Completes `arg` into `name` (kEditorNameSize bytes) with the default
// extension ".DBF", upper-cased and without trailing blanks. Returns 1, or
// 0 with nothing written past the area when the completed name does not fit.
int editorCompleteName(char* name, const char* arg);

// Opens the configuration file named by `typed` (the file argument as the
// user typed it) under `ctx` and loads record 1. Messages show the name
// completed and upper-cased; the file is found by the name as typed, so
// that where case matters the file named is the one opened, and a name
// that only several files match without regard to case is refused. `argc`
// is the program's argument count: 4 or more asks for write permission and
// takes the file's update lock (waiting a few seconds for another editor),
// fewer opens the file for reading only.
// Prints the failure messages itself; on any failure returns null, with
// the context shut down when anything was opened.
Table4* editorOpenConfig(Context4* ctx, const char* typed, int argc);

// The first field whose stored name has the length of `name` and equals it
// without regard to case; null when none does.
FieldDesc4* editorFindField(Table4* table, const char* name);

// Prints every field with its value, 22 to a page, waiting for a key
// between pages.
void editorListFields(Table4* table);

// 1 when `value` suits the field's type and width (for a D field: empty,
// blanks, or a real date CCYYMMDD from 0001-01-01 to 9999-12-31); otherwise
// prints the invalid-information message and returns 0.
int editorValidate(FieldDesc4* field, const char* value);

// Stores a validated `value` in the field of the current record.
EditorAssignResult editorAssign(Context4* ctx, FieldDesc4* field, const char* value);
