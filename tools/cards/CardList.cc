#include "tools/cards/CardList.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

namespace tavik::cards {

namespace fs = std::filesystem;

namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not well formed
// (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8Length(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t v = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kLeast[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  return n;
}

bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The separator the header uses: the one of ',' and ';' that occurs more
// often outside quotes in the first line.
char separatorOf(const std::string& text, size_t start) {
  size_t commas = 0, semicolons = 0;
  bool quoted = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n' || c == '\r') break;
    if (c == ',') ++commas;
    if (c == ';') ++semicolons;
  }
  return semicolons > commas ? ';' : ',';
}

// Splits CSV text into records and hands each to `take(line, fields)`
// (blank lines left out) as soon as it ends; `take` returns false to stop
// the reading. The fields are handed over at their exact size, so a long
// list holds no spare capacity. False when a quoted field is still open at
// the end of the text (its line in *openLine).
template <typename Take>
bool splitRecords(const std::string& text, size_t start, char separator, Take take,
                  int* openLine) {
  int line = 1;
  int recordLine = 1;
  std::vector<std::string> fields;  // the record so far; reused
  std::string field;                // the field so far; reused
  bool quoted = false, wasQuoted = false, blank = true;
  int quoteLine = 0;
  auto endField = [&] {
    if (wasQuoted || !field.empty() || !fields.empty()) blank = false;
    fields.emplace_back(field);  // a copy of its own size
    field.clear();
    wasQuoted = false;
  };
  // False when `take` asked to stop.
  auto endRecord = [&] {
    endField();
    bool more = true;
    if (!(blank && fields.size() == 1)) {
      std::vector<std::string> exact;
      exact.reserve(fields.size());
      for (std::string& f : fields) exact.push_back(std::move(f));
      more = take(recordLine, std::move(exact));
    }
    fields.clear();
    blank = true;
    recordLine = line;
    return more;
  };
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        if (c == '\n') ++line;
        field += c;
      }
      continue;
    }
    if (c == '"' && field.empty() && !wasQuoted) {
      quoted = wasQuoted = true;
      quoteLine = line;
    } else if (c == separator) {
      endField();
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++line;
      if (!endRecord()) return true;
    } else {
      // Text after a closing quote is kept as it stands, as spreadsheets do.
      field += c;
    }
  }
  if (quoted) {
    *openLine = quoteLine;
    return false;
  }
  if (!field.empty() || wasQuoted || !fields.empty()) endRecord();
  return true;
}

// Blanks around a column name, and byte-order marks before it (invisible,
// and never meant as part of a name), are dropped.
std::string trim(std::string s) {
  while (s.compare(0, 3, "\xEF\xBB\xBF") == 0 || (!s.empty() && (s[0] == ' ' || s[0] == '\t'))) {
    s.erase(0, s[0] == ' ' || s[0] == '\t' ? 1 : 3);
  }
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

}  // namespace

namespace {

// Why a row cannot be used, or "".
std::string rowError(const std::vector<std::string>& columns, const std::vector<std::string>& fields) {
  const size_t want = columns.size();
  if (fields.size() < want) {
    return "the row has " + std::to_string(fields.size()) + " of the " + std::to_string(want) +
           " columns: \"" + columns[fields.size()] + "\" is missing";
  }
  if (fields.size() > want) {
    return "the row has " + std::to_string(fields.size()) + " fields, the header " +
           std::to_string(want) + " columns";
  }
  for (size_t f = 0; f < fields.size(); ++f) {
    if (!validUtf8(fields[f])) return "the field \"" + columns[f] + "\" is not UTF-8 text";
    if (fields[f].find('\0') != std::string::npos) {
      return "the field \"" + columns[f] + "\" holds a NUL character";
    }
  }
  return "";
}

// The header's column names, or false with the reason.
bool readHeader(const std::vector<std::string>& fields, std::vector<std::string>* columns,
                std::string* error) {
  std::set<std::string> seen;
  for (const std::string& raw : fields) {
    const std::string name = trim(raw);
    if (!validUtf8(name)) {
      *error = "the header is not UTF-8 text";
      return false;
    }
    if (name.empty()) {
      *error = "column " + std::to_string(columns->size() + 1) + " of the header has no name";
      return false;
    }
    if (!seen.insert(name).second) {
      *error = "the header names the column \"" + name + "\" twice";
      return false;
    }
    columns->push_back(name);
  }
  return true;
}

}  // namespace

bool parseCsv(const std::string& text, CardList* out, std::string* error, size_t maxRows) {
  size_t start = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  const char separator = separatorOf(text, start);
  CardList list;
  // Room for every line once, so that the rows are never copied to grow.
  const size_t lines = static_cast<size_t>(std::count(text.begin() + static_cast<long>(start), text.end(), '\n'));
  list.rows.reserve(std::min(lines + 1, maxRows));
  bool header = true, headerBad = false, tooMany = false;
  int openLine = 0;
  auto take = [&](int line, std::vector<std::string>&& fields) {
    if (header) {
      header = false;
      headerBad = !readHeader(fields, &list.columns, error);
      return !headerBad;
    }
    if (list.rows.size() == maxRows) {
      tooMany = true;
      return false;
    }
    ListRow row;
    row.line = line;
    row.error = rowError(list.columns, fields);
    row.fields = std::move(fields);
    list.rows.push_back(std::move(row));
    return true;
  };
  if (!splitRecords(text, start, separator, take, &openLine)) {
    *error = "a quoted field that begins on line " + std::to_string(openLine) + " is never closed";
    return false;
  }
  if (headerBad) return false;
  if (header) {
    *error = "the list is empty: a header row naming the columns is needed";
    return false;
  }
  if (tooMany) {
    *error = "the list has more than " + std::to_string(maxRows) +
             " rows, more than one run takes: print it as several lists";
    return false;
  }
  list.rows.shrink_to_fit();
  *out = std::move(list);
  return true;
}

namespace {

std::string quoted(const std::string& value, const char* prefix) {
  std::string out = "\"";
  out += prefix;
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string csvField(const std::string& value) {
  if (value.find_first_of(",;\"\r\n") == std::string::npos &&
      (value.empty() || (value.front() != ' ' && value.back() != ' '))) {
    return value;
  }
  return quoted(value, "");
}

std::string spreadsheetField(const std::string& value) {
  static constexpr char kFormulaStarts[] = {'=', '+', '-', '@', '\t', '\r'};
  const bool formula =
      !value.empty() && std::find(std::begin(kFormulaStarts), std::end(kFormulaStarts),
                                  value.front()) != std::end(kFormulaStarts);
  return formula ? quoted(value, "'") : csvField(value);
}

namespace {

std::string extensionOf(const std::string& name) {
  const std::string ext = fs::path(name).extension().string();
  std::string clean;
  for (char c : ext) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.') clean += c;
  }
  return clean.size() > 8 ? "" : clean;
}

std::string mib(uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

// Writes all of `n` bytes; false on a failed write.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

class ArchivePhotos : public PhotoSource {
 public:
  ~ArchivePhotos() override {
    if (zip_) zip_close(zip_);
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  bool open(const std::string& zipPath, const std::string& workDir, size_t maxEntry,
            uint64_t maxTotal, std::string* error) {
    maxEntry_ = maxEntry;
    int code = 0;
    zip_ = zip_open(zipPath.c_str(), ZIP_RDONLY, &code);
    if (!zip_) {
      zip_error_t e;
      zip_error_init_with_code(&e, code);
      *error = "the photo archive cannot be read: " + std::string(zip_error_strerror(&e));
      zip_error_fini(&e);
      return false;
    }
    if (maxTotal == 0) {
      std::error_code ec;
      const uint64_t size = fs::file_size(zipPath, ec);
      maxTotal = std::max(kMinArchiveUnpacked, ec ? 0 : size * kArchiveUnpackRatio);
    }
    maxTotal_ = maxTotal;
    const zip_int64_t n = zip_get_num_entries(zip_, 0);
    if (n < 0 || static_cast<uint64_t>(n) > kMaxArchiveEntries) {
      *error = "the photo archive holds more than " + std::to_string(kMaxArchiveEntries) + " files";
      return false;
    }
    std::map<std::string, int> lastParts;
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
      if (!name || !*name || name[std::strlen(name) - 1] == '/') continue;
      zip_stat_t st;
      if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
          (st.valid & ZIP_STAT_SIZE)) {
        total += std::min<uint64_t>(st.size, maxEntry_ + 1ull);  // larger ones are never unpacked
      }
      entries_[name] = static_cast<zip_uint64_t>(i);
      ++lastParts[fs::path(name).filename().string()];
    }
    if (total > maxTotal_) {
      *error = "the photo archive unpacks to " + mib(total) + ", more than the " + mib(maxTotal_) +
               " allowed for an archive of its size";
      return false;
    }
    for (const auto& [name, index] : entries_) {
      const std::string last = fs::path(name).filename().string();
      if (lastParts[last] == 1) byLastPart_[last] = index;
    }
    std::error_code ec;
    fs::create_directories(workDir, ec);
    std::string pattern = workDir + "/photos-XXXXXX";
    if (!mkdtemp(pattern.data())) {  // mode 0700
      *error = "cannot make a folder under " + workDir;
      return false;
    }
    folder_ = pattern;
    return true;
  }

  std::string find(const std::string& name, std::string* why) const override {
    auto whole = entries_.find(name);
    auto last = byLastPart_.find(name);
    if (whole == entries_.end() && last == byLastPart_.end()) {
      *why = "the photo archive holds no file \"" + name + "\"";
      return "";
    }
    const zip_uint64_t index = whole != entries_.end() ? whole->second : last->second;
    std::lock_guard<std::mutex> lock(mutex_);
    auto done = unpacked_.find(index);
    if (done != unpacked_.end()) return done->second;
    return unpack(index, name, why);
  }

 private:
  // Called with mutex_ held.
  std::string unpack(zip_uint64_t index, const std::string& name, std::string* why) const {
    zip_stat_t st;
    if (zip_stat_index(zip_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      *why = "the archive's entry \"" + name + "\" cannot be read";
      return "";
    }
    if (st.size > maxEntry_) {
      *why = "the photo \"" + name + "\" is larger than " + std::to_string(maxEntry_ >> 20) + " MiB";
      return "";
    }
    zip_file_t* file = zip_fopen_index(zip_, index, 0);
    if (!file) {
      *why = "the archive's entry \"" + name + "\" cannot be unpacked";
      return "";
    }
    const std::string path = folder_ + "/" + std::to_string(index) + extensionOf(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    char buf[65536];
    uint64_t total = 0;
    zip_int64_t got = 0;
    bool written = fd >= 0;
    // The stated size is checked again while reading: an entry may claim
    // less, and so may all of them together.
    while (written && (got = zip_fread(file, buf, sizeof buf)) > 0) {
      total += static_cast<uint64_t>(got);
      if (total > maxEntry_ || unpackedBytes_ + total > maxTotal_) break;
      written = writeAll(fd, buf, static_cast<size_t>(got));
    }
    zip_fclose(file);
    if (fd >= 0 && ::close(fd) != 0) written = false;
    const bool tooLarge = total > maxEntry_ || unpackedBytes_ + total > maxTotal_;
    if (got < 0 || tooLarge || !written) {
      std::error_code ec;
      fs::remove(path, ec);
      *why = tooLarge && total <= maxEntry_
                 ? "the photos of the archive unpack to more than " + mib(maxTotal_)
                 : "the archive's entry \"" + name + "\" cannot be unpacked";
      return "";
    }
    unpackedBytes_ += total;
    unpacked_[index] = path;
    return path;
  }

  zip_t* zip_ = nullptr;  // guarded by mutex_ after open()
  std::string folder_;
  size_t maxEntry_ = 0;
  uint64_t maxTotal_ = 0;
  std::map<std::string, zip_uint64_t> entries_;
  std::map<std::string, zip_uint64_t> byLastPart_;
  mutable std::mutex mutex_;
  mutable std::map<zip_uint64_t, std::string> unpacked_;  // guarded by mutex_
  mutable uint64_t unpackedBytes_ = 0;                    // guarded by mutex_
};

// The real path of `path` (every link followed), or "".
std::string realPath(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : std::string();
}

// Whether the real path `inner` is `outer` or lies inside it.
bool within(const std::string& outer, const std::string& inner) {
  if (outer.empty() || inner.empty()) return false;
  if (outer == "/") return inner[0] == '/';
  return inner == outer || (inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/');
}

// A name relative to a folder that does not climb out of it by itself.
bool relativeName(const std::string& name) {
  const fs::path p(name);
  if (name.empty() || p.is_absolute() || p.has_root_name()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

class FolderPhotos : public PhotoSource {
 public:
  FolderPhotos(std::string folder, bool allowAbsolute)
      : folder_(std::move(folder)), real_(realPath(folder_)), allowAbsolute_(allowAbsolute) {}

  std::string find(const std::string& name, std::string* why) const override {
    if (name.empty()) {
      *why = "the row names no photo";
      return "";
    }
    if (allowAbsolute_) return findAnywhere(name, why);
    // One answer for every name that does not lead to a photo inside the
    // folder, whatever the reason: a page must not learn which files
    // exist elsewhere on this PC.
    const std::string real = relativeName(name) ? realPath(folder_ + "/" + name) : "";
    std::error_code ec;
    if (!within(real_, real) || !fs::is_regular_file(real, ec)) {
      *why = "there is no photo \"" + name + "\" in the photo folder";
      return "";
    }
    return real;
  }

 private:
  // The person's own command line: any file they name.
  std::string findAnywhere(const std::string& name, std::string* why) const {
    const fs::path p(name);
    for (const auto& part : p) {
      if (part == ".." && !p.is_absolute()) {
        *why = "the photo \"" + name + "\" lies outside the photo folder";
        return "";
      }
    }
    const fs::path full = p.is_absolute() ? p : fs::path(folder_) / p;
    std::error_code ec;
    if (!fs::is_regular_file(full, ec)) {
      *why = "there is no photo file \"" + full.string() + "\"";
      return "";
    }
    return full.string();
  }

  std::string folder_;
  std::string real_;  // "" when the folder is not there
  bool allowAbsolute_;
};

}  // namespace

std::unique_ptr<PhotoSource> openPhotoArchive(const std::string& zipPath,
                                              const std::string& workDir, std::string* error,
                                              size_t maxEntryBytes, uint64_t maxTotalBytes) {
  auto photos = std::make_unique<ArchivePhotos>();
  if (!photos->open(zipPath, workDir, maxEntryBytes, maxTotalBytes, error)) return nullptr;
  return photos;
}

std::unique_ptr<PhotoSource> openPhotoFolder(const std::string& folder, bool allowAbsolute) {
  return std::make_unique<FolderPhotos>(folder, allowAbsolute);
}

std::string photoFolderUnder(const std::string& root, const std::string& name,
                             std::string* error) {
  const std::string realRoot = realPath(root);
  const std::string real =
      name == "." ? realRoot : relativeName(name) ? realPath(root + "/" + name) : "";
  std::error_code ec;
  if (!within(realRoot, real) || !fs::is_directory(real, ec)) {
    *error = "there is no photo folder \"" + name + "\" under " + root;
    return "";
  }
  return real;
}

}  // namespace tavik::cards
