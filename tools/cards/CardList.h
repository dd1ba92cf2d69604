// The list a run of cards is printed from: a CSV file (UTF-8, a header
// row, fields quoted as spreadsheets write them) and the photos its rows
// name, in a ZIP archive beside it or as files on this machine. Public face
// of tools/cards.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavik::cards {

struct ListRow {
  int line = 0;  // the file's line where the row starts (the header is line 1)
  std::vector<std::string> fields;
  std::string error;  // why the row cannot be used ("" when it can)
};

struct CardList {
  std::vector<std::string> columns;
  std::vector<ListRow> rows;
};

// Parses CSV text: comma-separated (or semicolon-separated when the header
// has more semicolons than commas, as some spreadsheets write), fields in
// double quotes may hold separators, line breaks and doubled quotes; a UTF-8
// byte-order mark is skipped, blank lines are left out. A row with another
// number of fields than the header, text that is not UTF-8, or a NUL byte
// is kept with its error. False with the reason for a list that cannot be
// used at all (no header, an empty or repeated column name, a quote left
// open at the end).
bool parseCsv(const std::string& text, CardList* out, std::string* error);

// Quotes a field for CSV when it needs it.
std::string csvField(const std::string& value);

// Where the photos a list names are found: the entries of a ZIP archive
// (unpacked into a folder owned by the object and removed with it), or
// files in a folder (names relative to it, or absolute paths). Read-only
// after construction, so it may be shared between threads.
class PhotoSource {
 public:
  virtual ~PhotoSource() = default;
  // The host path of the photo a row names, or "" with the reason.
  virtual std::string find(const std::string& name, std::string* why) const = 0;
};

// Unpacks the archive's files (not its folders) into a fresh folder under
// `workDir`. An entry is found by its whole name or, when that is unique,
// by its last part; entries larger than `maxEntryBytes` are refused when a
// row asks for them. Null with the reason when the archive cannot be read.
std::unique_ptr<PhotoSource> openPhotoArchive(const std::string& zipPath,
                                              const std::string& workDir, std::string* error,
                                              size_t maxEntryBytes = 32u << 20);

// Files under `folder`. A name that climbs out of the folder ("..") is
// refused; absolute paths are allowed only with `allowAbsolute`.
std::unique_ptr<PhotoSource> openPhotoFolder(const std::string& folder, bool allowAbsolute);

}  // namespace tavik::cards
