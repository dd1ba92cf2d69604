/*
 * Splits the backend's input into cards. readFully reads an exact byte count and tells a clean end
 * from a cut one. readImage reads a raw header, checks it as a CP frame, then reads the rest of
 * the image at the length it gives. next pairs a front with a following back and keeps any other
 * image in pending_ as the next card's first side. nextCopy rewinds the file for each further
 * copy, and failed_ holds an error that follows a whole card until the next call.
 */
#include "tools/cups/PrnStream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/PrnFormat.h"
#include "protocol/TvnpPacket.h"

namespace tavik::cups {
namespace {

constexpr size_t kSideByte = 3;
// A print image starts with its header; nothing shorter prints.
constexpr uint32_t kMinImage = prn::kHeaderSize;

}  // namespace

bool isBackImage(const std::vector<uint8_t>& image) {
  // The image must reach past index 3 to have a side byte.
  return image.size() > kSideByte && prn::isBackSide(image[kSideByte]);
}

bool PrnReader::readFully(uint8_t* data, size_t size, bool* cleanEnd) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd_, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = std::string("reading the print data: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) {
      *cleanEnd = got == 0;
      if (got != 0) error_ = "the print data ends inside a print image";
      return false;
    }
    got += size_t(n);
  }
  return true;
}

int PrnReader::readImage(std::vector<uint8_t>* out) {
  uint8_t head[tvnp::kRawHeaderSize];
  bool cleanEnd = false;
  if (!readFully(head, sizeof head, &cleanEnd)) return cleanEnd ? 0 : -1;
  uint32_t length = 0;
  // The length covers the whole image, header included: the rest read is that length minus the
  // header already read.
  if (!tvnp::rawHeaderValid(head, 'C', 'P', &length) || length < kMinImage) {
    error_ = "the print data is not a card print image (it must be CP frames)";
    return -1;
  }
  out->assign(head, head + sizeof head);
  out->resize(length);
  if (!readFully(out->data() + sizeof head, length - sizeof head, &cleanEnd)) {
    if (error_.empty()) error_ = "the print data ends inside a print image";
    return -1;
  }
  return 1;
}

bool PrnReader::nextCopy() {
  // copiesLeft_ counts the current copy, so copies=3 rewinds twice.
  if (copiesLeft_ <= 1) return false;
  // A pipe cannot seek, so asking for copies from standard input fails here.
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    error_ = std::string("the print data cannot be read again for its copies: ") +
             std::strerror(errno);
    failed_ = true;
    return false;
  }
  --copiesLeft_;
  return true;
}

int PrnReader::next(Card* card) {
  card->sides.clear();
  if (failed_) return -1;
  std::vector<uint8_t> first;
  if (!pending_.empty()) {  // an image is never empty: it has its header
    first.swap(pending_);
  } else {
    int r = readImage(&first);
    // pending_ is empty at a clean end, so the rewind starts the next copy with a fresh card.
    if (r == 0 && nextCopy()) r = readImage(&first);
    // A clean end with failed_ set means the rewind failed.
    if (r == 0 && failed_) return -1;
    if (r <= 0) return r;
  }
  card->sides.push_back(std::move(first));
  if (isBackImage(card->sides[0])) return 1;  // a back on its own
  std::vector<uint8_t> second;
  int r = readImage(&second);
  if (r < 0) {
    // The card read so far is whole; the broken data fails the next call.
    failed_ = true;
    return 1;
  }
  // At the end of the input, including a copy's end, the front stands alone; any rewind comes on
  // the next call.
  if (r == 0) return 1;
  if (isBackImage(second)) {
    card->sides.push_back(std::move(second));
  } else {
    pending_.swap(second);
  }
  return 1;
}

}  // namespace tavik::cups
