// The text of the message box that shows why the server did not start: the
// log lines it wrote, as a reader of a box wants them.
#pragma once

#include <string>

// log as the log writer wrote it (lines with a time stamp, or with the
// journal's "<N>" priority, in front): the lines without those prefixes,
// each line once (a line that came again is left out), blank lines left
// out, joined by newlines with no newline at the end.
std::string hostBoxText(const std::string& log);
