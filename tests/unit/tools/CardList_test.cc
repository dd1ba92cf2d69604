// The list a run prints from: CSV as spreadsheets write it, rows that
// cannot be used and why, and the photos in a ZIP archive or a folder.
#include "tools/cards/CardList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace tavik::cards {
namespace {

namespace fs = std::filesystem;

// Each line of the text tests one CSV habit: a UTF-8 byte-order mark before the header, CRLF line
// ends, a blank line, a quoted comma with doubled quotes, a quoted field holding a bare newline
// and an empty quoted field, and a last row with no line end.
TEST(CardList, ReadsCsvAsSpreadsheetsWriteIt) {
  const std::string text =
      "\xEF\xBB\xBFname,number,note\r\n"
      "Jane Doe,0012345,plain\r\n"
      "\r\n"
      "\"O'Brien, Sean\",0012346,\"says \"\"hi\"\"\"\r\n"
      "\"Two\nlines\",0012347,\"\"\n"
      "Zoë Ångström,0012348,last";  // no line end at the end
  CardList list;
  std::string error;
  // parseCsv reports failure of the whole list through its return value and the error string;
  // problems with single rows go into each row instead.
  ASSERT_TRUE(parseCsv(text, &list, &error)) << error;
  EXPECT_EQ(list.columns, (std::vector<std::string>{"name", "number", "note"}));
  // The blank third line of the text gives no row, so five data lines make four rows.
  ASSERT_EQ(list.rows.size(), 4u);
  EXPECT_EQ(list.rows[0].fields, (std::vector<std::string>{"Jane Doe", "0012345", "plain"}));
  EXPECT_EQ(list.rows[0].line, 2);
  EXPECT_EQ(list.rows[1].fields, (std::vector<std::string>{"O'Brien, Sean", "0012346", "says \"hi\""}));
  EXPECT_EQ(list.rows[1].line, 4);
  EXPECT_EQ(list.rows[2].fields[0], "Two\nlines");
  EXPECT_EQ(list.rows[2].fields[2], "");
  EXPECT_EQ(list.rows[3].fields[0], "Zoë Ångström");
  EXPECT_EQ(list.rows[3].line, 7);  // after a field that spans two lines
  for (const ListRow& r : list.rows) EXPECT_EQ(r.error, "") << r.line;
}

TEST(CardList, InvisibleMarksBeforeAColumnNameAreNotPartOfIt) {
  // Found by the card_list fuzz target: a second byte-order mark kept in
  // the first column's name did not survive writing the list again.
  CardList list;
  std::string error;
  // Two marks and spaces before the first name, and a mark before the second, are all dropped from
  // the column names; the data row is untouched.
  ASSERT_TRUE(parseCsv("\xEF\xBB\xBF\xEF\xBB\xBF name ,\xEF\xBB\xBFnumber\nJane,1\n", &list, &error));
  EXPECT_EQ(list.columns, (std::vector<std::string>{"name", "number"}));
}

TEST(CardList, SemicolonsSeparateWhenTheHeaderUsesThem) {
  CardList list;
  std::string error;
  // The header holds a semicolon and no comma, so the semicolon is the separator and the comma in
  // "Doe, Jane" stays inside the field.
  ASSERT_TRUE(parseCsv("name;number\nDoe, Jane;1\n", &list, &error)) << error;
  ASSERT_EQ(list.rows.size(), 1u);
  EXPECT_EQ(list.rows[0].fields, (std::vector<std::string>{"Doe, Jane", "1"}));
}

TEST(CardList, RowsThatCannotBeUsedCarryTheirReason) {
  // The sixth data row holds a NUL byte inside a quoted field, so the text is built with an
  // explicit length.
  static const char kText[] =
      "name,number,photo\n"
      "Jane,1,jane.jpg\n"
      "Sean,2\n"
      "Zoe,3,zoe.jpg,extra\n"
      "Bad \xC3\x28 text,4,x.jpg\n"
      "Overlong \xC0\xAF,5,x.jpg\n"
      "Nul,6,\"a\0b\"\n"
      "Last,7,last.jpg\n";
  CardList list;
  std::string error;
  // The length sizeof kText - 1 keeps the embedded NUL and drops only the terminator; building the
  // string from the pointer alone would stop at the NUL.
  ASSERT_TRUE(parseCsv(std::string(kText, sizeof kText - 1), &list, &error)) << error;
  // Bad rows are kept with a reason rather than dropped, and the list as a whole still parses.
  ASSERT_EQ(list.rows.size(), 7u);
  EXPECT_EQ(list.rows[0].error, "");
  // A short row names the first column it lacks.
  EXPECT_EQ(list.rows[1].error, "the row has 2 of the 3 columns: \"photo\" is missing");
  // A long row is reported by its field count.
  EXPECT_NE(list.rows[2].error.find("4 fields"), std::string::npos) << list.rows[2].error;
  // Bytes that are not valid UTF-8, including the overlong form on the next row, are reported by
  // the column they sit in.
  EXPECT_EQ(list.rows[3].error, "the field \"name\" is not UTF-8 text");
  EXPECT_EQ(list.rows[4].error, "the field \"name\" is not UTF-8 text");
  EXPECT_EQ(list.rows[5].error, "the field \"photo\" holds a NUL character");
  EXPECT_EQ(list.rows[6].error, "");  // the rows after a bad one are read as usual
}

// These texts fail as a whole: parseCsv returns false, and only a telling phrase of the error is
// checked.
TEST(CardList, ListsThatCannotBeUsedAtAllAreRefused) {
  struct Case {
    std::string text;
    const char* says;
  } cases[] = {
      {"", "empty"},
      {"\n\n", "empty"},
      {"name,,photo\n", "column 2 of the header has no name"},
      {"name,number,name\n", "names the column \"name\" twice"},
      {"name,number\n\"Jane,1\n", "begins on line 2 is never closed"},
  };
  for (const Case& c : cases) {
    CardList list;
    std::string error;
    EXPECT_FALSE(parseCsv(c.text, &list, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
  }
}

// csvField quotes a value only when it holds a comma, a quote, a line end or a leading space, and
// it doubles every inner quote.
TEST(CardList, FieldsAreQuotedForCsvOnlyWhenTheyNeedIt) {
  EXPECT_EQ(csvField("plain"), "plain");
  EXPECT_EQ(csvField(""), "");
  EXPECT_EQ(csvField("a,b"), "\"a,b\"");
  EXPECT_EQ(csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csvField("two\nlines"), "\"two\nlines\"");
  EXPECT_EQ(csvField(" padded"), "\" padded\"");
  CardList list;
  std::string error;
  // This value holds a quote, a comma and a CRLF at once; parsing what csvField wrote must give it
  // back unchanged.
  const std::string tricky = "x \"q\", y\r\nz";
  ASSERT_TRUE(parseCsv("a,b\n" + csvField(tricky) + ",2\n", &list, &error)) << error;
  EXPECT_EQ(list.rows.at(0).fields.at(0), tricky);
}

// Writes a ZIP archive with these entries (name, content).
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : files) {
    // The extra byte gives even an empty content a buffer of its own.
    char* copy = static_cast<char*>(malloc(content.size() + 1));
    memcpy(copy, content.data(), content.size());
    // With the last argument 1, libzip takes ownership of the malloc'd copy and frees it itself.
    zip_source_t* s = zip_source_buffer(z, copy, content.size(), 1);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // libzip writes the archive only when zip_close is called, so the file exists only after this.
  ASSERT_EQ(zip_close(z), 0);
}

TEST(CardList, PhotosAreFoundInTheArchiveByWholeNameOrUniqueLastPart) {
  test::ScopedSysroot dir;
  const std::string zipPath = dir.path("/photos.zip");
  writeZip(zipPath, {{"photos/jane.jpg", "JANE"},
                     {"a/same.jpg", "A"},
                     {"b/same.jpg", "B"},
                     {"../escape.jpg", "ESC"},
                     {"big.jpg", std::string(2000, 'x')}});
  std::string error;
  {
    // The last argument bounds a single photo: big.jpg at 2000 bytes is over 1000 and is refused.
    // The archive lives only inside these braces, so the emptiness check after them sees the state
    // left once it is gone.
    auto photos = openPhotoArchive(zipPath, dir.path("/work"), &error, 1000);
    ASSERT_NE(photos, nullptr) << error;
    std::string why;
    const std::string jane = photos->find("photos/jane.jpg", &why);
    ASSERT_NE(jane, "") << why;
    EXPECT_EQ(test::readFile(jane), "JANE");
    // A unique last part finds the same file as the whole name, at the same path.
    EXPECT_EQ(photos->find("jane.jpg", &why), jane);  // the same file, unpacked once
    EXPECT_EQ(test::readFile(photos->find("a/same.jpg", &why)), "A");
    // Two entries end in same.jpg, so the short name is ambiguous and finds nothing.
    EXPECT_EQ(photos->find("same.jpg", &why), "");  // two entries end so: neither is meant
    EXPECT_NE(why.find("no file \"same.jpg\""), std::string::npos) << why;
    // An entry named with ".." is unpacked inside the work folder all the same.
    const std::string escaped = photos->find("../escape.jpg", &why);
    ASSERT_NE(escaped, "") << why;
    // The unpacked path must start with the work folder, and nothing may appear beside it.
    EXPECT_EQ(escaped.rfind(dir.path("/work/"), 0), 0u) << escaped;
    EXPECT_FALSE(fs::exists(dir.path("/escape.jpg")));
    EXPECT_EQ(photos->find("big.jpg", &why), "");
    EXPECT_NE(why.find("larger than"), std::string::npos) << why;
    EXPECT_EQ(photos->find("missing.jpg", &why), "");
  }
  // The unpacked files go with the source.
  EXPECT_TRUE(fs::is_empty(dir.path("/work")));

  EXPECT_TRUE(test::writeFile(dir.path("/not.zip"), "this is no archive"));
  // A file that is not an archive fails at open, not at the first find.
  EXPECT_EQ(openPhotoArchive(dir.path("/not.zip"), dir.path("/work"), &error), nullptr);
  EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
}

// The mode bits of a file or folder (0 when it is not there).
unsigned modeOf(const std::string& path) {
  struct stat st {};
  // lstat reports a link itself rather than its target; the mask keeps the permission bits and
  // drops the file type.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the umask for the life of the object: what the PC user's shell
// usually has, under which files are readable by everyone.
class Umask {
 public:
  // umask returns the mask it replaces, which the destructor puts back.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(CardList, ListsLongerThanARunTakesAreRefusedWhileBeingRead) {
  std::string text = "name\n";
  // Exactly the limit in rows is accepted.
  for (size_t i = 0; i < kMaxListRows; ++i) text += "x\n";
  CardList list;
  std::string error;
  ASSERT_TRUE(parseCsv(text, &list, &error)) << error;
  EXPECT_EQ(list.rows.size(), kMaxListRows);
  // Capacity equal to size shows the rows were reserved exactly, with no doubling spare.
  EXPECT_EQ(list.rows.capacity(), kMaxListRows);  // no room kept to grow
  text += "one too many\n";
  // One row past the limit fails while reading, and the earlier result in list stays as it was.
  EXPECT_FALSE(parseCsv(text, &list, &error));
  EXPECT_EQ(error, "the list has more than 100000 rows, more than one run takes: print it as several lists");
  EXPECT_EQ(list.rows.size(), kMaxListRows);  // *out is left as it was
}

TEST(CardList, FormulasAreKeptAsTextForSpreadsheets) {
  struct Case {
    const char* value;
    const char* cell;
  } cases[] = {
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"+41 22 555", "\"'+41 22 555\""},
      {"-2+3", "\"'-2+3\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tcmd", "\"'\tcmd\""},
      {"Jane Doe", "Jane Doe"},           // nothing to keep
      {"a=b", "a=b"},                     // '=' inside a value starts nothing
      {"O'Brien, Sean", "\"O'Brien, Sean\""},  // quoted for the comma only
      {"", ""},
  };
  // A value starting with =, +, -, @ or a tab gets a leading apostrophe and is then always quoted;
  // "-2+3" becomes "'-2+3" inside quotes. An = later in a value changes nothing.
  for (const Case& c : cases) EXPECT_EQ(spreadsheetField(c.value), c.cell) << c.value;
}

TEST(CardList, PhotosOfAFolderComeFromInsideItWithOneAnswerForEverythingElse) {
  test::ScopedSysroot dir;
  fs::create_directories(dir.path("/root/photos/staff"));
  fs::create_directories(dir.path("/root/other"));
  ASSERT_TRUE(test::writeFile(dir.path("/root/photos/jane.jpg"), "JANE"));
  ASSERT_TRUE(test::writeFile(dir.path("/root/photos/staff/sean.jpg"), "SEAN"));
  ASSERT_TRUE(test::writeFile(dir.path("/root/other/zoe.jpg"), "ZOE"));
  ASSERT_TRUE(test::writeFile(dir.path("/secret.txt"), "SECRET"));
  // Three links: an absolute one out of the folder, a relative folder link to a sibling, and a
  // relative one that stays inside.
  fs::create_symlink(dir.path("/secret.txt"), dir.path("/root/photos/escape.jpg"));
  fs::create_symlink("../other", dir.path("/root/photos/beside"));
  fs::create_symlink("staff/sean.jpg", dir.path("/root/photos/alias.jpg"));
  // With false, names are confined to the folder; the true case at the end allows any path.
  auto photos = openPhotoFolder(dir.path("/root/photos"), false);
  struct Case {
    std::string name;
    std::string file;  // "" when refused
    const char* why;
  } cases[] = {
      {"jane.jpg", "/root/photos/jane.jpg", "a file in the folder"},
      {"staff/sean.jpg", "/root/photos/staff/sean.jpg", "a file in a folder inside"},
      {"alias.jpg", "/root/photos/staff/sean.jpg", "a link that stays inside: the file it leads to"},
      {"./jane.jpg", "/root/photos/jane.jpg", "'.' stays where it is"},
      {dir.path("/secret.txt"), "", "an absolute path"},
      {dir.path("/root/photos/jane.jpg"), "", "an absolute path, even into the folder"},
      {"../../secret.txt", "", "climbs out"},
      {"staff/../jane.jpg", "", "'..' anywhere"},
      {"escape.jpg", "", "a link that leads out"},
      {"beside/zoe.jpg", "", "a folder link that leads out"},
      {"none.jpg", "", "missing"},
      {"staff", "", "a folder, not a photo"},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::string found = photos->find(c.name, &why);
    if (c.file.empty()) {
      EXPECT_EQ(found, "") << c.why;
      // Every refusal, whatever its cause, gives the same message, so it does not say whether a
      // file exists outside the folder.
      EXPECT_EQ(why, "there is no photo \"" + c.name + "\" in the photo folder") << c.why;
    } else {
      EXPECT_EQ(found, dir.path(c.file)) << c.why << ": " << why;
    }
  }
  std::string why;
  // An empty name has its own message, about the row rather than the folder.
  EXPECT_EQ(photos->find("", &why), "");
  EXPECT_EQ(why, "the row names no photo");
  // The person's own command line may name any file.
  auto anywhere = openPhotoFolder(dir.path("/root/photos"), true);
  EXPECT_EQ(anywhere->find(dir.path("/secret.txt"), &why), dir.path("/secret.txt"));
}

TEST(CardList, PhotoFoldersAreNamedUnderTheRootOnly) {
  test::ScopedSysroot dir;
  fs::create_directories(dir.path("/root/staff/2026"));
  fs::create_directories(dir.path("/elsewhere"));
  ASSERT_TRUE(test::writeFile(dir.path("/root/list.csv"), "name\n"));
  // "out" leads outside the root by an absolute link, while "this-year" stays inside by a relative
  // one.
  fs::create_symlink(dir.path("/elsewhere"), dir.path("/root/out"));
  fs::create_symlink("staff/2026", dir.path("/root/this-year"));
  const std::string root = dir.path("/root");
  struct Case {
    std::string name;
    std::string folder;  // "" when refused
  } cases[] = {
      {"staff", "/root/staff"},
      {"staff/2026", "/root/staff/2026"},
      {"this-year", "/root/staff/2026"},
      {".", "/root"},
      {"/", ""},
      {dir.path("/elsewhere"), ""},
      {"..", ""},
      {"staff/../../elsewhere", ""},
      {"out", ""},
      {"missing", ""},
      {"list.csv", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::string folder = photoFolderUnder(root, c.name, &error);
    if (c.folder.empty()) {
      EXPECT_EQ(folder, "") << c.name;
      // As with photos, every refused folder name gets one message naming the root.
      EXPECT_EQ(error, "there is no photo folder \"" + c.name + "\" under " + root) << c.name;
    } else {
      EXPECT_EQ(folder, dir.path(c.folder)) << c.name << ": " << error;
    }
  }
}

TEST(CardList, AnArchiveThatUnpacksFarPastItsSizeIsRefused) {
  test::ScopedSysroot dir;
  // Twenty photos' worth of zeros: a few hundred kilobytes that would
  // unpack to 80 MiB, past the least any archive may unpack to (64 MiB).
  const std::string zeros(4u << 20, '\0');
  const std::string zipPath = dir.path("/bomb.zip");
  int code = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 20; ++i) {
    // With 0 as the last argument libzip does not own the buffer, so zeros must live until
    // zip_close reads it, which it does.
    zip_source_t* src = zip_source_buffer(z, zeros.data(), zeros.size(), 0);
    ASSERT_GE(zip_file_add(z, ("p" + std::to_string(i) + ".jpg").c_str(), src, 0), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
  // The compressed archive stays under 1 MiB, which is what makes the 80 MiB disproportionate.
  ASSERT_LT(fs::file_size(zipPath), 1u << 20);
  std::string error;
  // Under the default bounds this archive is refused at open, before any entry is unpacked.
  EXPECT_EQ(openPhotoArchive(zipPath, dir.path("/work"), &error), nullptr);
  EXPECT_EQ(error, "the photo archive unpacks to 80 MiB, more than the 64 MiB allowed for an archive of its size");
  EXPECT_FALSE(fs::exists(dir.path("/work")) && !fs::is_empty(dir.path("/work")));
  // The same archive with a bound it stays within is fine.
  auto photos = openPhotoArchive(zipPath, dir.path("/work"), &error, 32u << 20, 100ull << 20);
  ASSERT_NE(photos, nullptr) << error;
}

TEST(CardList, UnpackedPhotosAreThePcUsersAlone) {
  test::ScopedSysroot dir;
  // Under mask 022, files would be readable by group and others unless their modes are set
  // explicitly.
  Umask lax(022);
  const std::string zipPath = dir.path("/photos.zip");
  writeZip(zipPath, {{"jane.jpg", "JANE"}});
  std::string error, why;
  auto photos = openPhotoArchive(zipPath, dir.path("/work"), &error);
  ASSERT_NE(photos, nullptr) << error;
  const std::string jane = photos->find("jane.jpg", &why);
  ASSERT_NE(jane, "") << why;
  // The photo is 0600 and its folder 0700 although the mask would allow 0644 and 0755.
  EXPECT_EQ(modeOf(jane), 0600u);
  EXPECT_EQ(modeOf(fs::path(jane).parent_path().string()), 0700u);
}

}  // namespace
}  // namespace tavik::cards
