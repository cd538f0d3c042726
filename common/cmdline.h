// The command-line text that a host hands to the engine: how it splits into
// words and how words join into it.
//
// A Windows program receives its command line as one text, and the engine
// takes that text unchanged. Its words are the ones CommandLineToArgvW makes
// of it: blanks and tabs separate words outside double quotes; a double
// quote opens or closes a quoted part and is dropped; 2n backslashes before
// a double quote become n backslashes (the quote then opens or closes), 2n+1
// become n backslashes and a literal quote; backslashes elsewhere are
// literal; inside a quoted part, two double quotes in a row give one literal
// quote and end the quoted part. The POSIX entry receives words instead
// (argv) and joins them with joinCommandLine, so that the engine splits them
// back into the same words on both sides.
//
// Built into each target that uses it (an object library), so that the
// engine and the host carry the same rules without sharing a library.
#pragma once

#include <string>
#include <vector>

// The words of `text` (the part of a command line after the program name),
// by the rules above; a null text has none. Leading and trailing blanks give
// no words; a quoted empty part ("") is an empty word.
std::vector<std::string> splitCommandLine(const char* text);

// A text that splitCommandLine turns back into exactly `words`: a word without
// blanks, tabs and double quotes, and not empty, as it is; any other in
// double quotes, with its quotes and the backslashes before them (or before
// the closing quote) escaped. Words are separated by one blank.
std::string joinCommandLine(const std::vector<std::string>& words);

// The options every program of ours answers before it starts anything:
// "--help" prints `usage` on standard output and "--version" the program's
// name and `version`, each with status 0 (1 when standard output does not
// take it); another word that begins with '-' (a lone "-" is a word like any
// other) is refused on standard error with a pointer to --help, status 2.
// Returns that status, or -1 when `words` hold no option.
int answerStandardOptions(const char* program, const char* usage, const char* version,
                          const std::vector<std::string>& words);
