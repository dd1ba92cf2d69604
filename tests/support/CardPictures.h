// Card pictures for the tests that print through CUPS and the printer
// application: a test card, PDF documents of card pages, the card a page
// should become on the printer, and the comparison of a printed card with
// that.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace tavik::test {

// A landscape card with something in every corner, so that a card turned
// or mirrored cannot pass: a gradient, four colour blocks and a dark (not
// black) marker at the top left.
cv::Mat sampleCard();

// A PDF of CR80 landscape pages (242.88 x 152.64 points), one writer for
// both: pdfOf shows one picture a page as an RGB image drawn to the
// page's edges; pdfOfDrawings draws each page by its PDF operators (in
// points, origin bottom left), with Helvetica as /F1.
std::string pdfOf(const std::vector<cv::Mat>& pictures);
std::string pdfOfDrawings(const std::vector<std::string>& contents);

// A landscape card as a client's print system sends it to a driverless
// printer: PWG raster (sRGB, 8 bits, 300 dpi) of the PWG medium `media`,
// the card turned a quarter anticlockwise onto the portrait medium
// (orientation-requested landscape) and scaled to it. "" when it cannot
// be made.
std::string pwgRasterOf(const cv::Mat& landscapeCard,
                        const char* media = "om_cr80_53.98x85.6mm");

// The card a page of `input` (any size) should become, as the printer's
// preview shows it held landscape.
cv::Mat expectedCard(const cv::Mat& input, bool blackOnResin = true);

// A printed card against the expected one: mean absolute difference within
// 4 levels and at most 1% of the pixels off by more than 40.
void compareCards(const cv::Mat& printed, const cv::Mat& expected, const std::string& what);

}  // namespace tavik::test
