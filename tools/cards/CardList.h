// The list a run of cards is printed from: a CSV file (UTF-8, a header
// row, fields quoted as spreadsheets write them) and the photos its rows
// name, in a ZIP archive beside it or as files on this machine. Public face
// of tools/cards.
#pragma once

#include <cstdint>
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

// The most rows a list may have: a run is a shop's day of cards, and a
// list of millions of rows would hold the PC's memory for nothing.
inline constexpr size_t kMaxListRows = 100000;

// Parses CSV text: comma-separated (or semicolon-separated when the header
// has more semicolons than commas, as some spreadsheets write), fields in
// double quotes may hold separators, line breaks and doubled quotes; a UTF-8
// byte-order mark is skipped, blank lines are left out. A row with another
// number of fields than the header, text that is not UTF-8, or a NUL byte
// is kept with its error. False with the reason for a list that cannot be
// used at all (no header, an empty or repeated column name, a quote left
// open at the end, more than `maxRows` rows: the reading stops there).
// Each row holds exactly its fields, without room to grow.
bool parseCsv(const std::string& text, CardList* out, std::string* error,
              size_t maxRows = kMaxListRows);

// Quotes a field for CSV when it needs it.
std::string csvField(const std::string& value);

// A field for a CSV file a person opens in a spreadsheet: as csvField, and
// a value a spreadsheet would take for a formula (one that begins with
// '=', '+', '-', '@', a tab or a carriage return) is kept as text by a
// single quote before it, inside double quotes.
std::string spreadsheetField(const std::string& value);

// Where the photos a list names are found: the entries of a ZIP archive
// (unpacked into a folder owned by the object and removed with it), or
// files in a folder (names relative to it, or absolute paths where the
// person allows them). Read-only after construction (an archive unpacks
// under its own lock), so it may be shared between threads.
class PhotoSource {
 public:
  virtual ~PhotoSource() = default;
  // The host path of the photo a row names, or "" with the reason.
  virtual std::string find(const std::string& name, std::string* why) const = 0;
};

// The most files a photo archive may hold: a photo for each row of the
// longest list, twice over.
inline constexpr size_t kMaxArchiveEntries = 2 * kMaxListRows;
// What all the photos of an archive may unpack to: this many times the
// archive's own size, and at least kMinArchiveUnpacked. Photos (JPEG, PNG)
// hardly shrink in an archive; a few megabytes that unpack to gigabytes
// are an attack on the PC's disk and time, not photos.
inline constexpr uint64_t kArchiveUnpackRatio = 20;
inline constexpr uint64_t kMinArchiveUnpacked = 64ull << 20;

// Unpacks the archive's files (not its folders), each when a row first
// asks for it, into a fresh folder under `workDir` (mode 0700, the files
// 0600: they are the person's photos). An entry is found by its whole name
// or, when that is unique, by its last part; entries larger than
// `maxEntryBytes` are refused when a row asks for them. All entries
// together may unpack to `maxTotalBytes` (0: kArchiveUnpackRatio times the
// archive's size, at least kMinArchiveUnpacked): an archive whose entries
// say they are larger is refused at once, and an entry that turns out
// larger than it said is refused when its bytes pass the bound. Null with
// the reason when the archive cannot be read or is refused.
std::unique_ptr<PhotoSource> openPhotoArchive(const std::string& zipPath,
                                              const std::string& workDir, std::string* error,
                                              size_t maxEntryBytes = 32u << 20,
                                              uint64_t maxTotalBytes = 0);

// Files under `folder`. With `allowAbsolute` (the person's own command
// line) a row may name any file by its absolute path. Without it, a row
// names a file inside the folder by a relative name: an absolute name,
// "..", a symbolic link that leads out of the folder and a missing file
// all get the one answer `there is no photo "NAME" in the photo folder`,
// so that the answer tells nothing about the files outside. find() gives
// the file's real path (no links left in it).
std::unique_ptr<PhotoSource> openPhotoFolder(const std::string& folder, bool allowAbsolute);

// The real path of the folder `name` (relative) under `root`, for photos
// a person names by folder on a page: "" and the one answer `there is no
// photo folder "NAME" under ROOT` for an absolute name, "..", a link that
// leads out of the root, a missing folder or a file.
std::string photoFolderUnder(const std::string& root, const std::string& name,
                             std::string* error);

}  // namespace tavik::cards
