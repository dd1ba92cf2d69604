// The backend's end of CUPS's side channel: the filters' requests answered
// while the job runs, on a thread of its own (the job's thread is busy
// reaching the module, waiting for the printer and printing). The filter
// asks for the device ID before it makes a card; the answer carries the
// ribbon the printer holds ("RIBBON:KO;"), once the job has opened the
// printer and read it. Internal to tools/cups (the backend).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tavik::cups {

// The device ID a filter reads: the printer's identification as make and
// model, and the loaded ribbon's name ("" when not known).
std::string sideChannelDeviceId(const std::string& printerId, const std::string& ribbon);
// The ribbon named in such a device ID, "" when it names none.
std::string ribbonOfDeviceId(const std::string& deviceId);

class SideChannel {
 public:
  // Serves when CUPS gave the backend a side channel (run by hand, or by
  // a test, it has none and nothing runs). Made before the backend opens
  // any file of its own, which could take the channel's number.
  SideChannel();
  ~SideChannel();  // stops serving, joins the thread
  SideChannel(const SideChannel&) = delete;
  SideChannel& operator=(const SideChannel&) = delete;

  // What the job learnt at the printer's open ("" when it did not get the
  // printer): a filter waiting for the device ID gets its answer.
  void publish(const std::string& deviceId);

 private:
  void serve();
  // The device ID once published, "" after `waitMs` without it.
  std::string deviceId(int waitMs);

  std::mutex mutex_;
  std::condition_variable published_;
  bool known_ = false;     // guarded by mutex_
  std::string deviceId_;   // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tavik::cups
