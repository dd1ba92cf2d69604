/*
 * Makes the pictures and documents that the printing tests feed in and check against. It draws a
 * test card and writes PDFs by hand. It produces PWG raster through libcups's raster writer, and
 * it derives the expected card by running a picture through the driver's raster loading, PRN
 * encoding, PRN decoding and preview compositing. A printed card is then judged against that
 * expected card with OpenCV difference statistics.
 */
#include "tests/support/CardPictures.h"

#include <cups/raster.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "protocol/PrnDecoder.h"
#include "render/CardPreview.h"
#include "render/PrintPage.h"
#include "render/PrnImage.h"
#include "tools/cups/CardRaster.h"

namespace tavik::test {

cv::Mat sampleCard() {
  cv::Mat m(kCardShortSide, kCardLongSide, CV_8UC3, cv::Scalar(255, 255, 255));
  // Each column of rows 480..599 gets its own colour: in OpenCV's BGR order, blue falls as 255 -
  // x/4 and red rises as x/4, so the two ends of the band differ.
  for (int x = 0; x < m.cols; ++x)
    m.col(x).rowRange(480, 600).setTo(cv::Scalar(255 - x / 4, 128, x / 4));
  cv::rectangle(m, cv::Rect(60, 60, 120, 120), cv::Scalar(60, 40, 40), cv::FILLED);
  cv::rectangle(m, cv::Rect(240, 120, 240, 240), cv::Scalar(40, 40, 220), cv::FILLED);
  cv::rectangle(m, cv::Rect(528, 120, 216, 240), cv::Scalar(40, 200, 40), cv::FILLED);
  cv::rectangle(m, cv::Rect(792, 60, 168, 360), cv::Scalar(220, 80, 30), cv::FILLED);
  return m;
}

namespace {

// One page: its PDF operators, drawn after its picture (when not empty).
struct PdfPage {
  std::string content;
  cv::Mat picture;
};

// Object numbers are fixed for 1 (catalog), 2 (page tree) and 3 (font). Each page then takes the
// next numbers: page, content, then an image only if it has a picture. For example, a first page
// with a picture uses 4, 5 and 6, and the second page starts at 7.
std::string writePdf(const std::vector<PdfPage>& pages) {
  // The cm matrix stretches the unit image square to the whole MediaBox, so the picture fills the
  // page edge to edge.
  const std::string drawPicture = "q 242.88 0 0 152.64 0 0 cm /Im1 Do Q\n";
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const PdfPage& page : pages) {
    // This works because objects.size() already counts every object pushed so far, whether or not
    // earlier pages had images.
    const size_t first = objects.size() + 1;  // this page's object number
    kids += std::to_string(first) + " 0 R ";
    const std::string content = (page.picture.empty() ? "" : drawPicture) + page.content;
    std::string resources = "/Font << /F1 3 0 R >>";
    if (!page.picture.empty())
      resources += " /XObject << /Im1 " + std::to_string(first + 2) + " 0 R >>";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 242.88 152.64] /Contents " +
                      std::to_string(first + 1) + " 0 R /Resources << " + resources + " >> >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
    if (page.picture.empty()) continue;
    cv::Mat rgb;
    cv::cvtColor(page.picture, rgb, cv::COLOR_BGR2RGB);
    // cvtColor writes a fresh continuous matrix, so rgb.data holds rows*cols*3 bytes without gaps.
    const std::string pixels(reinterpret_cast<const char*>(rgb.data), rgb.total() * 3);
    objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(rgb.cols) +
                      " /Height " + std::to_string(rgb.rows) +
                      " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
                      std::to_string(pixels.size()) + " >>\nstream\n" + pixels + "\nendstream");
  }
  // Filled only after the loop, because the Kids list is known only once every page has its
  // number.
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Records each object's byte offset for the xref table, taken before the object is appended.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // Entry 0 is the head of the free list that every xref table begins with.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry is exactly 20 bytes, as the xref format needs.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace

std::string pdfOf(const std::vector<cv::Mat>& pictures) {
  std::vector<PdfPage> pages;
  for (const cv::Mat& picture : pictures) pages.push_back({"", picture});
  return writePdf(pages);
}

std::string pdfOfDrawings(const std::vector<std::string>& contents) {
  std::vector<PdfPage> pages;
  for (const std::string& content : contents) pages.push_back({content, cv::Mat()});
  return writePdf(pages);
}

namespace {

// libcups's write callback: it appends to the std::string and reports every byte as written, so
// writes never come up short.
ssize_t appendTo(void* text, unsigned char* bytes, size_t length) {
  static_cast<std::string*>(text)->append(reinterpret_cast<const char*>(bytes), length);
  return ssize_t(length);
}

}  // namespace

std::string pwgRasterOf(const cv::Mat& landscapeCard, const char* media) {
  pwg_media_t* size = pwgMediaForPWG(media);
  cups_page_header2_t header{};
  if (size == nullptr ||
      !cupsRasterInitPWGHeader(&header, size, "srgb_8", 300, 300, "one-sided", nullptr))
    return "";
  cv::Mat held;
  // The landscape card is turned onto the portrait medium, then scaled to the pixel size the PWG
  // header gives for the medium at 300 dpi.
  cv::rotate(landscapeCard, held, cv::ROTATE_90_COUNTERCLOCKWISE);
  cv::resize(held, held, cv::Size(int(header.cupsWidth), int(header.cupsHeight)), 0, 0,
             cv::INTER_AREA);
  std::string out;
  cups_raster_t* raster = cupsRasterOpenIO(appendTo, &out, CUPS_RASTER_WRITE_PWG);
  bool ok = raster != nullptr && cupsRasterWriteHeader2(raster, &header);
  std::vector<uint8_t> line(header.cupsBytesPerLine);
  const tavik::cups::LineSource lines = tavik::cups::rgbLinesOf(held);
  // Stops at the first short write or when the line source runs out. Any failure makes the result
  // "".
  while (ok && lines(line.data(), line.size()))
    ok = cupsRasterWritePixels(raster, line.data(), unsigned(line.size())) == line.size();
  if (raster != nullptr) cupsRasterClose(raster);
  return ok ? out : "";
}

cv::Mat expectedCard(const cv::Mat& input, bool blackOnResin) {
  cv::Mat card;
  cv::resize(input, card, cv::Size(kCardLongSide, kCardShortSide), 0, 0, cv::INTER_AREA);
  cups::CardSettings settings;
  settings.blackOnResin = blackOnResin;
  PrintPagePtr page(PageCreate());
  // EXPECT rather than ASSERT, so a failing step is recorded but the function still returns a
  // matrix.
  EXPECT_EQ(cups::loadRasterPage(cups::rgbRasterHeader(card.cols, card.rows),
                                 cups::rgbLinesOf(card), settings, {}, page.get()),
            "");
  EXPECT_EQ(PageMakePrn(page.get()), 1);
  std::vector<uint8_t> prn;
  EXPECT_EQ(PagePrnBytes(page.get(), &prn), 1);
  prn::PrnImage image;
  std::string error;
  EXPECT_TRUE(prn::decodePrnImage(prn.data(), prn.size(), &image, &error)) << error;
  std::vector<uint8_t> bgr = prn::compositePreview(image);
  cv::Mat fed(image.height, image.width, CV_8UC3, bgr.data());
  cv::Mat seen;
  // The decoded image comes out in the printer's feed direction and is turned back to landscape,
  // so it can be compared with the landscape input.
  cv::rotate(fed, seen, cv::ROTATE_90_COUNTERCLOCKWISE);
  return seen;
}

void compareCards(const cv::Mat& printed, const cv::Mat& expected, const std::string& what) {
  // ASSERT leaves at once on a size mismatch, because absdiff needs equal sizes.
  ASSERT_EQ(printed.size(), expected.size()) << what;
  cv::Mat diff;
  cv::absdiff(printed, expected, diff);
  const cv::Scalar mean = cv::mean(diff);
  cv::Mat channels[3];
  cv::split(diff, channels);
  cv::Mat maxDiff = cv::max(channels[0], cv::max(channels[1], channels[2]));
  // This is the fraction of pixels whose largest channel difference exceeds 40.
  const double farOff = double(cv::countNonZero(maxDiff > 40)) / double(maxDiff.total());
  EXPECT_LE(std::max({mean[0], mean[1], mean[2]}), 4.0) << what;
  EXPECT_LE(farOff, 0.01) << what;
}

}  // namespace tavik::test
