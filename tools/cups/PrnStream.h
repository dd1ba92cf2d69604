// The backend's input: print images ("CP" frames, one per card side), as
// the filter writes them or as a PRN file holds them, read one card at a
// time. A front image followed by a back image is one two-sided card; any
// other image is a card of its own. Internal to tools/cups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavik::cups {

// The side byte of a print image names a back (protocol/PrnFormat.h).
bool isBackImage(const std::vector<uint8_t>& image);

struct Card {
  std::vector<std::vector<uint8_t>> sides;  // one image, or front then back
  bool twoSided() const { return sides.size() == 2; }
};

// Reads whole print images from a file descriptor (the job file or
// standard input); never holds more than two images at once. With
// `copies` above one the file (which must be seekable) is read again from
// its start that many times, each copy's cards whole: a front at the end
// of one copy never pairs with a back at the start of the next.
class PrnReader {
 public:
  explicit PrnReader(int fd, int copies = 1) : fd_(fd), copiesLeft_(copies) {}

  // The next card: 1 when one was read, 0 at the end of the input, -1 when
  // the input is not print images or ends inside one (reason in error()).
  int next(Card* card);
  const std::string& error() const { return error_; }

 private:
  // One whole image into *out: 1, 0 at a clean end, -1 on bad data.
  int readImage(std::vector<uint8_t>* out);
  bool readFully(uint8_t* data, size_t size, bool* cleanEnd);
  // At the end of a copy: the start of the next one; false when none is
  // left, or (error() says) the data cannot be read again.
  bool nextCopy();

  int fd_;
  int copiesLeft_;  // this one included
  std::vector<uint8_t> pending_;  // an image read ahead that was not a back; empty: none
  bool failed_ = false;  // the data after the last card was broken
  std::string error_;
};

}  // namespace tavik::cups
