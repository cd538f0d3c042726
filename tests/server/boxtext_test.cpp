// The start failure's message box: the log's lines without their stamps or
// priorities, each once, with no blank line.
#include <gtest/gtest.h>

#include "server/boxtext.h"

namespace {

// Each table row gives hostBoxText a log and compares the whole result, so the newlines between
// lines and the lack of one at the end are checked too.
TEST(BoxText, LinesLoseTheirStampsAndComeOnce) {
  struct Case {
    const char* what;
    const char* log;
    const char* box;
  };
  // In the repeated case the two lines differ in stamp and in line ending (\r\n), yet count as
  // one, so sameness is judged on the stripped text. A date without a time is no stamp and stays.
  const Case cases[] = {
      {"stamped lines",
       "2027-01-04 01:02:03.456 q4dll: port 23165 is already in use\n"
       "2027-01-04 01:02:03.457 q4server: stopped: the server failed, exit status 1\n",
       "q4dll: port 23165 is already in use\nq4server: stopped: the server failed, exit status 1"},
      {"a line that came again",
       "2027-01-04 01:02:03.456 q4dll: cannot open x.DBF\n"
       "2027-01-04 01:02:04.000 q4dll: cannot open x.DBF\r\n\n"
       "q4dll: the server did not start",
       "q4dll: cannot open x.DBF\nq4dll: the server did not start"},
      {"journal priorities", "<3>q4dll: no\n<5>q4server: stopped\n",
       "q4dll: no\nq4server: stopped"},
      {"no stamp in the shape of one", "2027-01-04 q4dll: a date in the text\n",
       "2027-01-04 q4dll: a date in the text"},
      {"nothing", "\n \n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostBoxText(c.log), c.box) << c.what;
}

}  // namespace
