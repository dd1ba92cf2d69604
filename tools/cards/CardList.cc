#include "tools/cards/CardList.h"

#include <zip.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

struct Record {
  int line = 0;
  std::vector<std::string> fields;
  bool blank = true;  // one empty unquoted field
};

// Splits CSV text into records. False when a quoted field is still open at
// the end of the text (its line in *openLine).
bool splitRecords(const std::string& text, size_t start, char separator,
                  std::vector<Record>* out, int* openLine) {
  int line = 1;
  Record rec;
  rec.line = 1;
  std::string field;
  bool quoted = false, wasQuoted = false;
  int quoteLine = 0;
  auto endField = [&] {
    if (wasQuoted || !field.empty() || !rec.fields.empty()) rec.blank = false;
    rec.fields.push_back(std::move(field));
    field.clear();
    wasQuoted = false;
  };
  auto endRecord = [&] {
    endField();
    if (!(rec.blank && rec.fields.size() == 1)) out->push_back(std::move(rec));
    rec = Record();
    rec.line = line;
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
      endRecord();
    } else {
      // Text after a closing quote is kept as it stands, as spreadsheets do.
      field += c;
    }
  }
  if (quoted) {
    *openLine = quoteLine;
    return false;
  }
  if (!field.empty() || wasQuoted || !rec.fields.empty()) endRecord();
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

bool parseCsv(const std::string& text, CardList* out, std::string* error) {
  size_t start = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  const char separator = separatorOf(text, start);
  std::vector<Record> records;
  int openLine = 0;
  if (!splitRecords(text, start, separator, &records, &openLine)) {
    *error = "a quoted field that begins on line " + std::to_string(openLine) + " is never closed";
    return false;
  }
  if (records.empty()) {
    *error = "the list is empty: a header row naming the columns is needed";
    return false;
  }
  CardList list;
  std::set<std::string> seen;
  for (const std::string& raw : records[0].fields) {
    const std::string name = trim(raw);
    if (!validUtf8(name)) {
      *error = "the header is not UTF-8 text";
      return false;
    }
    if (name.empty()) {
      *error = "column " + std::to_string(list.columns.size() + 1) + " of the header has no name";
      return false;
    }
    if (!seen.insert(name).second) {
      *error = "the header names the column \"" + name + "\" twice";
      return false;
    }
    list.columns.push_back(name);
  }
  for (size_t r = 1; r < records.size(); ++r) {
    ListRow row;
    row.line = records[r].line;
    row.fields = std::move(records[r].fields);
    const size_t want = list.columns.size();
    if (row.fields.size() < want) {
      row.error = "the row has " + std::to_string(row.fields.size()) + " of the " +
                  std::to_string(want) + " columns: \"" + list.columns[row.fields.size()] +
                  "\" is missing";
    } else if (row.fields.size() > want) {
      row.error = "the row has " + std::to_string(row.fields.size()) + " fields, the header " +
                  std::to_string(want) + " columns";
    }
    for (size_t f = 0; f < row.fields.size() && row.error.empty(); ++f) {
      const std::string column = f < want ? list.columns[f] : std::to_string(f + 1);
      if (!validUtf8(row.fields[f])) {
        row.error = "the field \"" + column + "\" is not UTF-8 text";
      } else if (row.fields[f].find('\0') != std::string::npos) {
        row.error = "the field \"" + column + "\" holds a NUL character";
      }
    }
    list.rows.push_back(std::move(row));
  }
  *out = std::move(list);
  return true;
}

std::string csvField(const std::string& value) {
  if (value.find_first_of(",;\"\r\n") == std::string::npos &&
      (value.empty() || (value.front() != ' ' && value.back() != ' '))) {
    return value;
  }
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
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

class ArchivePhotos : public PhotoSource {
 public:
  ~ArchivePhotos() override {
    if (zip_) zip_close(zip_);
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }

  bool open(const std::string& zipPath, const std::string& workDir, size_t maxEntry,
            std::string* error) {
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
    std::error_code ec;
    fs::create_directories(workDir, ec);
    std::string pattern = workDir + "/photos-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      *error = "cannot make a folder under " + workDir;
      return false;
    }
    folder_ = pattern;
    const zip_int64_t n = zip_get_num_entries(zip_, 0);
    std::map<std::string, int> lastParts;
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
      if (!name || !*name || name[std::strlen(name) - 1] == '/') continue;
      entries_[name] = static_cast<zip_uint64_t>(i);
      ++lastParts[fs::path(name).filename().string()];
    }
    for (const auto& [name, index] : entries_) {
      const std::string last = fs::path(name).filename().string();
      if (lastParts[last] == 1) byLastPart_[last] = index;
    }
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
    std::ofstream out(path, std::ios::binary);
    char buf[65536];
    size_t total = 0;
    zip_int64_t got = 0;
    // The stated size is checked again while reading: an entry may claim less.
    while ((got = zip_fread(file, buf, sizeof buf)) > 0 && total <= maxEntry_) {
      out.write(buf, got);
      total += static_cast<size_t>(got);
    }
    zip_fclose(file);
    out.close();
    if (got < 0 || total > maxEntry_ || !out) {
      std::error_code ec;
      fs::remove(path, ec);
      *why = "the archive's entry \"" + name + "\" cannot be unpacked";
      return "";
    }
    unpacked_[index] = path;
    return path;
  }

  zip_t* zip_ = nullptr;  // guarded by mutex_ after open()
  std::string folder_;
  size_t maxEntry_ = 0;
  std::map<std::string, zip_uint64_t> entries_;
  std::map<std::string, zip_uint64_t> byLastPart_;
  mutable std::mutex mutex_;
  mutable std::map<zip_uint64_t, std::string> unpacked_;  // guarded by mutex_
};

class FolderPhotos : public PhotoSource {
 public:
  FolderPhotos(std::string folder, bool allowAbsolute)
      : folder_(std::move(folder)), allowAbsolute_(allowAbsolute) {}

  std::string find(const std::string& name, std::string* why) const override {
    if (name.empty()) {
      *why = "the row names no photo";
      return "";
    }
    fs::path p(name);
    if (p.is_absolute() && !allowAbsolute_) {
      *why = "the photo \"" + name + "\" must be named relative to the photo folder";
      return "";
    }
    for (const auto& part : p) {
      if (part == "..") {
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

 private:
  std::string folder_;
  bool allowAbsolute_;
};

}  // namespace

std::unique_ptr<PhotoSource> openPhotoArchive(const std::string& zipPath,
                                              const std::string& workDir, std::string* error,
                                              size_t maxEntryBytes) {
  auto photos = std::make_unique<ArchivePhotos>();
  if (!photos->open(zipPath, workDir, maxEntryBytes, error)) return nullptr;
  return photos;
}

std::unique_ptr<PhotoSource> openPhotoFolder(const std::string& folder, bool allowAbsolute) {
  return std::make_unique<FolderPhotos>(folder, allowAbsolute);
}

}  // namespace tavik::cards
