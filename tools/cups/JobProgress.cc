/*
 * Keeps a job's per-card progress in a record file so that a rerun of the job can skip cards. The
 * constructor derives the path, load reads and checks an earlier run's record, and next chains a
 * SHA-256 digest over each card's images and says whether that record covers the card. confirm and
 * markUnknown add the digest that next last computed and rewrite the whole record through a
 * temporary file and a rename; finish deletes it. The record holds a magic line, the queue, the
 * job, one "card" or "unknown" line per digest, and a closing "check" line hashing all of the
 * lines before it.
 */
#include "tools/cups/JobProgress.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

namespace tavik::cups {
namespace {

constexpr char kMagic[] = "tavik-cups-progress 1";
constexpr size_t kDigestHex = 64;
// A record names at most this many cards: more is not a record of ours.
constexpr size_t kMaxCards = 1000000;

// Lowercase hex with the high nibble first, two characters per byte: a 32-byte SHA-256 gives the
// 64 characters that kDigestHex expects.
std::string hexOf(const unsigned char* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of the parts one after the other, in hex.
std::string sha256(const std::vector<std::pair<const void*, size_t>>& parts) {
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Any OpenSSL failure gives "", which never equals a 64-character record digest, so such a card
  // is never skipped.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  for (const auto& [data, size] : parts)
    if (EVP_DigestUpdate(ctx.get(), data, size) != 1) return "";
  if (EVP_DigestFinal_ex(ctx.get(), md, &length) != 1) return "";
  return hexOf(md, length);
}

bool isHexDigest(const std::string& s) {
  if (s.size() != kDigestHex) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Queue names and job ids become part of a file name: only the characters
// that cannot leave the folder.
std::string safeName(const std::string& s) {
  std::string out;
  for (char c : s)
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  return out;
}

bool isJobId(const std::string& s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string progressFolder(const std::string& cacheDir) {
  return cacheDir.empty() ? std::string() : cacheDir + "/tavik/jobs";
}

JobProgress::JobProgress(std::string folder, std::string queue, std::string job)
    : queue_(std::move(queue)), job_(std::move(job)) {
  // path_ stays empty without a folder, with a queue name of "", or when the job id is not
  // decimal; then load returns 0 and the writing methods do nothing.
  if (!folder.empty() && isJobId(job_) && !queue_.empty())
    path_ = folder + "/" + safeName(queue_) + "-" + job_ + ".progress";
}

std::string JobProgress::recordText() const {
  // For queue "q", job "7" and one card: the magic line, "queue q", "job 7", "card " plus 64 hex
  // digits, then the check line.
  std::string text = std::string(kMagic) + "\nqueue " + queue_ + "\njob " + job_ + "\n";
  for (size_t i = 0; i < confirmed_.size(); ++i)
    text += (unknown_[i] ? "unknown " : "card ") + confirmed_[i] + "\n";
  return text + "check " + sha256({{text.data(), text.size()}}) + "\n";
}

bool JobProgress::parseRecord(const std::string& text, const std::string& queue,
                              const std::string& job, std::vector<std::string>* digests,
                              std::vector<bool>* unknown) {
  digests->clear();
  std::vector<bool> kinds;
  const size_t check = text.rfind("check ");
  // The last "check " must begin a line. The comparison that follows must cover everything up to
  // the end, so a cut-off file or trailing bytes fail.
  if (check == std::string::npos || (check > 0 && text[check - 1] != '\n')) return false;
  const std::string body = text.substr(0, check);
  if (text.substr(check) != "check " + sha256({{body.data(), body.size()}}) + "\n") return false;
  std::istringstream in(body);
  std::string line;
  if (!std::getline(in, line) || line != kMagic) return false;
  if (!std::getline(in, line) || line != "queue " + queue) return false;
  if (!std::getline(in, line) || line != "job " + job) return false;
  while (std::getline(in, line)) {
    const bool isUnknown = line.rfind("unknown ", 0) == 0;
    // 8 and 5 are the lengths of "unknown " and "card ".
    const size_t at = isUnknown ? 8 : 5;
    // One bad line, or more than kMaxCards lines, empties the digests; `unknown` is assigned only
    // on success.
    if ((!isUnknown && line.rfind("card ", 0) != 0) || !isHexDigest(line.substr(at)) ||
        digests->size() >= kMaxCards) {
      digests->clear();
      return false;
    }
    digests->push_back(line.substr(at));
    kinds.push_back(isUnknown);
  }
  if (unknown != nullptr) *unknown = std::move(kinds);
  return true;
}

int JobProgress::cardsUnknown() const {
  int n = 0;
  for (bool u : unknown_) n += u;
  return n;
}

int JobProgress::load() {
  // Cleared first, so that a failed load leaves nothing to skip.
  earlier_.clear();
  earlierUnknown_.clear();
  if (path_.empty()) return 0;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file is a first run and sets no note; O_NOFOLLOW makes a symlink at the path fail
    // to open.
    if (errno != ENOENT) note_ = "cannot read " + path_ + ": " + std::strerror(errno);
    return 0;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  // A line takes at most 73 bytes, so 128 per card bounds a valid record. Text past that bound is
  // dropped and fails the check.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 128 * kMaxCards)
    text.append(buffer, size_t(n));
  ::close(fd);
  if (n < 0 || !parseRecord(text, queue_, job_, &earlier_, &earlierUnknown_)) {
    earlier_.clear();
    earlierUnknown_.clear();
    note_ = "the record " + path_ + " is damaged or not this job's; it is not trusted";
    return 0;
  }
  int printed = 0;
  // Only confirmed cards count; unknown ones are left out.
  for (bool u : earlierUnknown_) printed += !u;
  return printed;
}

bool JobProgress::next(const Card& card) {
  // The digest input is the previous digest's hex text, then each side as a 4-byte big-endian
  // length and its bytes: a 300-byte side gives 00 00 01 2C. The lengths keep a different split
  // between sides from giving the same digest.
  std::vector<std::pair<const void*, size_t>> parts = {{chain_.data(), chain_.size()}};
  std::vector<uint8_t> lengths;
  lengths.reserve(card.sides.size() * 4);
  for (const auto& side : card.sides) {
    const uint32_t n = uint32_t(side.size());
    for (int shift = 24; shift >= 0; shift -= 8) lengths.push_back(uint8_t(n >> shift));
  }
  for (size_t i = 0; i < card.sides.size(); ++i) {
    parts.push_back({lengths.data() + 4 * i, 4});
    parts.push_back({card.sides[i].data(), card.sides[i].size()});
  }
  chain_ = sha256(parts);
  ++read_;
  const size_t index = size_t(read_ - 1);
  lastUnknown_ = false;
  // confirmed_ must already hold a digest for every card before this one, so a card is skipped
  // only when all cards before it are on record in this run.
  if (index < earlier_.size() && earlier_[index] == chain_ && confirmed_.size() == index) {
    // The skipped card goes into the new record, so the rewrite keeps it.
    confirmed_.push_back(chain_);
    unknown_.push_back(earlierUnknown_[index]);
    lastUnknown_ = earlierUnknown_[index];
    return true;
  }
  // Other data from here on: what the earlier run printed after this
  // point is not this job's any more.
  if (index < earlier_.size()) {
    // Cutting the earlier run's later digests keeps them out of this record and stops any later
    // card from matching them.
    earlier_.resize(index);
    earlierUnknown_.resize(index);
  }
  return false;
}

int JobProgress::confirm() {
  confirmed_.push_back(chain_);
  unknown_.push_back(false);
  return write();
}

int JobProgress::markUnknown() {
  confirmed_.push_back(chain_);
  unknown_.push_back(true);
  return write();
}

int JobProgress::write() {
  if (path_.empty()) return 0;
  // Errors creating the folder are ignored here; the open below reports the failure.
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  const std::string temp = path_ + ".new";
  const std::string text = recordText();
  // O_TRUNC discards a leftover ".new" from a killed run, and O_NOFOLLOW refuses a symlink at that
  // path.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    note_ = "cannot write " + temp + ": " + std::strerror(errno);
    return -1;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // fsync runs before the rename, so the renamed file holds the whole text. On failure the
  // temporary file goes and the old record stays.
  const bool written = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path_.c_str()) != 0) {
    note_ = "cannot write " + path_ + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return -1;
  }
  return 0;
}

void JobProgress::finish() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void JobProgress::prune(const std::string& folder, int days) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Any name containing ".progress" counts, such as "q-7.progress".
    if (name.find(".progress") == std::string::npos) continue;
    const auto written = entry.last_write_time(ec);
    // An entry whose time cannot be read is kept. An unreadable folder sets ec and yields no
    // entries.
    if (!ec && now - written > std::chrono::hours(24 * days))
      std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace tavik::cups
