// Every data file that other programs wrote either opens with the fields
// its header gives and every record's field bytes equal to what an
// independent reader (python3-dbfread, raw values) reads, or is refused
// with the code and report that the format rules give.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dbf/capture.h"
#include "dbf/context.h"
#include "dbf/field.h"
#include "dbf/table.h"
#include "tests/dbf/fixture.h"

namespace {

using fixture::upper;

// A code of 0 means the file must open. Otherwise it is the error the open must raise, and
// nameShown says whether the report names the file. Field names and record values stay in hex
// until they are compared.
struct Expected {
  std::string file;
  int code = 0;
  bool nameShown = false;
  std::vector<std::vector<std::string>> fields;  // name, type, width, decimals, offset
  std::vector<std::vector<std::string>> live;
  std::vector<std::vector<std::string>> deleted;
  std::string readerError;
};

// Words are split at blanks, so an empty value cannot appear as a word and is sent as a single
// point. Otherwise each pair of hex digits is one byte: "4e41" becomes "NA".
std::string unhex(const std::string& h) {
  if (h == ".") return "";
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Reading goes on from the stream's current position, so the tag that the caller has already taken
// is not among the words.
std::vector<std::string> words(std::istringstream& in) {
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Runs the oracle over the corpus; empty with `why` set when it cannot run.
std::vector<Expected> oracle(std::string* why) {
  std::string cmd = std::string("/usr/bin/python3 ") + Q4_CORPUS_ORACLE + " " + Q4_CORPUS_DIR;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *why = "cannot run /usr/bin/python3";
    return {};
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  // This is tested before the exit status, so a missing module gets its own message whichever
  // status the script ends with.
  if (text.rfind("NOMODULE", 0) == 0) {
    *why = "python3-dbfread is not installed (apt-get install python3-dbfread)";
    return {};
  }
  // Empty output counts as a failure too, so the caller can take an empty result to mean that a
  // reason was set.
  if (status != 0 || text.empty()) {
    *why = "the oracle failed: " + text.substr(0, 200);
    return {};
  }
  std::vector<Expected> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    // A FILE line has to come before the lines that describe it, since the other tags add to
    // out.back(), which must not be called on an empty vector.
    if (tag == "FILE") {
      out.emplace_back();
      in >> out.back().file;
    } else if (tag == "REFUSE") {
      int shown = 0;
      in >> out.back().code >> shown;
      out.back().nameShown = shown != 0;
    } else if (tag == "FIELD") {
      out.back().fields.push_back(words(in));
    } else if (tag == "LIVE") {
      out.back().live.push_back(words(in));
    } else if (tag == "DELETED") {
      out.back().deleted.push_back(words(in));
    } else if (tag == "READER") {
      in >> out.back().readerError;
    }
  }
  return out;
}

void compareRecords(Table4* t, const std::vector<std::vector<std::string>>& want,
                    const std::vector<std::vector<std::string>>& got, const char* kind) {
  // The counts are asserted before any indexing, because got is read with the indexes of want. A
  // failed assertion leaves only this function; the caller goes on with its next check.
  ASSERT_EQ(got.size(), want.size()) << kind << " records";
  for (size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(want[r].size(), static_cast<size_t>(table4fieldCount(t)));
    for (size_t i = 0; i < want[r].size(); ++i) {
      EXPECT_EQ(got[r][i], unhex(want[r][i]))
          << kind << " record " << r + 1 << " field " << table4field(t, int16_t(i + 1))->name;
    }
  }
}

TEST(Corpus, EveryFileOpensAsTheReaderSeesItOrIsRefused) {
  ASSERT_TRUE(std::filesystem::is_directory(Q4_CORPUS_DIR)) << "no corpus at " << Q4_CORPUS_DIR;
  std::string why;
  std::vector<Expected> files = oracle(&why);
  // A missing corpus fails the test, but an oracle that cannot run only skips it.
  if (files.empty()) GTEST_SKIP() << why;

  fixture::TempDir dir;
  int opened = 0;
  for (const Expected& e : files) {
    SCOPED_TRACE(e.file);
    // A private copy: the corpus itself is never opened for writing.
    std::filesystem::copy_file(std::string(Q4_CORPUS_DIR) + "/" + e.file, dir.file(e.file));
    std::string name = upper(dir.file(e.file));

    Context4 ctx;
    context4init(&ctx);
    Table4* t = nullptr;
    Captured c = capture([&] { t = table4open(&ctx, name.c_str()); }, std::string(8, 'k'));
    if (e.code != 0) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(context4error(&ctx), e.code);
      EXPECT_EQ(c.out.find(name) != std::string::npos, e.nameShown) << c.out;
      char codeText[16];
      snprintf(codeText, sizeof codeText, "%6d", e.code);
      EXPECT_NE(c.out.find(std::string("Error Number") + codeText), std::string::npos) << c.out;
      // The refusal was expected, so its code is cleared before the context is shut down.
      context4setError(&ctx, 0);
      context4shutdown(&ctx);
      continue;
    }
    ASSERT_NE(t, nullptr) << c.out;
    ++opened;
    EXPECT_EQ(c.out, "");
    ASSERT_EQ(static_cast<size_t>(table4fieldCount(t)), e.fields.size());
    for (size_t i = 0; i < e.fields.size(); ++i) {
      // Field numbers start at 1 in the library and at 0 in the vectors.
      const FieldDesc4* f = table4field(t, static_cast<int16_t>(i + 1));
      EXPECT_EQ(std::string(f->name), unhex(e.fields[i][0]));
      EXPECT_EQ(f->type, std::stoi(e.fields[i][1]));
      EXPECT_EQ(f->width, std::stoi(e.fields[i][2]));
      EXPECT_EQ(f->decimals, std::stoi(e.fields[i][3]));
      EXPECT_EQ(f->offset, std::stoi(e.fields[i][4]));
    }

    if (e.readerError.empty()) {
      // Walk every whole record, up to an end-of-file mark as the reader does.
      ctx.errMissingRecord = 0;
      std::vector<std::vector<std::string>> live, deleted;
      // The loop has no bound of its own: it ends at the first record that cannot be reached or at
      // the end-of-file mark. The first record is reached through table4top, the rest by number.
      for (int32_t n = 1;; ++n) {
        int16_t r = n == 1 ? table4top(t) : table4go(t, n);
        if (r != 0) break;
        // The first byte of a record is its deletion mark: a blank for live and an asterisk for
        // deleted. A record with another mark goes into neither list.
        char mark = table4record(t)[0];
        if (mark == '\x1a') break;
        std::vector<std::string> values;
        for (int16_t i = 1; i <= table4fieldCount(t); ++i) {
          const FieldDesc4* f = table4field(t, i);
          const char* text = f4getText(f);
          // The width is passed explicitly because field text is not ended at its width; trailing
          // blanks and zero bytes are part of the value.
          values.emplace_back(text, f4width(f));
        }
        if (mark == ' ') live.push_back(values);
        if (mark == '*') deleted.push_back(values);
      }
      // Stepping past the last record is how the walk normally ends, so it must not leave an error
      // code behind.
      EXPECT_EQ(context4error(&ctx), 0);
      compareRecords(t, e.live, live, "live");
      compareRecords(t, e.deleted, deleted, "deleted");
    } else {
      ADD_FAILURE() << "the reader could not read a file that opens: " << e.readerError;
    }
    EXPECT_EQ(context4shutdown(&ctx), 0);
  }
  // Without this, a corpus in which every file was refused would pass without comparing a single
  // record.
  EXPECT_GT(opened, 0);
}

}  // namespace
