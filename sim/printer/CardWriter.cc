/*
 * Writes each printed side as PNG files plus a text summary, and raw files, from a worker thread.
 * compositePreview mixes the panels into one BGR image; writeCardFiles encodes it and each panel
 * with OpenCV; and every file goes through publish, which writes a hidden file and renames it into
 * place. CardWriter starts its thread in the constructor, and submitCard and submitRaw push jobs
 * onto jobs_ under mutex_ and signal wake_. run takes one job at a time and writes it with the
 * lock released, then counts cards and signals done_, which waitCards waits on. The destructor
 * sets stopping_ and joins; run returns only once the queue is empty, so queued jobs are still
 * written.
 */
#include "sim/printer/CardWriter.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace tavik::sim {

namespace {

// Each file appears under its name only once it is whole, so that whoever
// sees a card's file (a test, a person) reads all of it: it is written as
// a hidden file beside (same extension, for the image encoder) and renamed.
bool publish(const std::string& dir, const std::string& name,
             const std::function<bool(const std::string&)>& write) {
  // For example, dir "out" and name "c1.png" give "out/.c1.png", renamed to "out/c1.png"; the
  // hidden file keeps the extension, which cv::imwrite uses to pick the encoder.
  const std::string part = dir + "/." + name;
  if (!write(part)) {
    // A failed write leaves no part file behind; a failed rename returns false and leaves the
    // hidden file.
    std::remove(part.c_str());
    return false;
  }
  return std::rename(part.c_str(), (dir + "/" + name).c_str()) == 0;
}

bool writeBytes(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  // The stream's state after close is false if opening, writing or closing failed.
  return static_cast<bool>(out);
}

// Darkens a channel by an ink amount (0 none, 255 full).
uint8_t ink(uint8_t channel, uint8_t amount) {
  // For example, channel 255 with amount 128 gives 255*127/255 = 127, and amount 255 gives 0.
  return static_cast<uint8_t>(channel * (255 - amount) / 255);
}

}  // namespace

std::vector<uint8_t> compositePreview(const PrnImage& image) {
  const size_t n = static_cast<size_t>(image.width) * image.height;
  // The image starts white in all three channels, in OpenCV's BGR order; a null panel below leaves
  // its channel untouched.
  std::vector<uint8_t> bgr(n * 3, 255);
  const PrnPanel* y = image.panel(kPanelY);
  const PrnPanel* m = image.panel(kPanelM);
  const PrnPanel* c = image.panel(kPanelC);
  const PrnPanel* grey = image.panel(kPanelGrey);
  const PrnPanel* k = image.panel(kPanelK);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* px = &bgr[i * 3];
    // Yellow ink takes blue, magenta takes green, cyan takes red.
    if (y) px[0] = ink(px[0], y->samples[i]);
    if (m) px[1] = ink(px[1], m->samples[i]);
    if (c) px[2] = ink(px[2], c->samples[i]);
    if (grey) {
      for (int ch = 0; ch < 3; ++ch) px[ch] = ink(px[ch], grey->samples[i]);
    }
    // Black is all or nothing: a sample of 128 or more makes the pixel black, and a lower one
    // leaves it unchanged.
    if (k && k->samples[i] >= 128) px[0] = px[1] = px[2] = 0;
  }
  return bgr;
}

bool writeCardFiles(const std::string& dir, const std::string& baseName, const PrnImage& image,
                    const std::string& summary, CardView view) {
  bool ok = true;
  const int w = image.width;
  const int h = image.height;
  try {
    std::vector<uint8_t> bgr = compositePreview(image);
    // This Mat points into bgr without copying it, and so does seen when there is no rotation, so
    // bgr must outlive both.
    cv::Mat fed(h, w, CV_8UC3, bgr.data());
    cv::Mat seen;
    if (view == CardView::kLandscape) {
      // This undoes the quarter clockwise turn of a landscape card: a 636-wide, 1012-high image
      // becomes 1012 wide and 636 high.
      cv::rotate(fed, seen, cv::ROTATE_90_COUNTERCLOCKWISE);
    } else {
      seen = fed;
    }
    // publish comes before "&& ok", so every file is still tried after an earlier one failed.
    ok = publish(dir, baseName + ".png",
                 [&](const std::string& path) { return cv::imwrite(path, seen); }) &&
         ok;
    for (const auto& panel : image.panels) {
      cv::Mat shown(h, w, CV_8UC1);
      // Inverted so that ink shows dark: a sample of 255 becomes 0, which is black.
      for (size_t i = 0; i < panel.samples.size(); ++i) shown.data[i] = 255 - panel.samples[i];
      ok = publish(dir, baseName + "-" + panel.name + ".png",
                   [&](const std::string& path) { return cv::imwrite(path, shown); }) &&
           ok;
    }
  } catch (const cv::Exception&) {
    ok = false;
  }
  // This is outside the try, so the summary is written even after an OpenCV exception.
  return publish(dir, baseName + ".txt",
                 [&](const std::string& path) {
                   return writeBytes(path, summary.data(), summary.size());
                 }) &&
         ok;
}

CardWriter::CardWriter(std::string dir, bool announce)
    : dir_(std::move(dir)), announce_(announce) {
  thread_ = std::thread([this] { run(); });
}

CardWriter::~CardWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CardWriter::submitCard(std::string baseName, std::shared_ptr<const PrnImage> image,
                            std::string summary, CardView view) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(Job{std::move(baseName), std::move(image), std::move(summary), {}, view});
  wake_.notify_all();
}

void CardWriter::submitRaw(std::string fileName, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(Job{std::move(fileName), nullptr, {}, std::move(bytes)});
  wake_.notify_all();
}

size_t CardWriter::cardsDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cardsDone_;
}

bool CardWriter::waitCards(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns false when the limit passes before count cards are done; a count of 0 returns true at
  // once.
  return done_.wait_for(lock, limit, [&] { return cardsDone_ >= count; });
}

void CardWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopping_) wake_.wait(lock);
    // The queue is empty here only when stopping_ is set, so jobs still queued at shutdown are
    // written first.
    if (jobs_.empty()) return;  // stopping and drained
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Released during encoding and writing, so submit calls and cardsDone are not blocked by a
    // slow PNG.
    lock.unlock();
    if (job.image) {
      bool ok = writeCardFiles(dir_, job.name, *job.image, job.summary, job.view);
      if (announce_) {
        std::printf("%s %s/%s.png\n", ok ? "printed" : "could not write", dir_.c_str(),
                    job.name.c_str());
        std::fflush(stdout);
      }
    } else {
      // A raw file's result is ignored, and raw jobs are not counted as cards.
      publish(dir_, job.name, [&](const std::string& path) {
        return writeBytes(path, job.bytes.data(), job.bytes.size());
      });
    }
    lock.lock();
    if (job.image) ++cardsDone_;
    // Signalled after raw jobs too; waitCards rechecks its predicate, so this only wakes it
    // needlessly.
    done_.notify_all();
  }
}

}  // namespace tavik::sim
