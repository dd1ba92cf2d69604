#include "tools/fleet/Fleet.h"

#include <algorithm>
#include <tuple>

#include "base/KnownPorts.h"
#include "tools/client/StatusText.h"

namespace tavik::fleet {
namespace {

constexpr const char* kOffline = "OFFLINE";

Json serviceJson(const client::ModuleSighting::Service& s, bool withTls) {
  if (!s.answered) return nullptr;
  Json j{{"port", s.port}};
  if (withTls) j["tls"] = s.tls;
  return j;
}

// What the poller needs of a sighting: the command port, its TLS, the
// printer's name.
std::tuple<bool, int, bool, std::string> targetOf(const client::ModuleSighting& s) {
  return {s.sdk().answered, s.sdk().port, s.sdk().tls, s.printerId};
}

bool sameSighting(const client::ModuleSighting& a, const client::ModuleSighting& b) {
  for (int t = 0; t < 3; ++t) {
    const auto &x = a.services[t], &y = b.services[t];
    if (x.answered != y.answered || x.port != y.port || x.tls != y.tls) return false;
  }
  return a.productId == b.productId && a.printerId == b.printerId && a.address == b.address;
}

}  // namespace

int64_t epochMs(Fleet::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Fleet::Fleet(size_t maxModules) : maxModules_(maxModules) {}

void Fleet::setListeners(ChangeListener change, LogListener log) {
  std::lock_guard<std::mutex> lock(mutex_);
  change_ = std::move(change);
  logListener_ = std::move(log);
}

Fleet::Module* Fleet::find(const std::string& id) {
  auto it = modules_.find(id);
  return it == modules_.end() ? nullptr : &it->second;
}

const Fleet::Module* Fleet::find(const std::string& id) const {
  auto it = modules_.find(id);
  return it == modules_.end() ? nullptr : &it->second;
}

bool Fleet::has(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return find(id) != nullptr;
}

uint64_t Fleet::revision() const { return revision_.load(); }

bool Fleet::sighted(const client::ModuleSighting& sighting) {
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Module* m = find(sighting.from);
    if (m == nullptr) {
      if (modules_.size() >= maxModules_) return false;
      m = &modules_[sighting.from];
      m->id = sighting.from;
      order_.push_back(m->id);
      ++revision_;
      addLog(*m, "found by discovery", &logs);
    }
    // A service that did not answer this time keeps what was known of it:
    // one lost datagram must not make a port vanish from the card.
    client::ModuleSighting merged = sighting;
    if (m->sighting) {
      for (int t = 0; t < 3; ++t)
        if (!merged.services[t].answered) merged.services[t] = m->sighting->services[t];
    }
    // Discovery repeats itself every few seconds: the same answers change
    // nothing.
    if (m->sighting && sameSighting(*m->sighting, merged)) return true;
    if (!m->sighting || targetOf(*m->sighting) != targetOf(merged)) ++revision_;
    m->sighting = merged;
    publish(*m, &views);
  }
  deliver(std::move(views), std::move(logs));
  return true;
}

bool Fleet::add(const std::string& address) {
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Module* m = find(address);
    if (m == nullptr) {
      if (modules_.size() >= maxModules_) return false;
      m = &modules_[address];
      m->id = address;
      order_.push_back(address);
      ++revision_;
      addLog(*m, "added by address", &logs);
    }
    m->named = true;
    publish(*m, &views);
  }
  deliver(std::move(views), std::move(logs));
  return true;
}

bool Fleet::remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (modules_.erase(id) == 0) return false;
  std::erase(order_, id);
  ++revision_;
  return true;
}

void Fleet::polled(const std::string& id, const PollResult& r) {
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Module* m = find(id);
    if (m == nullptr) return;
    const auto now = Clock::now();
    // Most polls say what the last one said: nothing to build or hand out.
    if (r.answered && m->answering && r.printerAnswered == m->printerAnswered &&
        r.wordA == m->wordA && r.wordB == m->wordB && r.held == m->held && !r.info &&
        (!r.ribbonType || r.ribbonType == m->ribbonType) &&
        (!r.ribbonRemaining || r.ribbonRemaining == m->ribbonRemaining)) {
      m->failures = 0;
      m->lastAnswer = now;
      return;
    }
    if (r.answered) {
      if (!m->answering) {
        m->since = now;
        if (m->polledOnce) addLog(*m, "answering again", &logs);
      }
      m->answering = true;
      m->polledOnce = true;
      m->failures = 0;
      m->lastAnswer = now;
      m->printerAnswered = r.printerAnswered;
      m->wordA = r.wordA;
      m->wordB = r.wordB;
      if (r.held != m->held && r.held && m->held)
        addLog(*m, *r.held ? "printer taken by a client" : "printer free again", &logs);
      m->held = r.held;
      if (r.info && r.info->id != m->info.id) ++revision_;
      if (r.info) m->info = *r.info;
      if (r.ribbonType) m->ribbonType = r.ribbonType;
      if (r.ribbonRemaining) m->ribbonRemaining = r.ribbonRemaining;
    } else {
      // The time of the first failed poll is when it stopped answering.
      if (m->failures++ == 0 && m->answering) m->since = now;
      if (m->failures == 1 && !m->polledOnce) m->since = now;
      if (m->failures >= kFailuresToSilent && (m->answering || !m->polledOnce)) {
        m->answering = false;
        m->polledOnce = true;
        m->held.reset();
      }
    }
    // The log follows the state a person reads on the card.
    Json state = viewOf(*m)["state"];
    std::string headline = state["headline"].get<std::string>();
    if (headline != m->headline && headline != "checking") {
      std::vector<std::string> words;
      for (const auto& w : state["conditions"]) words.push_back(w.get<std::string>());
      std::string text = words.size() > 1 ? client::joinWords(words) : headline;
      if (!m->answering && !r.error.empty()) text += " (" + r.error + ")";
      addLog(*m, text, &logs);
      m->headline = headline;
    }
    publish(*m, &views);
  }
  deliver(std::move(views), std::move(logs));
}

void Fleet::noteVersions(const std::string& id, const std::string& kernel, const std::string& fs) {
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Module* m = find(id);
    if (m == nullptr) return;
    m->versions = std::make_pair(kernel, fs);
    publish(*m, &views);
  }
  deliver(std::move(views), std::move(logs));
}

void Fleet::noteOcp(const std::string& id, int enabled, int port, int tls) {
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Module* m = find(id);
    if (m == nullptr) return;
    m->ocp = enabled ? Json{{"port", port}, {"tls", tls != 0}} : Json();
    publish(*m, &views);
  }
  deliver(std::move(views), std::move(logs));
}

void Fleet::note(const std::string& id, const std::string& text) {
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Module* m = find(id);
    if (m == nullptr) return;
    addLog(*m, text, &logs);
  }
  deliver(std::move(views), std::move(logs));
}

void Fleet::addLog(Module& m, const std::string& text,
                   std::vector<std::pair<std::string, Json>>* out) {
  Json entry{{"t", epochMs(Clock::now())}, {"text", text}};
  m.log.push_back(entry);
  while (m.log.size() > kLogLines) m.log.pop_front();
  out->emplace_back(m.id, std::move(entry));
}

void Fleet::publish(Module& m, std::vector<std::pair<std::string, Json>>* out) {
  Json v = viewOf(m);
  if (v == m.published) return;
  m.published = v;
  out->emplace_back(m.id, std::move(v));
}

void Fleet::deliver(std::vector<std::pair<std::string, Json>> views,
                    std::vector<std::pair<std::string, Json>> logs) {
  ChangeListener change;
  LogListener log;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change = change_;
    log = logListener_;
  }
  if (log)
    for (auto& [id, e] : logs) log(id, e);
  if (change)
    for (auto& [id, v] : views) change(id, v);
}

Json Fleet::viewOf(const Module& m) const {
  Json v;
  v["id"] = m.id;
  v["address"] = m.id;
  v["named"] = m.named;
  const client::ModuleSighting* s = m.sighting ? &*m.sighting : nullptr;
  std::string printerId = s ? s->printerId : "";
  if (!m.info.id.empty()) printerId = m.info.id;
  v["name"] = printerId.empty() || printerId == kOffline ? m.id : printerId;

  Json state;
  if (!m.polledOnce) {
    state = {{"level", "unknown"}, {"headline", "checking"}, {"conditions", Json::array()}};
  } else if (!m.answering) {
    state = {{"level", "offline"}, {"headline", "not answering"}, {"conditions", Json::array()}};
  } else if (!m.printerAnswered) {
    const char* what = s && s->printerId == kOffline ? "no printer" : "printer not answering";
    state = {{"level", "error"}, {"headline", what}, {"conditions", Json::array({what})}};
  } else {
    client::PrinterCondition c = client::summarizeStatus(m.wordA, m.wordB);
    state = {{"level", client::levelName(c.level)},
             {"headline", c.headline},
             {"conditions", c.conditions},
             {"wordA", m.wordA},
             {"wordB", m.wordB}};
  }
  v["state"] = state;
  v["answering"] = m.answering;
  v["since"] = m.polledOnce ? Json(epochMs(m.since)) : Json();
  v["held"] = m.held ? Json(*m.held) : Json();

  Json printer;
  printer["id"] = printerId;
  printer["productId"] = s ? s->productId : 0;
  printer["firmware"] = m.info.firmware;
  printer["serial"] = m.info.serial;
  printer["ribbonType"] = m.ribbonType ? Json(*m.ribbonType) : Json();
  printer["ribbonRemaining"] = m.ribbonRemaining ? Json(*m.ribbonRemaining) : Json();
  v["printer"] = printer;

  Json ports;
  if (s) {
    ports["admin"] = s->admin().answered ? serviceJson(s->admin(), true)
                                         : Json{{"port", ports::kAdmin}, {"tls", true}};
    ports["sdk"] = serviceJson(s->sdk(), true);
    ports["spool"] = serviceJson(s->spool(), false);
  } else {
    ports["admin"] = Json{{"port", ports::kAdmin}, {"tls", true}};
    ports["sdk"] = nullptr;
    ports["spool"] = nullptr;
  }
  ports["ocp"] = m.ocp ? *m.ocp : Json();
  v["ports"] = ports;
  v["versions"] = m.versions ? Json{{"kernel", m.versions->first}, {"filesystem", m.versions->second}}
                             : Json();
  v["discovered"] = s != nullptr;
  return v;
}

Json Fleet::view(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Module* m = find(id);
  return m ? viewOf(*m) : Json();
}

Json Fleet::views() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json all = Json::array();
  for (const auto& id : order_)
    if (const Module* m = find(id)) all.push_back(viewOf(*m));
  return all;
}

Json Fleet::log(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Module* m = find(id);
  Json out = Json::array();
  if (m)
    for (const auto& e : m->log) out.push_back(e);
  return out;
}

Json Fleet::statusDetail(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Module* m = find(id);
  if (m == nullptr || !m->answering || !m->printerAnswered) return nullptr;
  return Json{{"wordA", m->wordA},
              {"wordB", m->wordB},
              {"state", client::describeStatusA(m->wordA)},
              {"faults", client::describeStatusB(m->wordB)}};
}

std::vector<PollTarget> Fleet::targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PollTarget> out;
  for (const auto& id : order_) {
    const Module* m = find(id);
    if (m == nullptr) continue;
    PollTarget t;
    t.id = m->id;
    t.host = m->id;
    // The command port as the module reports it, with its TLS; a module
    // whose command service is off (or not yet described) on its admin
    // port, which is always there and always TLS.
    if (m->sighting && m->sighting->sdk().answered) {
      t.port = uint16_t(m->sighting->sdk().port);
      t.tls = m->sighting->sdk().tls;
    } else {
      t.port = ports::kAdmin;
      t.tls = true;
    }
    if (m->sighting && m->sighting->printerId != kOffline) t.printerId = m->sighting->printerId;
    if (!m->info.id.empty()) t.printerId = m->info.id;
    out.push_back(t);
  }
  return out;
}

std::vector<std::string> Fleet::askDirectly() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& id : order_) {
    const Module* m = find(id);
    if (m && ((m->named && !m->sighting) || (m->polledOnce && !m->answering))) out.push_back(id);
  }
  return out;
}

}  // namespace tavik::fleet
