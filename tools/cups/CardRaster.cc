#include "tools/cups/CardRaster.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/ResultCodes.h"
#include "render/PrnImage.h"

namespace tavik::cups {
namespace {

// How raster pixels become the colour panel's blue-green-red samples.
enum class PixelKind { kRgb, kWhite, kBlack, kUnsupported };

PixelKind pixelKind(const cups_page_header2_t& h) {
  if (h.cupsBitsPerColor != 8 || h.cupsColorOrder != CUPS_ORDER_CHUNKED)
    return PixelKind::kUnsupported;
  switch (h.cupsColorSpace) {
    case CUPS_CSPACE_RGB:
    case CUPS_CSPACE_SRGB:
    case CUPS_CSPACE_ADOBERGB:
      return h.cupsBitsPerPixel == 24 ? PixelKind::kRgb : PixelKind::kUnsupported;
    case CUPS_CSPACE_W:
    case CUPS_CSPACE_SW:
      return h.cupsBitsPerPixel == 8 ? PixelKind::kWhite : PixelKind::kUnsupported;
    case CUPS_CSPACE_K:
      return h.cupsBitsPerPixel == 8 ? PixelKind::kBlack : PixelKind::kUnsupported;
    default:
      return PixelKind::kUnsupported;
  }
}

// A line's pixels into `out`, left to right, or right to left when
// `reversed` (out is then the line's last pixel's place).
void toBgr(PixelKind kind, const uint8_t* in, unsigned width, uint8_t* out, bool reversed) {
  const ptrdiff_t step = reversed ? -3 : 3;
  if (reversed) out += 3 * (size_t(width) - 1);
  for (unsigned x = 0; x < width; ++x, out += step) {
    switch (kind) {
      case PixelKind::kRgb:
        out[0] = in[3 * x + 2];
        out[1] = in[3 * x + 1];
        out[2] = in[3 * x];
        break;
      case PixelKind::kWhite:
        out[0] = out[1] = out[2] = in[x];
        break;
      default:  // black: the sample is the amount of ink
        out[0] = out[1] = out[2] = static_cast<uint8_t>(255 - in[x]);
        break;
    }
  }
}

// The setting in field f, or `fallback` when the header leaves it at 0 or
// holds a value the table does not know.
template <size_t N>
uint32_t pick(const cups_page_header2_t& h, int f, const uint32_t (&values)[N], uint32_t fallback) {
  const unsigned v = h.cupsInteger[f];
  return v >= 1 && v <= N ? values[v - 1] : fallback;
}

// A raster within kFitSlack pixels of the card on each side is the card
// itself, rounded by whoever made it: it is placed pixel for pixel,
// centred, cropped where it is larger and white where it is smaller. An
// odd pixel goes to the same edge of the card whichever way the page is
// held: the right or the bottom of the card held landscape, which are the
// bottom and the left of the card held portrait (the print image holds a
// landscape card turned a quarter clockwise). So a page and the same page
// turned make the same print image.
void placeUnscaled(const cv::Mat& raster, cv::Mat& colour) {
  const int w = std::min(raster.cols, colour.cols), h = std::min(raster.rows, colour.rows);
  const bool portrait = colour.rows > colour.cols;
  // Where the centred part starts: an odd pixel left over goes after it,
  // or before it across a portrait card.
  auto start = [](int spare, bool oddFirst) { return oddFirst ? (spare + 1) / 2 : spare / 2; };
  const cv::Rect from(start(raster.cols - w, portrait), start(raster.rows - h, false), w, h);
  const cv::Rect to(start(colour.cols - w, portrait), start(colour.rows - h, false), w, h);
  colour.setTo(cv::Scalar(255, 255, 255));
  raster(from).copyTo(colour(to));
}

void placeScaled(const cv::Mat& raster, cv::Mat& colour) {
  if (std::abs(raster.cols - colour.cols) <= kFitSlack &&
      std::abs(raster.rows - colour.rows) <= kFitSlack)
    return placeUnscaled(raster, colour);
  const double scale =
      std::min(double(colour.cols) / raster.cols, double(colour.rows) / raster.rows);
  const int w = std::clamp(int(std::lround(raster.cols * scale)), 1, colour.cols);
  const int h = std::clamp(int(std::lround(raster.rows * scale)), 1, colour.rows);
  cv::Mat target = colour(cv::Rect((colour.cols - w) / 2, (colour.rows - h) / 2, w, h));
  cv::resize(raster, target, target.size(), 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
}

}  // namespace

cups_page_header2_t rgbRasterHeader(unsigned width, unsigned height) {
  cups_page_header2_t h{};
  h.cupsWidth = width;
  h.cupsHeight = height;
  h.cupsBitsPerColor = 8;
  h.cupsBitsPerPixel = 24;
  h.cupsBytesPerLine = width * 3;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.cupsColorSpace = CUPS_CSPACE_RGB;
  h.HWResolution[0] = h.HWResolution[1] = 300;
  return h;
}

LineSource rgbLinesOf(const cv::Mat& bgr) {
  auto next = std::make_shared<int>(0);
  return [bgr, next](uint8_t* line, size_t bytes) {
    if (*next >= bgr.rows || bytes < size_t(bgr.cols) * 3) return false;
    const uint8_t* row = bgr.ptr<uint8_t>((*next)++);
    for (int x = 0; x < bgr.cols; ++x) {
      line[3 * x] = row[3 * x + 2];
      line[3 * x + 1] = row[3 * x + 1];
      line[3 * x + 2] = row[3 * x];
    }
    return true;
  };
}

CardSettings settingsFromHeader(const cups_page_header2_t& h) {
  static constexpr uint32_t kRibbons[] = {0, 1, 3, 4};
  static constexpr uint32_t kNoYes[] = {0, 1};
  static constexpr uint32_t kDithers[] = {kDitherThreshold, kDitherRandom, kDitherDiffusion,
                                          kDitherHalftone};
  static constexpr uint32_t kModes[] = {kQualityStandard, kQualityPartial};
  static constexpr uint32_t kLaminations[] = {kLaminationNo, kLaminationTop, kLaminationBottom,
                                              kLaminationBoth};
  static constexpr uint32_t kEjects[] = {kEjectYes, kEjectNo};
  static constexpr uint32_t kSides[] = {uint32_t(kSideFront), uint32_t(kSideBack)};
  CardSettings s;
  s.ribbon = int(pick(h, field::kRibbon, kRibbons, uint32_t(s.ribbon)));
  s.blackOnResin = pick(h, field::kBlackOnResin, kNoYes, s.blackOnResin) != 0;
  s.overlay = pick(h, field::kOverlay, kNoYes, s.overlay) != 0;
  s.dither = pick(h, field::kDither, kDithers, s.dither);
  s.quality = pick(h, field::kMode, kModes, s.quality);
  s.lamination = pick(h, field::kLamination, kLaminations, s.lamination);
  s.eject = pick(h, field::kEject, kEjects, s.eject);
  s.side = int(pick(h, field::kSide, kSides, uint32_t(s.side)));
  // The near-black level is carried as the level + 1, up to 128.
  const unsigned level = h.cupsInteger[field::kBlackLevel];
  if (level >= 1 && level <= 129) s.blackLevel = int(level - 1);
  s.resinStrokesOnly = pick(h, field::kResinStrokes, kNoYes, s.resinStrokesOnly) != 0;
  return s;
}

std::string loadRasterPage(const cups_page_header2_t& h, const LineSource& source,
                           const CardSettings& settings, const PagePlacement& placement,
                           PrintPage* page) {
  const PixelKind kind = pixelKind(h);
  if (kind == PixelKind::kUnsupported)
    return "unsupported raster: " + std::to_string(h.cupsBitsPerColor) + " bits per colour, " +
           "colour space " + std::to_string(int(h.cupsColorSpace)) + ", order " +
           std::to_string(int(h.cupsColorOrder)) + " (the driver takes 8-bit RGB or grey)";
  if (h.cupsWidth == 0 || h.cupsHeight == 0 || h.cupsWidth > kMaxRasterSide ||
      h.cupsHeight > kMaxRasterSide)
    return "raster page of " + std::to_string(h.cupsWidth) + " x " + std::to_string(h.cupsHeight) +
           " pixels is out of range";
  if (h.cupsBytesPerLine < size_t(h.cupsWidth) * h.cupsBitsPerPixel / 8)
    return "raster line of " + std::to_string(h.cupsBytesPerLine) + " bytes is too short";

  const int orientation = h.cupsWidth > h.cupsHeight ? kOrientationLandscape : kOrientationPortrait;
  // The ribbon value as the printer would report it for this ribbon: no
  // bits above the low five, so the first colour curve and panel order.
  if (PageInit(page, orientation, settings.ribbon, PageRibbonType(uint32_t(settings.ribbon))) != 1)
    return "not enough memory for the card page";
  page->prop.side = placement.side;
  page->oemdev.dwDocDither = settings.dither;
  page->oemdev.dwDocQuality = settings.quality;
  page->oemdev.dwDocLamiSide = settings.lamination;
  page->oemdev.dwDocLamiOverlay = settings.overlay ? 1 : 0;
  page->oemdev.dwEjectCard = settings.eject;

  try {
    cv::Mat& colour = page->cvimg.pColor;
    std::vector<uint8_t> line(h.cupsBytesPerLine);
    const bool exact = int(h.cupsWidth) == colour.cols && int(h.cupsHeight) == colour.rows;
    // The card's own size goes straight into the colour panel; any other
    // size is read whole first and then fitted.
    cv::Mat whole;
    if (!exact) whole.create(int(h.cupsHeight), int(h.cupsWidth), CV_8UC3);
    cv::Mat& rows = exact ? colour : whole;
    for (unsigned y = 0; y < h.cupsHeight; ++y) {
      if (!source(line.data(), line.size()))
        return "the raster ends at line " + std::to_string(y) + " of " +
               std::to_string(h.cupsHeight);
      const unsigned row = placement.linesHalfTurned ? h.cupsHeight - 1 - y : y;
      toBgr(kind, line.data(), h.cupsWidth, rows.ptr<uint8_t>(int(row)), placement.linesHalfTurned);
    }
    if (!exact) placeScaled(whole, colour);
    if (placement.halfTurn) cv::rotate(colour, colour, cv::ROTATE_180);
  } catch (const cv::Exception& e) {
    return std::string("placing the raster on the card: ") + e.what();
  } catch (const std::bad_alloc&) {
    return "not enough memory for the raster page";
  }
  if (settings.blackOnResin) moveBlackToResin(page, settings.blackLevel, settings.resinStrokesOnly);
  return "";
}

cv::Mat resinMask(const cv::Mat& colour, int level, bool strokesOnly) {
  cv::Mat mask(colour.size(), CV_8UC1);
  for (int y = 0; y < colour.rows; ++y) {
    const uint8_t* c = colour.ptr<uint8_t>(y);
    uint8_t* m = mask.ptr<uint8_t>(y);
    for (int x = 0; x < colour.cols; ++x, c += 3)
      m[x] = (c[0] <= level && c[1] <= level && c[2] <= level) ? 255 : 0;
  }
  if (strokesOnly) {
    // What a square of kStrokeLimit fits in is an area, not a stroke.
    cv::Mat areas;
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT,
                                                     cv::Size(kStrokeLimit, kStrokeLimit));
    cv::morphologyEx(mask, areas, cv::MORPH_OPEN, square);
    mask.setTo(0, areas);
  }
  return mask;
}

void moveBlackToResin(PrintPage* page, int level, bool strokesOnly) {
  cv::Mat& colour = page->cvimg.pColor;
  cv::Mat& resin = page->cvimg.pResin;
  const cv::Mat mask = resinMask(colour, std::clamp(level, 0, 255), strokesOnly);
  resin.setTo(0, mask);
  colour.setTo(cv::Scalar(255, 255, 255), mask);
}

bool pageIsBlank(const PrintPage& page) {
  const cv::Mat& colour = page.cvimg.pColor;
  const cv::Mat& resin = page.cvimg.pResin;
  for (int y = 0; y < colour.rows; ++y) {
    const uint8_t* c = colour.ptr<uint8_t>(y);
    for (int x = 0; x < colour.cols * 3; ++x)
      if (c[x] != 255) return false;
  }
  return resin.empty() || cv::countNonZero(resin != 255) == 0;
}

namespace {

class FileSink : public PrintDataSink {
 public:
  explicit FileSink(std::FILE* out) : out_(out) {}
  uint32_t sendPrintData(const uint8_t* data, size_t length) override {
    return std::fwrite(data, 1, length, out_) == length ? rc::kSuccess : rc::kFail;
  }
  uint32_t waitPrintEnd() override { return rc::kSuccess; }

 private:
  std::FILE* out_;
};

}  // namespace

std::string writePrintImage(PrintPage* page, std::FILE* out) {
  if (PageMakePrn(page) != 1) return "not enough memory for the print image";
  FileSink sink(out);
  if (PageSendPrn(page, sink, 0) != rc::kSuccess || std::fflush(out) != 0)
    return "cannot write the print image";
  return "";
}

}  // namespace tavik::cups
