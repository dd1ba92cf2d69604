// Card pictures for the tests that print through CUPS and the printer
// application: a test card, the card a page of it should become on the
// printer, and the comparison of a printed card with that.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace tavik::test {

// A landscape card with something in every corner, so that a card turned
// or mirrored cannot pass: a gradient, four colour blocks and a dark (not
// black) marker at the top left.
cv::Mat sampleCard();

// The card a page of `input` (any size) should become, as the printer's
// preview shows it held landscape.
cv::Mat expectedCard(const cv::Mat& input, bool blackOnResin = true);

// A printed card against the expected one: mean absolute difference within
// 4 levels and at most 1% of the pixels off by more than 40.
void compareCards(const cv::Mat& printed, const cv::Mat& expected, const std::string& what);

}  // namespace tavik::test
