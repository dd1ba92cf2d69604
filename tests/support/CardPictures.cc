#include "tests/support/CardPictures.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  for (int x = 0; x < m.cols; ++x)
    m.col(x).rowRange(480, 600).setTo(cv::Scalar(255 - x / 4, 128, x / 4));
  cv::rectangle(m, cv::Rect(60, 60, 120, 120), cv::Scalar(60, 40, 40), cv::FILLED);
  cv::rectangle(m, cv::Rect(240, 120, 240, 240), cv::Scalar(40, 40, 220), cv::FILLED);
  cv::rectangle(m, cv::Rect(528, 120, 216, 240), cv::Scalar(40, 200, 40), cv::FILLED);
  cv::rectangle(m, cv::Rect(792, 60, 168, 360), cv::Scalar(220, 80, 30), cv::FILLED);
  return m;
}

cv::Mat expectedCard(const cv::Mat& input, bool blackOnResin) {
  cv::Mat card;
  cv::resize(input, card, cv::Size(kCardLongSide, kCardShortSide), 0, 0, cv::INTER_AREA);
  cups::CardSettings settings;
  settings.blackOnResin = blackOnResin;
  PrintPagePtr page(PageCreate());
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
  cv::rotate(fed, seen, cv::ROTATE_90_COUNTERCLOCKWISE);
  return seen;
}

void compareCards(const cv::Mat& printed, const cv::Mat& expected, const std::string& what) {
  ASSERT_EQ(printed.size(), expected.size()) << what;
  cv::Mat diff;
  cv::absdiff(printed, expected, diff);
  const cv::Scalar mean = cv::mean(diff);
  cv::Mat channels[3];
  cv::split(diff, channels);
  cv::Mat maxDiff = cv::max(channels[0], cv::max(channels[1], channels[2]));
  const double farOff = double(cv::countNonZero(maxDiff > 40)) / double(maxDiff.total());
  EXPECT_LE(std::max({mean[0], mean[1], mean[2]}), 4.0) << what;
  EXPECT_LE(farOff, 0.01) << what;
}

}  // namespace tavik::test
