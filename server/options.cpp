// The host's --help and --version, and the refusal of unknown options.
#include "server/options.h"

#include <q4/version.h>

#include "common/cmdline.h"

namespace {

const char kUsage[] =
    "usage: q4server [FILE] [PORT]\n"
    "       q4server --help | --version\n"
    "Hosts the server engine and runs its server loop. The command line goes to\n"
    "the engine as it is; the echo engine reads SERVERID, PORT, TIMEOUT and LOGGING\n"
    "from the configuration data file FILE (\".DBF\" is added to a name without an\n"
    "extension; CONFIG.DBF in the working folder when no FILE is given), and a\n"
    "PORT word of digits overrides the file's port. Quote a FILE that has blanks;\n"
    "give a FILE that begins with '-' as ./FILE.\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the name and version and exit\n"
    "\n"
    "Exit status: 0 when stopped (window closed, SIGTERM, SIGINT or SIGHUP),\n"
    "1 when the server could not start for a reason that may pass (a port in use)\n"
    "or its loop failed, 2 for an unknown option, 78 when the configuration can\n"
    "never work as it stands (a missing or unreadable file, not a configuration\n"
    "file, a port out of range).\n";

}  // namespace

int hostOptions(const char* commandLine) {
  return answerStandardOptions("q4server", kUsage, Q4_VERSION_TEXT, splitCommandLine(commandLine));
}
