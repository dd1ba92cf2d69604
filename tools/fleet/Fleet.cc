/*
 * Keeps what the dashboard knows of each module in `modules_`, with `order_` recording the order
 * in which modules were first met. Discovery answers (sighted), direct additions (add), status
 * polls (polled), administrator notes and key observations each update one Module while holding
 * `mutex_`. Through publish() and addLog() they queue the views and log lines that changed, and
 * deliver() hands those to the listeners once the lock is released. `revision_` grows whenever
 * targets() would answer differently, so the poller can tell when to rebuild its list. Files for
 * keys and names are read and written outside the lock, and recordKey() folds a module met at a
 * second address into the first one.
 */
#include "tools/fleet/Fleet.h"

#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "base/KnownPorts.h"
#include "tools/client/KnownModules.h"
#include "tools/client/PrintableText.h"
#include "tools/client/StatusText.h"

namespace tavik::fleet {
namespace {

// The printer id a sighting carries when the module reports no printer. It is never used as a
// card's name, and in viewOf it selects "no printer" over "printer not answering".
constexpr const char* kOffline = "OFFLINE";

// A service that did not answer becomes null in the view, so the card shows no port rather than a
// zero one. With `withTls` false the "tls" member is left out, as for the spool port.
Json serviceJson(const client::ModuleSighting::Service& s, bool withTls) {
  if (!s.answered) return nullptr;
  Json j{{"port", s.port}};
  if (withTls) j["tls"] = s.tls;
  return j;
}

// What the poller needs of a sighting: the command port, its TLS, the
// printer's name.
std::tuple<bool, int, bool, std::string> targetOf(const client::ModuleSighting& s) {
  // sighted() compares this tuple as a whole. A change in the SDK service's answer, port or TLS,
  // or in the printer id, bumps revision_. A change only in the admin or spool service, or in the
  // address, does not, because targets() does not use them.
  return {s.sdk().answered, s.sdk().port, s.sdk().tls, s.printerId};
}

// Compares every field of a sighting that the view uses: all three service slots by answered, port
// and TLS, plus product id, printer id and address.
bool sameSighting(const client::ModuleSighting& a, const client::ModuleSighting& b) {
  for (int t = 0; t < 3; ++t) {
    const auto &x = a.services[t], &y = b.services[t];
    if (x.answered != y.answered || x.port != y.port || x.tls != y.tls) return false;
  }
  return a.productId == b.productId && a.printerId == b.printerId && a.address == b.address;
}

}  // namespace

// Truncates toward zero: a time point 1.5 s after the epoch gives 1500.
int64_t epochMs(Fleet::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// names_ is built from keys_.moduleNames, not from the moved-from parameter. This works because
// keys_ is declared before names_ in the class, so it is initialized first.
Fleet::Fleet(size_t maxModules, FleetKeyOptions keys)
    : maxModules_(maxModules), keys_(std::move(keys)), names_(keys_.moduleNames) {
  // The dashboard stores no key by itself anywhere: its card runs (which
  // send no password) use a key never seen unstored, and a key waits for
  // a person to confirm it on the page.
  client::setDefaultFirstKey(client::FirstKey::kUseUnstored);
}

// deliver() copies both listeners under the lock, so a delivery already running finishes with the
// pair it copied.
void Fleet::setListeners(ChangeListener change, LogListener log) {
  std::lock_guard<std::mutex> lock(mutex_);
  change_ = std::move(change);
  logListener_ = std::move(log);
}

// The caller must hold mutex_. The pointer stays valid until that module is erased, because
// std::map nodes do not move when others are inserted.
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

// Atomic, so it is read without taking mutex_.
uint64_t Fleet::revision() const { return revision_.load(); }

// The sighting's `from` address becomes the module id. Returns false only when that address is new
// and the fleet already holds maxModules_ modules. An address already recorded as an alias returns
// true and changes nothing.
bool Fleet::sighted(const client::ModuleSighting& sighting) {
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Another address of a module the fleet has: its card shows it already.
    if (aliases_.count(sighting.from) != 0) return true;
    Module* m = find(sighting.from);
    if (m == nullptr) {
      if (modules_.size() >= maxModules_) return false;
      // operator[] default-constructs the Module. With polledOnce false, its card reads "checking"
      // until the first poll.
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
    // Example: an SDK port that moves from 9100 to 9101 bumps revision_, so the poller reconnects.
    // The first sighting of a module bumps it as well, because targets() then takes the port from
    // the sighting instead of the admin port.
    if (!m->sighting || targetOf(*m->sighting) != targetOf(merged)) ++revision_;
    m->sighting = merged;
    publish(*m, &views);
  }
  // Listeners run after the lock is released. A listener that calls back into the fleet, for
  // example view(), would otherwise block on mutex_.
  deliver(std::move(views), std::move(logs));
  return true;
}

// When the address is an alias, the module it belongs to is marked named and no second card is
// made.
bool Fleet::add(const std::string& address) {
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto alias = aliases_.find(address);
    Module* m = find(alias != aliases_.end() ? alias->second : address);
    if (m == nullptr) {
      if (modules_.size() >= maxModules_) return false;
      m = &modules_[address];
      m->id = address;
      order_.push_back(address);
      ++revision_;
      addLog(*m, "added by address", &logs);
    }
    // A named module that has no sighting stays in askDirectly(), so discovery queries its address
    // directly.
    m->named = true;
    publish(*m, &views);
  }
  deliver(std::move(views), std::move(logs));
  return true;
}

// Queues no view and calls no listener. Dropping the alias entries that point at this id lets
// those addresses join again later as new modules.
bool Fleet::remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (modules_.erase(id) == 0) return false;
  std::erase(order_, id);
  std::erase_if(aliases_, [&id](const auto& a) { return a.second == id; });
  ++revision_;
  return true;
}

void Fleet::polled(const std::string& id, const PollResult& r) {
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Module* m = find(id);
    // An unknown id is ignored: a module removed, or merged into another, while its poll was
    // running.
    if (m == nullptr) return;
    const auto now = Clock::now();
    // Most polls say what the last one said: nothing to build or hand out.
    if (r.answered && m->answering && r.printerAnswered == m->printerAnswered &&
        r.wordA == m->wordA && r.wordB == m->wordB && r.held == m->held && !r.info &&
        (!r.ribbonType || r.ribbonType == m->ribbonType) &&
        (!r.ribbonRemaining || r.ribbonRemaining == m->ribbonRemaining)) {
      // Only the failure count and the last answer time change here. The view uses neither, so
      // publish() would find nothing new.
      m->failures = 0;
      m->lastAnswer = now;
      return;
    }
    if (r.answered) {
      // Moves from not answering to answering. A module's very first answer (polledOnce false)
      // sets since but logs nothing and does not mark the key as due.
      if (!m->answering) {
        m->since = now;
        if (m->polledOnce) addLog(*m, "answering again", &logs);
        // Back from a silence: it restarted, running what was installed.
        if (m->polledOnce && m->installed) {
          m->versions = m->installed;
          m->installed.reset();
        }
        // A module back from a silence may have been reset or replaced.
        if (m->polledOnce && !m->keyDue) {
          // keyDue makes targets() ask the poller to look at the key. revision_ grows because
          // targets() now answers differently.
          m->keyDue = true;
          ++revision_;
        }
      }
      m->answering = true;
      m->polledOnce = true;
      m->failures = 0;
      m->lastAnswer = now;
      m->printerAnswered = r.printerAnswered;
      m->wordA = r.wordA;
      m->wordB = r.wordB;
      // Logged only when the old and new values are both known and differ. The first report after
      // start, or after a silence (held is reset further down), sets the value without a log line.
      if (r.held != m->held && r.held && m->held)
        addLog(*m, *r.held ? "printer taken by a client" : "printer free again", &logs);
      m->held = r.held;
      // targets() takes the printer id from info.id, so a new id changes the poller's targets.
      if (r.info && r.info->id != m->info.id) ++revision_;
      if (r.info) m->info = *r.info;
      if (r.ribbonType) m->ribbonType = r.ribbonType;
      if (r.ribbonRemaining) m->ribbonRemaining = r.ribbonRemaining;
    } else {
      // The time of the first failed poll is when it stopped answering.
      if (m->failures++ == 0 && m->answering) m->since = now;
      // Trace for a module never polled: the first failure sets since here, and the card still
      // reads "checking". The second failure reaches kFailuresToSilent (2), sets polledOnce, and
      // the card reads "not answering". For a module that was answering, the first failure sets
      // since just above and the second turns it silent.
      if (m->failures == 1 && !m->polledOnce) m->since = now;
      if (m->failures >= kFailuresToSilent && (m->answering || !m->polledOnce)) {
        m->answering = false;
        m->polledOnce = true;
        // Who holds the printer is unknown while the module is silent. After a silence the first
        // value again arrives without a log line.
        m->held.reset();
      }
    }
    // The log follows the state a person reads on the card.
    Json state = viewOf(*m)["state"];
    std::string headline = state["headline"].get<std::string>();
    // "checking" is never logged. It only means the module has not yet answered or failed twice.
    if (headline != m->headline && headline != "checking") {
      std::vector<std::string> words;
      for (const auto& w : state["conditions"]) words.push_back(w.get<std::string>());
      // Several conditions are joined into one line. A single condition, or none, logs the
      // headline.
      std::string text = words.size() > 1 ? client::joinWords(words) : headline;
      // The poll's error is added only while the module reads as not answering.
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
    // The module reports what its flash holds: after an upgrade not yet
    // run, that is the installed version, not the one running.
    if (m->installed) return;
    m->versions = std::make_pair(kernel, fs);
    publish(*m, &views);
  }
  deliver(std::move(views), std::move(logs));
}

void Fleet::noteInstalled(const std::string& id, const std::string& kernel, const std::string& fs) {
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Module* m = find(id);
    if (m == nullptr) return;
    auto written = std::make_pair(kernel, fs);
    // Example: running (k1,f1) and written (k2,f2) gives installed (k2,f2). noteRestarting(), or
    // an answer after a silence, later moves it into versions. Writing the running versions again
    // clears any pending install.
    if (m->versions == written) m->installed.reset();
    else if (!m->versions) m->versions = written;  // nothing known runs: say what is there
    else m->installed = written;
    publish(*m, &views);
  }
  deliver(std::move(views), std::move(logs));
}

void Fleet::noteRestarting(const std::string& id) {
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Module* m = find(id);
    // With no install pending, a restart changes nothing on the card.
    if (m == nullptr || !m->installed) return;
    m->versions = m->installed;
    m->installed.reset();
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
    // A disabled service stores a null Json, which the view shows as null, the same as a service
    // never noted.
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
    // Log only: the view is unchanged, so no view is queued.
    addLog(*m, text, &logs);
  }
  deliver(std::move(views), std::move(logs));
}

void Fleet::addLog(Module& m, const std::string& text,
                   std::vector<std::pair<std::string, Json>>* out) {
  // The entry time is in epoch milliseconds. The log keeps at most kLogLines (500) entries and
  // drops the oldest first. Each entry is also queued for the log listener.
  Json entry{{"t", epochMs(Clock::now())}, {"text", text}};
  m.log.push_back(entry);
  while (m.log.size() > kLogLines) m.log.pop_front();
  out->emplace_back(m.id, std::move(entry));
}

void Fleet::publish(Module& m, std::vector<std::pair<std::string, Json>>* out) {
  Json v = viewOf(m);
  // Compares the whole view with the last one handed out. Any field counts, since included, so an
  // unchanged module queues nothing.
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
  // Log lines are delivered before views, each in the order they were queued.
  if (log)
    for (auto& [id, e] : logs) log(id, e);
  if (change)
    for (auto& [id, v] : views) change(id, v);
}

// Builds the view from scratch under mutex_. labelJson() reads named_ and namesError_, which the
// lock guards.
Json Fleet::viewOf(const Module& m) const {
  Json v;
  v["id"] = m.id;
  v["address"] = m.id;
  Json addresses = Json::array({m.id});
  for (const auto& a : m.aliases) addresses.push_back(a);
  v["addresses"] = addresses;
  v["named"] = m.named;
  const client::ModuleSighting* s = m.sighting ? &*m.sighting : nullptr;
  // The printer's texts come from the module: no control characters reach
  // the page (or a log a person reads).
  std::string printerId = client::printableText(s ? s->printerId : "");
  // The printer id read by a poll overrides the one discovery reported.
  if (!m.info.id.empty()) printerId = client::printableText(m.info.id);
  // Falls back to the address when the printer has no usable id, including "OFFLINE".
  v["name"] = printerId.empty() || printerId == kOffline ? m.id : printerId;

  Json state;
  if (!m.polledOnce) {
    state = {{"level", "unknown"}, {"headline", "checking"}, {"conditions", Json::array()}};
  } else if (!m.answering) {
    state = {{"level", "offline"}, {"headline", "not answering"}, {"conditions", Json::array()}};
  } else if (!m.printerAnswered) {
    // "OFFLINE" from discovery means the module has no printer, not a printer that is silent.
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
  // Null until the first poll result settles the state, which matches the "checking" headline.
  v["since"] = m.polledOnce ? Json(epochMs(m.since)) : Json();
  v["held"] = m.held ? Json(*m.held) : Json();

  Json printer;
  printer["id"] = printerId;
  printer["productId"] = s ? s->productId : 0;
  printer["firmware"] = client::printableText(m.info.firmware);
  printer["serial"] = client::printableText(m.info.serial);
  printer["ribbonType"] = m.ribbonType ? Json(*m.ribbonType) : Json();
  printer["ribbonRemaining"] = m.ribbonRemaining ? Json(*m.ribbonRemaining) : Json();
  v["printer"] = printer;

  Json ports;
  if (s) {
    // An admin service that was not described is shown on the known admin port with TLS, the same
    // fallback targets() uses.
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
  v["versions"] = m.versions ? Json{{"kernel", client::printableText(m.versions->first)},
                                   {"filesystem", client::printableText(m.versions->second)}}
                             : Json();
  v["installed"] = m.installed ? Json{{"kernel", client::printableText(m.installed->first)},
                                      {"filesystem", client::printableText(m.installed->second)}}
                               : Json();
  v["discovered"] = s != nullptr;
  v["key"] = keyJson(m);
  v["label"] = labelJson(m);
  return v;
}

Json Fleet::labelJson(const Module& m) const {
  // The identity is the Ethernet address taken from the certificate subject plus the key that was
  // seen. Both stay empty until the key is looked at, and only then is `canName` true.
  const client::ModuleIdentity who{client::macOfSubject(m.keySubject), m.keySeen};
  const client::NameFound found = client::matchName(named_, who);
  Json l{{"state", client::nameStateWord(found.state)},
         {"name", nullptr},
         {"location", nullptr},
         {"ethernet", who.mac},
         {"canName", who.known()}};
  if (found.state == client::NameState::kNamed) {
    l["name"] = found.label.name;
    l["location"] = found.label.location;
  } else if (found.state == client::NameState::kKeyChanged) {
    // Shown beside the warning, never as the module's title.
    l["previous"] = found.label.name;
  }
  // Reported with every label so the page can say why no names show.
  if (!namesError_.empty()) l["error"] = namesError_;
  return l;
}

int Fleet::setName(const std::string& id, client::ModuleLabel label, std::string* error,
                   std::string* field) {
  client::ModuleIdentity who;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Module* m = find(id);
    if (m == nullptr) {
      *error = "no such module";
      return 404;
    }
    who = {client::macOfSubject(m->keySubject), m->keySeen};
  }
  // Forget means both fields are empty or spaces only. For example, name "  " with an empty
  // location skips validation and forgets the name.
  const bool forget = label.name.find_first_not_of(' ') == std::string::npos &&
                      label.location.find_first_not_of(' ') == std::string::npos;
  // Validation comes before the identity check, so an invalid label gets 400 even while the key is
  // unseen.
  if (!forget && client::checkModuleLabel(&label, error, field) < 0) return 400;
  if (!who.known()) {
    *error = "the module's key has not been seen yet: a name goes with the module's Ethernet "
             "address and key";
    return 409;
  }
  // The names file is written outside the lock. refreshNames() then sees the changed stamp and
  // republishes every card that shows this module's name.
  if (names_.set(who, label, error) < 0) return 500;
  refreshNames();
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Module* m = find(id);
    if (m == nullptr) return 0;
    addLog(*m, forget ? "name forgotten"
                      : "named \"" + label.name + "\"" +
                            (label.location.empty() ? "" : ", at \"" + label.location + "\""),
           &logs);
    publish(*m, &views);
  }
  deliver(std::move(views), std::move(logs));
  return 0;
}

void Fleet::refreshNames() {
  if (names_.path().empty()) return;  // no home: no names to show, and nothing to say
  std::string stamp = "none";
  struct stat st {};
  // The stamp combines inode, size and modification time, so a replaced or rewritten file is
  // noticed. A missing file stamps as "none", so its appearing or disappearing is noticed too.
  if (::stat(names_.path().c_str(), &st) == 0)
    stamp = std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the stat and this comparison happen on an unchanged file. The list is read outside the
    // lock.
    if (stamp == namesStamp_) return;
  }
  std::vector<client::NamedModule> all;
  std::string error;
  // A failed read leaves no names and keeps the error, which labelJson() shows.
  if (names_.list(&all, &error) < 0) all.clear();
  std::vector<std::pair<std::string, Json>> views;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    namesStamp_ = stamp;
    named_ = std::move(all);
    namesError_ = error;
    // Every module is republished, but publish() queues only the views that the names change.
    for (const auto& id : order_)
      if (Module* m = find(id)) publish(*m, &views);
  }
  deliver(std::move(views), {});
}

std::string Fleet::nameOf(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Module* m = find(id);
  if (m == nullptr) return "";
  const client::NameFound found =
      client::matchName(named_, {client::macOfSubject(m->keySubject), m->keySeen});
  // A label found under a changed key is not returned; only a confirmed match gives a name.
  return found.state == client::NameState::kNamed ? found.label.name : "";
}

Json Fleet::keyJson(const Module& m) {
  // Example: seen "A" with nothing stored gives "unconfirmed". Stored "A" gives "confirmed", and
  // stored "B" gives "changed".
  const char* state = m.keySeen.empty()      ? "unseen"
                      : m.keyStored.empty()  ? "unconfirmed"
                      : m.keySeen == m.keyStored ? "confirmed"
                                                 : "changed";
  Json k{{"state", state},
         {"fingerprint", m.keySeen},
         {"stored", m.keyStored},
         {"subject", client::printableText(m.keySubject)}};
  if (std::string(state) == "unconfirmed")
    k["advice"] = "Compare this key with the module's own (the line its log writes at start, or "
                  "tavikctl admin fingerprint on a link you trust) before you confirm it. No password "
                  "goes to the module until a person has confirmed its key.";
  else if (std::string(state) == "changed")
    k["advice"] = "The module shows another key than the one confirmed for it: someone may be in "
                  "the middle of the connection, or the module was reset or replaced. Nothing is "
                  "sent to it. Compare the new key with the module's own (its log, or tavikctl admin "
                  "fingerprint on a link you trust) and confirm the new key only if they match.";
  return k;
}

client::TlsCheck Fleet::keyCheck(client::TlsCheck::Mode mode) const {
  client::TlsCheck check;
  check.mode = mode;
  // The dashboard's own connections use the confirm-first rule and the shared known-modules file,
  // whatever the default set in the constructor.
  check.firstKey = client::FirstKey::kConfirmFirst;
  check.storePath = keys_.knownModules;
  return check;
}

void Fleet::recordKey(Module& m, const client::ModuleKeySeen& seen,
                      std::vector<std::pair<std::string, Json>>* views,
                      std::vector<std::pair<std::string, Json>>* logs) {
  if (seen.fingerprint.empty()) return;  // no key was seen: nothing learnt
  // before and after are compared so that only moves into "unconfirmed" or "changed" are logged.
  // Confirming logs its own line in confirmKey().
  const std::string before = keyJson(m)["state"];
  m.keySeen = seen.fingerprint;
  m.keySubject = seen.subject;
  m.keyStored = seen.stored;
  // Seeing the key answers the poller's request, so revision_ grows to drop lookAtKey from
  // targets().
  if (m.keyDue) {
    m.keyDue = false;
    ++revision_;  // the poller's targets say it
  }
  const std::string after = keyJson(m)["state"];
  if (after != before) {
    if (after == "unconfirmed")
      addLog(m, "key " + m.keySeen + " shown, to be confirmed by a person", logs);
    else if (after == "changed")
      addLog(m, "THE MODULE'S KEY HAS CHANGED: " + m.keySeen + " shown, " + m.keyStored +
                    " confirmed; nothing is sent to it", logs);
  }
  // The same key and Ethernet address at another address: one module. The
  // one the fleet met first keeps its card.
  if (!m.keySubject.empty()) {
    // Example: a module added at loopback and later discovered at its Ethernet address shows the
    // same key and subject. The address that comes later in order_ becomes an alias of the earlier
    // one.
    for (const std::string& otherId : order_) {
      Module* o = find(otherId);
      if (o == nullptr || o == &m || o->keySeen != m.keySeen || o->keySubject != m.keySubject) continue;
      Module& keep = std::find(order_.begin(), order_.end(), m.id) <
                             std::find(order_.begin(), order_.end(), o->id)
                         ? m
                         : *o;
      // The absorbed module's own aliases move too, and aliases_ is repointed, so sighted() and
      // idOf() map all of them to keep.
      Module& gone = &keep == &m ? *o : m;
      keep.aliases.push_back(gone.id);
      aliases_[gone.id] = keep.id;
      for (const auto& a : gone.aliases) {
        keep.aliases.push_back(a);
        aliases_[a] = keep.id;
      }
      keep.named = keep.named || gone.named;
      addLog(keep, "also reached at " + gone.id + " (the same key and Ethernet address)", logs);
      // The "mergedInto" view lets the page drop the absorbed card.
      views->emplace_back(gone.id, Json{{"id", gone.id}, {"mergedInto", keep.id}});
      // The id is copied because gone is destroyed by the erase. gone may be m itself, so nothing
      // uses m after the erase and the loop returns, merging one match per call.
      const std::string goneId = gone.id;
      std::erase(order_, goneId);
      ++revision_;
      publish(keep, views);
      modules_.erase(goneId);
      return;
    }
  }
  publish(m, views);
}

void Fleet::recordKey(const std::string& id, const client::ModuleKeySeen& seen) {
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Module* m = find(id);
    // A module removed since the connection began is ignored.
    if (m == nullptr) return;
    recordKey(*m, seen, &views, &logs);
  }
  deliver(std::move(views), std::move(logs));
}

int Fleet::lookAtKey(const std::string& id, int timeoutMs, std::string* error) {
  if (!has(id)) {
    *error = "no such module";
    return -1;
  }
  // The connection runs outside the lock, so slow I/O never blocks the other fleet methods.
  client::TvnpConnection conn;
  const int r = conn.connect(id, keys_.adminPort, keyCheck(client::TlsCheck::Mode::kShow), timeoutMs);
  conn.close();
  // A failed look clears keyDue, so the poller stops requesting it at every poll until a silence
  // sets it again.
  if (r < 0 || conn.keySeen().fingerprint.empty()) {
    *error = conn.error();
    // Not asked again at every poll: the page asks when a person needs the
    // key, and a silence makes it due again.
    std::lock_guard<std::mutex> lock(mutex_);
    Module* m = find(id);
    if (m != nullptr && m->keyDue) {
      m->keyDue = false;
      ++revision_;
    }
    return -1;
  }
  recordKey(id, conn.keySeen());
  return 0;
}

int Fleet::confirmKey(const std::string& id, const std::string& fingerprint, std::string* error) {
  // The fingerprint is checked before the lock is taken, so a malformed value never reaches the
  // module lookup.
  if (!client::validFingerprint(fingerprint)) {
    *error = "not a key fingerprint (SHA256: and 43 characters)";
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Module* m = find(id);
    if (m == nullptr) {
      *error = "no such module";
      return -1;
    }
    // Only the key the page showed: a person confirms what they compared.
    if (m->keySeen != fingerprint) return 1;
  }
  // The known-modules file is written outside the lock, keyed by the module id, which is its
  // address.
  if (client::KnownModules(keys_.knownModules).store(id, fingerprint, error) < 0) return -1;
  std::vector<std::pair<std::string, Json>> views, logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Module* m = find(id);
    // A module removed while the file was written keeps the stored key but gets no log line.
    if (m == nullptr) return 0;
    m->keyStored = fingerprint;
    addLog(*m, "key " + fingerprint + " confirmed", &logs);
    publish(*m, &views);
  }
  deliver(std::move(views), std::move(logs));
  return 0;
}

int Fleet::connectAdmin(client::AdminClient& admin, const std::string& id, int timeoutMs,
                        Json* refusal) {
  if (!has(id)) {
    *refusal = Json{{"error", "no such module"}};
    return 404;
  }
  const int r = admin.connect(id, timeoutMs, keyCheck(client::TlsCheck::Mode::kKnownModules),
                              keys_.adminPort);
  const client::ModuleKeySeen& seen = admin.connection().keySeen();
  // The key is recorded whatever the result, so a refusal also shows the new or unconfirmed key on
  // the card.
  recordKey(id, seen);
  if (r == 0) return 0;
  // A refusal of either kind happens before any password is sent, and both return 409 with the
  // current key view.
  if (seen.refused && seen.verdict == client::KeyVerdict::kUnconfirmed) {
    *refusal = Json{{"error", "confirm the module's key first: no password was sent to it"},
                    {"key", keyView(id)}};
    return 409;
  }
  if (seen.refused && seen.verdict == client::KeyVerdict::kChanged) {
    *refusal = Json{{"error", "the module's key has changed: " + seen.fingerprint + " shown, " +
                                  seen.stored + " confirmed; nothing was sent to it"},
                    {"key", keyView(id)}};
    return 409;
  }
  *refusal = Json{{"error", "the module does not answer: " + admin.error()}};
  return 502;
}

Json Fleet::keyView(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Module* m = find(id);
  return m ? keyJson(*m) : Json();
}

std::string Fleet::idOf(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An id wins over an alias entry with the same address.
  if (find(address) != nullptr) return address;
  auto it = aliases_.find(address);
  return it == aliases_.end() ? "" : it->second;
}

Json Fleet::view(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Module* m = find(id);
  return m ? viewOf(*m) : Json();
}

Json Fleet::views() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json all = Json::array();
  // Views follow order_, the order in which modules were first met.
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
  // Null while the module or its printer is not answering, because the status words are then
  // stale.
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
    // The id is the address the poller connects to.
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
    // "OFFLINE" never becomes a printer id. A poll's info.id overrides discovery's id, as in
    // viewOf.
    if (m->sighting && m->sighting->printerId != kOffline) t.printerId = m->sighting->printerId;
    if (!m->info.id.empty()) t.printerId = m->info.id;
    t.lookAtKey = m->keyDue;
    out.push_back(t);
  }
  return out;
}

std::vector<std::string> Fleet::askDirectly() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& id : order_) {
    const Module* m = find(id);
    // A named module without a sighting, or a module that has been polled and is not answering
    // (including one that never answered), is asked directly.
    if (m && ((m->named && !m->sighting) || (m->polledOnce && !m->answering))) out.push_back(id);
  }
  return out;
}

}  // namespace tavik::fleet
