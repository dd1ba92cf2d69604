#include "tools/fleet/Poller.h"

#include <algorithm>
#include <vector>

#include "base/ByteOrder.h"
#include "base/WireText.h"
#include "protocol/TvnpCommands.h"
#include "protocol/TvnpPacket.h"
#include "tools/client/TvnpClient.h"

namespace tavik::fleet {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The printer's own requests, asked through the module without owning the
// printer (raw data commands need no handle).
const std::vector<uint8_t> kAskIdentity = {0x50, 0x06, 0x00};
const std::vector<uint8_t> kAskFirmware = {0x50, 0x01, 0x00};
const std::vector<uint8_t> kAskSerial = {0x50, 0x02, 0x00};
const std::vector<uint8_t> kAskExtendedStatus = {0x02, 0x00, 0x00};
constexpr size_t kRibbonTypeAt = 8;
constexpr size_t kRibbonRemainingAt = 10;

// A text the printer answers: up to its first zero byte, without blanks
// around it.
std::string printerText(const std::vector<uint8_t>& bytes) {
  std::string s(bytes.begin(), std::find(bytes.begin(), bytes.end(), uint8_t(0)));
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

struct Poller::Link {
  std::string id;
  client::TvnpConnection conn;
  std::string host;  // what conn is connected to
  uint16_t port = 0;
  bool tls = false;
  SteadyClock::time_point due{};
  bool busy = false;  // guarded by Poller::mutex_
  bool printerAnswered = false;
  int count = 0;

  // One raw printer request; false when the module did not answer (the
  // connection is then closed) or the printer gave nothing.
  bool ask(const std::vector<uint8_t>& request, std::vector<uint8_t>* answer, bool* gone) {
    client::Reply r;
    if (conn.request(tvcid::kRawGetData, {request}, &r) < 0) {
      conn.close();
      *gone = true;
      return false;
    }
    if (!r.ok() || r.args.size() < 2) return false;
    *answer = r.args[1];
    return true;
  }
};

Poller::Poller(Fleet& fleet, PollerOptions options) : fleet_(fleet), options_(options) {}

Poller::~Poller() { stop(); }

void Poller::start() {
  workers_ = std::make_unique<WorkQueue>(std::max(1, options_.inFlight));
  scheduler_ = std::thread([this] { schedule(); });
}

void Poller::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
  workers_.reset();  // lets the polls under way finish
}

void Poller::soon(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = links_.find(id);
    if (it != links_.end()) it->second->due = SteadyClock::now();
  }
  wake_.notify_all();
}

void Poller::schedule() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<PollTarget> targets;
  uint64_t seen = ~uint64_t(0);
  while (!stopping_) {
    // The list is asked for again only when the fleet changed.
    if (fleet_.revision() != seen) {
      lock.unlock();
      seen = fleet_.revision();
      targets = fleet_.targets();
      lock.lock();
    }
    // A name given elsewhere (tavikctl name) reaches the cards too: a stat
    // per tick, a read only when the file changed.
    lock.unlock();
    fleet_.refreshNames();
    lock.lock();
    const auto now = SteadyClock::now();
    // Modules the fleet no longer has are dropped once their poll is done.
    for (auto it = links_.begin(); it != links_.end();) {
      bool known = std::any_of(targets.begin(), targets.end(),
                               [&](const PollTarget& t) { return t.id == it->first; });
      it = known || it->second->busy ? std::next(it) : links_.erase(it);
    }
    // Waits at most this long, so that a module new to the fleet is polled
    // soon.
    auto next = now + std::chrono::milliseconds(250);
    for (const PollTarget& t : targets) {
      std::shared_ptr<Link>& link = links_[t.id];
      if (!link) {
        link = std::make_shared<Link>();
        link->id = t.id;
        link->due = now;
      }
      if (link->busy) continue;
      if (link->due > now) {
        next = std::min(next, link->due);
        continue;
      }
      link->busy = true;
      workers_->run([this, link, t] {
        pollOne(*link, t);
        {
          std::lock_guard<std::mutex> done(mutex_);
          link->busy = false;
        }
        wake_.notify_all();
      });
    }
    wake_.wait_until(lock, next);
  }
}

void Poller::pollOne(Link& link, const PollTarget& target) {
  PollResult result;
  bool ok = true;
  if (link.conn.isOpen() && (link.host != target.host || link.port != target.port ||
                             link.tls != target.tls))
    link.conn.close();
  if (!link.conn.isOpen()) {
    const int ms = int(options_.timeout.count());
    if (link.conn.connect(target.host, target.port, target.tls, ms) < 0) {
      result.error = link.conn.error();
      ok = false;
    } else {
      link.host = target.host;
      link.port = target.port;
      link.tls = target.tls;
      link.conn.setReceiveTimeout(ms);
    }
  }
  client::Reply status;
  if (ok && link.conn.request(tvcid::kGetStatus, {tvnp::encodeU32(0)}, &status) < 0) {
    result.error = link.conn.error();
    link.conn.close();
    ok = false;
  }
  if (ok) {
    result.answered = true;
    result.printerAnswered = status.statusWords(&result.wordA, &result.wordB);
  }
  if (result.printerAnswered) {
    bool gone = false;
    std::string printerId = target.printerId;
    // The printer's identity once it (re)appears, and now and then.
    const bool infoDue = !link.printerAnswered || link.count % options_.infoEvery == 0;
    if (infoDue) {
      PrinterInfo info;
      std::vector<uint8_t> answer;
      if (link.ask(kAskIdentity, &answer, &gone)) info.id = printerText(answer);
      if (!gone && link.ask(kAskFirmware, &answer, &gone)) info.firmware = printerText(answer);
      if (!gone && link.ask(kAskSerial, &answer, &gone)) info.serial = printerText(answer);
      if (!gone) {
        if (!info.id.empty()) printerId = info.id;
        result.info = info;
      }
    }
    if (!gone && (infoDue || link.count % options_.ribbonEvery == 0)) {
      std::vector<uint8_t> ext;
      if (link.ask(kAskExtendedStatus, &ext, &gone) && ext.size() >= kRibbonRemainingAt + 2) {
        result.ribbonType = ext[kRibbonTypeAt];
        result.ribbonRemaining = int(loadU16(ext.data() + kRibbonRemainingAt));
      }
    }
    // Whether a client holds the printer: asked by the printer's name,
    // which is all the module tells.
    if (!gone && !printerId.empty()) {
      client::Reply open;
      if (link.conn.request(tvcid::kIsOpenDevice, {encodeWireText(printerId)}, &open) < 0) {
        link.conn.close();
      } else if (open.ok()) {
        result.held = false;
      } else if (open.errorFlags() == tvnp::kFlagBusy) {
        result.held = true;
      }
    }
  }
  link.printerAnswered = result.printerAnswered;
  ++link.count;
  fleet_.polled(link.id, result);
  // The key its admin port shows, for the page to show before any
  // password: at first contact and after a silence (a reset or another
  // module at the address). Nothing is sent or stored.
  if (result.answered && target.lookAtKey) {
    std::string error;
    fleet_.lookAtKey(link.id, int(options_.timeout.count()), &error);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  link.due = SteadyClock::now() + (result.answered ? options_.interval : options_.retry);
}

}  // namespace tavik::fleet
