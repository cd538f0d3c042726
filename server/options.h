// The host's own options, looked at before anything starts: --help and
// --version, and the refusal of any other word that begins with '-'. Every
// other word is the engine's: the command-line text goes to it unchanged.
#pragma once

// Looks at the words of commandLine (split as the engine splits them,
// cmdline.h). --help prints the usage on standard output and --version the
// program's name and version, each with status 0; a word that begins with
// '-' and is neither (a lone "-" is a word like any other) is refused on
// standard error with a pointer to --help, status 2. Returns that status,
// or -1 when the command line holds no option and the host is to start.
int hostOptions(const char* commandLine);
