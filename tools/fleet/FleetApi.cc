// The fleet's routes: the modules and their events, a module's detail,
// the administration behind the module's own accounts, and the jobs
// (upgrade, reboot, reset) on one or several modules. One row per route in
// addFleetRoutes(); the handlers follow the same shape: read, check, act
// (on a worker when a module must answer), reply.
#include <arpa/inet.h>
#include <netdb.h>

#include <memory>
#include <set>

#include "base/ResultCodes.h"
#include "config/ConfigRecords.h"
#include "config/FirmwareImage.h"
#include "config/RecordFields.h"
#include "tools/client/PrintableText.h"
#include "tools/fleet/FleetApp.h"

namespace tavik::fleet {
namespace {

using Reply = HttpServer::Reply;
using client::AdminClient;

// Accounts on the module: at most 16 characters per name, 32 per password.
constexpr size_t kMaxUserName = 16;
// Both limits are applied by checkAccount before any module is contacted. size() counts bytes, so
// a name of 16 characters that uses two-byte UTF-8 letters such as "é" may be too long.
constexpr size_t kMaxPassword = 32;

// Every success reply is status 200 with a JSON body. It is an empty object when no body is given,
// as forgetModule and the account routes use it.
HttpResponse ok(Json body = Json::object()) { return HttpResponse::json(200, std::move(body)); }

// The answer when the module did not do what was asked.
HttpResponse refused(AdminClient& admin, int rc) {
  // A negative code means the exchange itself failed, so the reply is 502 with the client's error
  // text. A positive code is the module's own refusal, reported as 409 with the refusal text and
  // the result code from the module's reply.
  if (rc < 0) return HttpResponse::error(502, "the module does not answer: " + admin.error());
  return HttpResponse::json(409, Json{{"error", admin.refusal()}, {"result", admin.reply().result()}});
}

// A module's address from what a person typed: dotted, or a name this PC
// resolves. "" when neither.
std::string addressOf(const std::string& text) {
  in_addr a{};
  if (inet_aton(text.c_str(), &a) == 1) {
    char out[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, out, sizeof out) ? out : "";
  }
  // Otherwise the name goes to the system resolver. It is limited to IPv4, so the sockaddr_in cast
  // below matches the family of the answer, and only the first answer is used.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return "";
  char out[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, out, sizeof out);
  freeaddrinfo(res);
  return out;
}

// True only for an object body whose key holds a JSON string. A missing body, an array or a number
// under the key all give false, so the handlers can call get<std::string>() after this check
// without a type error.
bool isString(const Json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string();
}

// Declared early because unlockMany, in the administration section, takes its module list the same
// way as the job routes defined further down.
std::vector<std::string> jobModules(const HttpRequest& req, const Json& body);

// A settings record by field name, as the form shows it: each field with
// what it holds ("switch": 0 or 1, "port": 1 to 65535, "number": any
// integer, "address": dotted), so the form offers a checkbox, a number
// with its range or a text box.
const char* fieldType(const RecordKind& kind, const std::string& name) {
  // A name not found in kind.fields, and a numeric field whose range is kAny, both fall back to
  // "number". Address fields are tested first, so they never reach fieldRange.
  for (size_t i = 0; i < kind.fieldCount; ++i) {
    if (name != kind.fields[i].name) continue;
    if (kind.fields[i].kind == RecordField::kAddress) return "address";
    switch (fieldRange(name)) {
      case FieldRange::kSwitch: return "switch";
      case FieldRange::kPort: return "port";
      case FieldRange::kAny: break;
    }
    return "number";
  }
  return "number";
}

// describeRecord supplies name and value pairs as text. Each pair becomes a form entry with its
// type, and port fields also carry min 1 and max 65535. The result names the record by its kind
// word and title.
Json recordJson(const RecordKind& kind, const std::vector<uint8_t>& bytes) {
  Json fields = Json::array();
  for (const auto& [name, value] : describeRecord(kind, bytes)) {
    Json field{{"name", name}, {"value", value}, {"type", fieldType(kind, name)}};
    if (field["type"] == "port") {
      field["min"] = 1;
      field["max"] = 65535;
    }
    fields.push_back(field);
  }
  return Json{{"kind", kind.word}, {"title", kind.title}, {"fields", fields}};
}

// Reads one field as an integer. A field absent from the description gives 0, and so does
// std::atoi on text that does not start with a number.
int fieldValue(const RecordKind& kind, const std::vector<uint8_t>& bytes,
               const std::string& name) {
  for (const auto& [n, v] : describeRecord(kind, bytes))
    if (n == name) return std::atoi(v.c_str());
  return 0;
}

// ---------------------------------------------------------------- modules

void listModules(FleetApp& app, HttpRequest&, Reply reply) {
  // Answered from the fleet's current views; no module is contacted.
  reply(ok(Json{{"modules", app.fleet().views()}}));
}

void addModule(FleetApp& app, HttpRequest& req, Reply reply) {
  Json body = req.jsonBody();
  // Here the handler only checks that a string was sent. Whether it is a dotted address or a name
  // that resolves is decided on the worker.
  if (!isString(body, "address")) return reply(HttpResponse::error(400, "an address is needed"));
  // A name may take the resolver seconds: on a worker, never on the loop.
  app.adminWork().run([&app, text = body["address"].get<std::string>(), reply] {
    const std::string address = addressOf(text);
    if (address.empty())
      return reply(HttpResponse::json(400, Json{{"error", "not an address or a known name"},
                                                {"errors", {{"address", "not an address or a known name"}}}}));
    // A false from add is reported as a full fleet with 409, kept apart from the 400 for an
    // address that cannot be read.
    if (!app.fleet().add(address)) return reply(HttpResponse::error(409, "the fleet is full"));
    // That address alone is asked: no broadcast goes out on the PC's
    // networks for it.
    app.discoverer().ask();
    // When idOf has no id for the address yet and returns an empty string, the view is looked up
    // by the address itself.
    const std::string id = app.fleet().idOf(address);
    reply(ok(app.fleet().view(id.empty() ? address : id)));
  });
}

void forgetModule(FleetApp& app, HttpRequest& req, Reply reply) {
  const std::string id = req.params["id"];
  // The module leaves the fleet first. Only then are the requesting session's credentials for it
  // dropped and a "removed" event with its id broadcast. An unknown id stops at 404, and nothing
  // is broadcast.
  if (!app.fleet().remove(id)) return reply(HttpResponse::error(404, "no such module"));
  app.sessions().forget(WebSessions::of(req)->id, id);
  const std::string data = Json{{"id", id}}.dump();
  app.server().broadcast("removed", data);
  reply(ok());
}

void searchAgain(FleetApp& app, HttpRequest&, Reply reply) {
  // Discovery runs at once through now(), unlike the ask() in addModule. The reply does not wait
  // for any result.
  app.discoverer().now();
  reply(ok());
}

void moduleDetail(FleetApp& app, HttpRequest& req, Reply reply) {
  const std::string id = req.params["id"];
  Json view = app.fleet().view(id);
  if (view.is_null()) return reply(HttpResponse::error(404, "no such module"));
  auto session = WebSessions::of(req);
  // unlocked says whether this session holds credentials for the module. The status and the log
  // come from what the fleet already has.
  bool unlocked = app.sessions().credentials(session->id, id).has_value();
  reply(ok(Json{{"module", view},
                {"status", app.fleet().statusDetail(id)},
                {"log", app.fleet().log(id)},
                {"unlocked", unlocked}}));
}

// The Reply goes unused because the answer is an event stream opened on the request. pageOpened is
// paired with pageClosed, which the stream's close callback calls with the same session id.
void events(FleetApp& app, HttpRequest& req, Reply) {
  auto session = WebSessions::of(req);
  const std::string id = session->id;
  app.sessions().pageOpened(id);
  HttpServer::StreamId stream =
      app.server().openStream(req, id, [&app, id] { app.sessions().pageClosed(id); });
  // The first event gives the page the modules, this session's jobs and the modules this session
  // has unlocked.
  Json hello{{"modules", app.fleet().views()},
             {"jobs", app.jobs().list(id)},
             {"unlocked", app.sessions().unlockedModules(id)}};
  // dump(-1) gives compact JSON. error_handler_t::replace puts replacement characters in place of
  // invalid UTF-8 instead of throwing, so an odd module text does not stop this first event.
  app.server().send(stream, "fleet", hello.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// ---------------------------------------------------------------- keys

// The key the module shows now, looked at on a worker (nothing is sent or
// stored), beside the one confirmed for it.
void moduleKey(FleetApp& app, HttpRequest& req, Reply reply) {
  const std::string id = req.params["id"];
  if (!app.fleet().has(id)) return reply(HttpResponse::error(404, "no such module"));
  // The timeout is turned into a plain int before the task is queued, so the task carries a number
  // rather than reading the options later.
  const int timeout = int(app.options().adminTimeout.count());
  app.adminWork().run([&app, id, reply, timeout] {
    std::string error;
    // On a negative result the reply is 502, but it still carries keyView, so the page can show
    // the known key beside the error.
    if (app.fleet().lookAtKey(id, timeout, &error) < 0)
      return reply(HttpResponse::json(502, Json{{"error", "the module's admin port does not answer: " + error},
                                                {"key", app.fleet().keyView(id)}}));
    reply(ok(Json{{"key", app.fleet().keyView(id)}}));
  });
}

// A person confirms the key the page showed: {"fingerprint": "SHA256:..."}.
void confirmKey(FleetApp& app, HttpRequest& req, Reply reply) {
  const std::string id = req.params["id"];
  if (!app.fleet().has(id)) return reply(HttpResponse::error(404, "no such module"));
  Json body = req.jsonBody();
  if (!isString(body, "fingerprint")) return reply(HttpResponse::error(400, "a fingerprint is needed"));
  std::string error;
  // confirmKey has three outcomes. Positive means the module now shows a different key: 409 with
  // the current key. Negative is a 400 with the error text. Zero means the key is confirmed.
  const int rc = app.fleet().confirmKey(id, body["fingerprint"].get<std::string>(), &error);
  if (rc > 0)
    return reply(HttpResponse::json(409, Json{{"error", "the module shows another key now: compare it again"},
                                              {"key", app.fleet().keyView(id)}}));
  if (rc < 0) return reply(HttpResponse::error(400, error));
  reply(ok(Json{{"key", app.fleet().keyView(id)}}));
}

// ---------------------------------------------------------------- names

// A person names the module: {"name": "...", "location": "..."} (both
// empty: the name is forgotten). Kept on this PC for the module's Ethernet
// address and key, shared with tavikctl, tavik-cards and CUPS.
void nameModule(FleetApp& app, HttpRequest& req, Reply reply) {
  const std::string id = req.params["id"];
  if (!app.fleet().has(id)) return reply(HttpResponse::error(404, "no such module"));
  Json body = req.jsonBody();
  if (!body.is_object()) return reply(HttpResponse::error(400, "a name and a location are needed"));
  Json errors = Json::object();
  client::ModuleLabel label;
  // Both keys go through one loop. A missing or null key leaves that part of the label empty, and
  // a value that is not a string gets "text is needed" under its own key, so both mistakes are
  // reported together.
  for (auto [key, text] : {std::pair{"name", &label.name}, std::pair{"location", &label.location}}) {
    if (!body.contains(key) || body[key].is_null()) continue;
    if (!body[key].is_string()) errors[key] = "text is needed";
    else *text = body[key].get<std::string>();
  }
  // "name" must be present, even as null, while "location" may be left out. For example, {"name":
  // null} passes and sends an empty name and location to setName.
  if (!body.contains("name")) errors["name"] = "a name is needed";
  if (!errors.empty())
    return reply(HttpResponse::json(400, Json{{"error", "the name is not valid"}, {"errors", errors}}));
  // The file is written and synced: on a worker, never on the loop.
  app.adminWork().run([&app, id, label, reply] {
    std::string error, field;
    // setName returns an HTTP-like status. 0 is success, 400 comes with the field at fault so the
    // form can mark it, and any other code is passed through as a plain error.
    const int status = app.fleet().setName(id, label, &error, &field);
    if (status == 400)
      return reply(HttpResponse::json(400, Json{{"error", error}, {"errors", {{field, error}}}}));
    if (status != 0) return reply(HttpResponse::error(status, error));
    reply(ok(Json{{"module", app.fleet().view(id)}}));
  });
}

// ---------------------------------------------------------------- administration

Credentials credentialsOf(const Json& body) {
  // The user is "admin" when the key is absent, not a string, or empty. The password is read
  // without a type check, so unlock and unlockMany check it with isString first.
  std::string user = isString(body, "user") ? body["user"].get<std::string>() : "admin";
  if (user.empty()) user = "admin";
  return Credentials(user, body["password"].get<std::string>());
}

// The module itself checks the password (the administrator check alone,
// which changes nothing); only a password it takes is kept. A module whose
// key no person confirmed, or whose key changed, gets no password at all.
// Blocking: on a worker.
HttpResponse unlockOne(FleetApp& app, const std::string& session, const std::string& id,
                       const Credentials& c) {
  AdminClient admin(c.user, c.password);
  Json refusal;
  // connectAdmin returns 0 on success. Any other value is the status of the reply, and refusal
  // holds its JSON body. A module whose key is unconfirmed or changed stops here, before any
  // password is sent.
  if (int status = app.fleet().connectAdmin(admin, id, int(app.options().adminTimeout.count()), &refusal))
    return HttpResponse::json(status, refusal);
  // For checkAdministrator, a negative code is a lost exchange and goes through refused as 502. A
  // positive code means the module turned the password down, reported as 403 rather than 409.
  if (int rc = admin.checkAdministrator())
    return rc < 0 ? refused(admin, rc) : HttpResponse::json(403, Json{{"error", admin.refusal()}});
  // The credentials are kept only after the module accepted them, and before the version read, so
  // a failed version read does not undo the unlock.
  app.sessions().remember(session, id, c);
  std::string kernel, fs;
  // The versions are read while the connection is open anyway. A failure here is ignored.
  if (admin.versions(&kernel, &fs) == 0) app.fleet().noteVersions(id, kernel, fs);
  return ok(Json{{"unlocked", true}});
}

void unlock(FleetApp& app, HttpRequest& req, Reply reply) {
  const std::string id = req.params["id"];
  if (!app.fleet().has(id)) return reply(HttpResponse::error(404, "no such module"));
  Json body = req.jsonBody();
  if (!isString(body, "password")) return reply(HttpResponse::error(400, "a password is needed"));
  const Credentials c = credentialsOf(body);
  const std::string session = WebSessions::of(req)->id;
  // The worker replies with whatever unlockOne built.
  app.adminWork().run([&app, id, c, session, reply] { reply(unlockOne(app, session, id, c)); });
}

// One password for several modules: {"modules": [...], "user", "password"}.
// Each module answers for itself; a module whose key is not confirmed is
// skipped (it gets no password), the others are tried.
void unlockMany(FleetApp& app, HttpRequest& req, Reply reply) {
  Json body = req.jsonBody();
  if (!isString(body, "password")) return reply(HttpResponse::error(400, "a password is needed"));
  std::vector<std::string> modules = jobModules(req, body);
  if (modules.empty()) return reply(HttpResponse::error(400, "no module selected"));
  // All ids are checked before the worker starts. One unknown id rejects the whole request with
  // 404, and no module is tried.
  for (const auto& m : modules)
    if (!app.fleet().has(m)) return reply(HttpResponse::error(404, "no module " + m));
  const Credentials c = credentialsOf(body);
  const std::string session = WebSessions::of(req)->id;
  app.adminWork().run([&app, modules, c, session, reply] {
    Json results = Json::array();
    for (const auto& id : modules) {
      // The modules are tried one after another on one worker task. Each outcome is collected, so
      // one refusal does not stop the rest.
      HttpResponse r = unlockOne(app, session, id, c);
      // Each body is parsed back without exceptions, which is what the false argument asks for. A
      // body that is not an object becomes an empty object. A 403 refusal yields {"error": ...,
      // "id": ..., "unlocked": false, "status": 403}.
      Json j = Json::parse(r.body, nullptr, false);
      if (!j.is_object()) j = Json::object();
      j["id"] = id;
      j["unlocked"] = r.status == 200;
      j["status"] = r.status;
      results.push_back(j);
    }
    // The overall reply is 200 even when every module refused, so the page reads each entry's
    // status.
    reply(ok(Json{{"modules", results}}));
  });
}

void lock(FleetApp& app, HttpRequest& req, Reply reply) {
  // Only this session's stored credentials for the module are dropped. The module is not
  // contacted, and even an unknown id answers 200.
  app.sessions().forget(WebSessions::of(req)->id, req.params["id"]);
  reply(ok(Json{{"unlocked", false}}));
}

void getSettings(FleetApp& app, HttpRequest& req, Reply reply) {
  app.withAdmin(req, req.params["id"], reply, [&app](AdminClient& admin, const std::string& id) {
    Json records = Json::array();
    // The three records are read in this order. The first failure ends the request through
    // refused, and records already read are not returned.
    for (const char* word : {"svc", "ocp", "sys"}) {
      const RecordKind* kind = recordKind(word);
      std::vector<uint8_t> bytes;
      if (int rc = admin.getRecord(*kind, &bytes)) return refused(admin, rc);
      // Each time the ocp record is read, its enabled, port and ssl values are also handed to the
      // fleet through noteOcp.
      if (std::string(word) == "ocp")
        app.fleet().noteOcp(id, fieldValue(*kind, bytes, "enabled"), fieldValue(*kind, bytes, "port"),
                            fieldValue(*kind, bytes, "ssl"));
      records.push_back(recordJson(*kind, bytes));
    }
    return ok(Json{{"records", records}});
  });
}

void setSettings(FleetApp& app, HttpRequest& req, Reply reply) {
  Json body = req.jsonBody();
  // recordKind's null for an unknown word falls into the same 400 as missing or empty fields.
  const RecordKind* kind =
      isString(body, "record") ? recordKind(body["record"].get<std::string>()) : nullptr;
  if (kind == nullptr || !body.contains("fields") || !body["fields"].is_object() ||
      body["fields"].empty())
    return reply(HttpResponse::error(400, "a record (sys, svc, ocp) and its fields are needed"));
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& [name, value] : body["fields"].items()) {
    // Every value becomes text for setRecordField: strings as they are, integers in decimal, and
    // anything else (true, 1.5, null) as "?". setRecordField then judges that text like any other.
    std::string text = value.is_string() ? value.get<std::string>()
                       : value.is_number_integer() ? std::to_string(value.get<long long>())
                                                   : std::string("?");
    changes.emplace_back(name, text);
  }
  app.withAdmin(req, req.params["id"], reply,
                [&app, kind, changes](AdminClient& admin, const std::string& id) {
    std::vector<uint8_t> bytes;
    // The current record is read first, so fields the request does not name keep their stored
    // values in bytes.
    if (int rc = admin.getRecord(*kind, &bytes)) return refused(admin, rc);
    // Each field checked on its own, so the form can show every mistake
    // beside its field at once.
    Json errors = Json::object();
    std::string summary;
    for (const auto& [name, value] : changes) {
      std::string error;
      // Each change is applied to the byte image as one "name=value" text. Accepted changes join
      // the space-separated summary, for example "port=8080 ssl=1".
      if (!setRecordField(*kind, name + "=" + value, &bytes, &error)) errors[name] = error;
      else summary += (summary.empty() ? "" : " ") + name + "=" + value;
    }
    // A value out of range that the stored record brings along, named at its field.
    if (std::string field, error; errors.empty() && recordOutOfRange(*kind, bytes, &field, &error))
      errors[field] = "stored: " + error;
    if (!errors.empty())
      return HttpResponse::json(400, Json{{"error", "some values are not valid"}, {"errors", errors}});
    // The module is written only when every change and the resulting record have passed.
    if (int rc = admin.setRecord(*kind, bytes)) {
      HttpResponse r = refused(admin, rc);
      // Only a positive code is the module's refusal, and its text is copied to every changed
      // field. A negative code keeps refused's plain 502 body.
      if (rc > 0) {
        // The module's refusal belongs to what was changed.
        Json fieldErrors = Json::object();
        for (const auto& [name, value] : changes) {
          (void)value;
          fieldErrors[name] = "the module refused: " + admin.refusal();
        }
        // r.body is the 409 JSON built by refused, so it is parsed, given the errors map and
        // serialized again.
        Json j = Json::parse(r.body);
        j["errors"] = fieldErrors;
        r.body = j.dump();
      }
      return r;
    }
    // The record is read again after the write, so the reply and noteOcp reflect what the module
    // now stores.
    std::vector<uint8_t> stored;
    if (int rc = admin.getRecord(*kind, &stored)) return refused(admin, rc);
    // sys changes are noted as taking effect at the next boot, and svc and ocp changes at the next
    // start. The summary goes into the fleet's note for the module.
    const bool network = std::string(kind->word) == "sys";
    const std::string when = network ? "next boot" : "next start";
    app.fleet().note(id, std::string(kind->word) + " settings changed: " + summary + " (from the " +
                             when + " on)");
    if (std::string(kind->word) == "ocp")
      app.fleet().noteOcp(id, fieldValue(*kind, stored, "enabled"), fieldValue(*kind, stored, "port"),
                          fieldValue(*kind, stored, "ssl"));
    return ok(Json{{"record", recordJson(*kind, stored)},
                   {"note", "it applies at the module's " + when}});
  });
}

void listUsers(FleetApp& app, HttpRequest& req, Reply reply) {
  app.withAdmin(req, req.params["id"], reply, [](AdminClient& admin, const std::string&) {
    std::vector<std::string> names;
    // On a nonzero code no names are returned; refused decides between 502 and 409.
    if (int rc = admin.listUsers(&names)) return refused(admin, rc);
    return ok(Json{{"users", names}});
  });
}

// Names and passwords the module's account file can hold.
std::optional<HttpResponse> checkAccount(const std::string& name, const std::string* password) {
  Json errors = Json::object();
  // A name must be 1 to kMaxUserName bytes and may not contain ':', CR or LF. With a null password
  // only the name is checked.
  if (name.empty() || name.size() > kMaxUserName ||
      name.find_first_of(":\r\n") != std::string::npos)
    errors["name"] = "1 to 16 characters, without ':'";
  if (password && (password->empty() || password->size() > kMaxPassword))
    errors["password"] = "1 to 32 characters";
  // nullopt means the account is valid. Otherwise both errors can come back together: an empty
  // name and a 40-byte password give both keys.
  if (errors.empty()) return std::nullopt;
  return HttpResponse::json(400, Json{{"error", "not a valid account"}, {"errors", errors}});
}

void addUser(FleetApp& app, HttpRequest& req, Reply reply) {
  Json body = req.jsonBody();
  if (!isString(body, "name") || !isString(body, "password"))
    return reply(HttpResponse::error(400, "a name and a password are needed"));
  std::string name = body["name"].get<std::string>(), password = body["password"].get<std::string>();
  // Checked before any connection is opened, so a bad account never reaches the module.
  if (auto bad = checkAccount(name, &password)) return reply(*bad);
  app.withAdmin(req, req.params["id"], reply,
                [&app, name, password](AdminClient& admin, const std::string& id) {
    if (int rc = admin.addUser(name, password)) return refused(admin, rc);
    app.fleet().note(id, "account " + name + " added");
    return ok();
  });
}

void deleteUser(FleetApp& app, HttpRequest& req, Reply reply) {
  // The name comes from the URL and is not passed through checkAccount. The module alone decides
  // whether the name is accepted.
  const std::string name = req.params["name"];
  app.withAdmin(req, req.params["id"], reply, [&app, name](AdminClient& admin, const std::string& id) {
    if (int rc = admin.deleteUser(name)) return refused(admin, rc);
    app.fleet().note(id, "account " + name + " removed");
    return ok();
  });
}

void changePassword(FleetApp& app, HttpRequest& req, Reply reply) {
  Json body = req.jsonBody();
  if (!isString(body, "password")) return reply(HttpResponse::error(400, "a password is needed"));
  const std::string name = req.params["name"];
  std::string password = body["password"].get<std::string>();
  // The name from the URL is checked together with the new password, so an over-long name gets a
  // 400 before the module is contacted.
  if (auto bad = checkAccount(name, &password)) return reply(*bad);
  app.withAdmin(req, req.params["id"], reply,
                [&app, name, password](AdminClient& admin, const std::string& id) {
    if (int rc = admin.changePassword(name, password)) return refused(admin, rc);
    app.fleet().note(id, "password of " + name + " changed");
    return ok();
  });
}

void about(FleetApp& app, HttpRequest& req, Reply reply) {
  app.withAdmin(req, req.params["id"], reply, [&app](AdminClient& admin, const std::string& id) {
    std::string kernel, fs, usb, mac;
    // Three reads in order: versions, USB ports, then Ethernet. Any failure ends with refused. The
    // versions are noted before usbPorts runs, so they stay noted even if a later read fails.
    if (int rc = admin.versions(&kernel, &fs)) return refused(admin, rc);
    app.fleet().noteVersions(id, kernel, fs);
    if (int rc = admin.usbPorts(&usb)) return refused(admin, rc);
    if (int rc = admin.ethernet(&mac)) return refused(admin, rc);
    // Single-line texts as such; the hub's list keeps its line breaks.
    return ok(Json{{"versions", {{"kernel", client::printableText(kernel)},
                                 {"filesystem", client::printableText(fs)}}},
                   {"usb", usb},
                   {"ethernet", client::printableText(mac)}});
  });
}

// ---------------------------------------------------------------- jobs

// The modules a job request names: ?modules=a,b or {"modules": [...]}.
std::vector<std::string> jobModules(const HttpRequest& req, const Json& body) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](const std::string& m) {
    // Empty names and repeats are dropped, and first-seen order is kept.
    if (!m.empty() && seen.insert(m).second) out.push_back(m);
  };
  // Body entries come before query entries. Body ["a","b"] with ?modules=b,,c gives a, b, c.
  // Entries that are not strings are skipped.
  if (body.is_object() && body.contains("modules") && body["modules"].is_array())
    for (const auto& m : body["modules"])
      if (m.is_string()) take(m.get<std::string>());
  auto q = req.query.find("modules");
  if (q != req.query.end()) {
    size_t at = 0;
    // at <= size lets the empty piece after a trailing comma be looked at, and take drops it. "a,"
    // splits into "a" and "", and an empty query value yields one empty piece.
    while (at <= q->second.size()) {
      size_t comma = q->second.find(',', at);
      if (comma == std::string::npos) comma = q->second.size();
      take(q->second.substr(at, comma - at));
      at = comma + 1;
    }
  }
  return out;
}

// Every module must be known and unlocked before any job starts, so that
// a batch never runs half.
std::optional<HttpResponse> checkJobModules(FleetApp& app, const std::string& session,
                                            const std::vector<std::string>& modules) {
  // An unknown id ends the check at once with 404. Locked modules are all collected, so the page
  // can ask for every missing password together.
  if (modules.empty()) return HttpResponse::error(400, "no module selected");
  Json locked = Json::array();
  for (const auto& m : modules) {
    if (!app.fleet().has(m)) return HttpResponse::error(404, "no module " + m);
    if (!app.sessions().credentials(session, m)) locked.push_back(m);
  }
  if (!locked.empty())
    return HttpResponse::json(403, Json{{"error", "give the administrator password of these modules first"},
                                        {"locked", locked}});
  return std::nullopt;
}

void upgrade(FleetApp& app, HttpRequest& req, Reply reply) {
  const std::string session = WebSessions::of(req)->id;
  // The request body is the image itself, so the modules come only from the query. nullptr makes a
  // null Json, which jobModules treats as no body.
  std::vector<std::string> modules = jobModules(req, nullptr);
  if (auto bad = checkJobModules(app, session, modules)) return reply(*bad);
  // The image is shared and const across every module's job, so one copy of the bytes serves the
  // whole batch and lives as long as the last job that holds it.
  auto image = std::make_shared<const std::vector<uint8_t>>(req.body.begin(), req.body.end());
  // The module takes only its own images; one that is not is refused here
  // before any module is touched.
  const std::string version = fwimage::versionText(image->data(), image->size());
  const std::string tag = version.substr(0, fwimage::kTagSize);
  if (tag != fwimage::kKernelTag && tag != fwimage::kRootfsTag)
    return reply(HttpResponse::error(400, "not a firmware image for the module (make one with tavik-mkimage)"));
  const int answerMs = int(app.options().upgradeTimeout.count());
  Json jobs = Json::array();
  for (const auto& m : modules) {
    // job receives what submitAdminJob writes through the pointer and is returned in the reply's
    // list, one entry per module.
    Json job;
    app.submitAdminJob(session, m, "upgrade", "upgrade to " + version,
                       [&app, module = m, image, answerMs](AdminClient& admin, JobContext& ctx) {
      // What runs now, before the flash holds another version.
      std::string kernel, fs;
      if (admin.versions(&kernel, &fs) == 0) app.fleet().noteVersions(module, kernel, fs);
      // running is read from the fleet's view, so if the version read above failed it holds
      // whatever the fleet last knew.
      const Json running = app.fleet().view(module)["versions"];
      ctx.phase("sending the image", true);
      // The progress callback reports bytes sent out of the total. The second callback switches
      // the phase once the module starts on its flash. answerMs bounds the wait for the module's
      // answer.
      int rc = admin.upgrade(*image, answerMs, [&ctx](size_t sent, size_t total) { ctx.progress(sent, total); },
                             [&ctx] { ctx.phase("the module erases, writes and checks its flash"); });
      if (rc != 0) {
        ctx.fail(rc < 0 ? "no answer: " + admin.error() : admin.refusal());
        return;
      }
      // A failed read-back still counts as success, because the write and check had already
      // passed.
      if (admin.versions(&kernel, &fs) != 0) {
        ctx.succeed("written and checked; the versions could not be read back");
        return;
      }
      // The read-back versions are noted as installed, while running keeps what was read before
      // sending.
      app.fleet().noteInstalled(module, kernel, fs);
      ctx.succeed("written and checked; it runs after the next reboot",
                  Json{{"running", running},
                       {"installed", Json{{"kernel", client::printableText(kernel)},
                                          {"filesystem", client::printableText(fs)}}}});
    }, &job);
    jobs.push_back(job);
  }
  reply(ok(Json{{"jobs", jobs}}));
}

void restart(FleetApp& app, HttpRequest& req, Reply reply, bool reset) {
  const std::string session = WebSessions::of(req)->id;
  Json body = req.jsonBody();
  std::vector<std::string> modules = jobModules(req, body);
  if (auto bad = checkJobModules(app, session, modules)) return reply(*bad);
  // A factory reset cannot be taken back: the request names what it does.
  if (reset && (!isString(body, "confirm") || body["confirm"] != "reset"))
    return reply(HttpResponse::error(400, "a factory reset needs \"confirm\": \"reset\""));
  Json jobs = Json::array();
  for (const auto& m : modules) {
    Json job;
    app.submitAdminJob(session, m, reset ? "reset" : "reboot",
                       reset ? "factory reset" : "reboot",
                       [&app, m, reset](AdminClient& admin, JobContext& ctx) {
      ctx.phase(reset ? "removing every setting and account" : "asking the module to restart");
      int rc = reset ? admin.reset() : admin.reboot();
      if (rc != 0) {
        ctx.fail(rc < 0 ? "no answer: " + admin.error() : admin.refusal());
        return;
      }
      // Only after the module accepted is it noted, marked as restarting and handed to the poller
      // through soon().
      app.fleet().note(m, reset ? "factory reset from the dashboard" : "reboot from the dashboard");
      app.fleet().noteRestarting(m);
      app.poller().soon(m);
      // The three seconds are fixed text in the message, not a measured time.
      ctx.succeed("the module restarts in about 3 seconds");
    }, &job);
    jobs.push_back(job);
  }
  reply(ok(Json{{"jobs", jobs}}));
}

void listJobs(FleetApp& app, HttpRequest& req, Reply reply) {
  // Only jobs of the requesting session are listed.
  reply(ok(Json{{"jobs", app.jobs().list(WebSessions::of(req)->id)}}));
}

// "Clear finished": the session's finished jobs are forgotten here, so a
// page loaded again (or another page of the session) does not list them.
void clearJobs(FleetApp& app, HttpRequest& req, Reply reply) {
  const std::string session = WebSessions::of(req)->id;
  const size_t cleared = app.jobs().clearFinished(session);
  // cleared is the count clearFinished returned. The list is read after clearing, so it holds only
  // the jobs that were kept.
  reply(ok(Json{{"cleared", cleared}, {"jobs", app.jobs().list(session)}}));
}

}  // namespace

void addFleetRoutes(FleetApp& app) {
  HttpServer& s = app.server();
  // Every handler as (app, request, reply).
  auto bind = [&app](void (*f)(FleetApp&, HttpRequest&, Reply)) {
    return [&app, f](HttpRequest& req, Reply reply) { f(app, req, std::move(reply)); };
  };
  s.route("GET", "/api/modules", bind(listModules));
  s.route("POST", "/api/modules", bind(addModule));
  s.route("POST", "/api/discover", bind(searchAgain));
  s.route("GET", "/api/events", bind(events));
  s.route("GET", "/api/modules/:id", bind(moduleDetail));
  s.route("POST", "/api/modules/:id/forget", bind(forgetModule));
  s.route("GET", "/api/modules/:id/key", bind(moduleKey));
  s.route("POST", "/api/modules/:id/key", bind(confirmKey));
  s.route("POST", "/api/modules/:id/name", bind(nameModule));
  s.route("POST", "/api/modules/:id/unlock", bind(unlock));
  s.route("POST", "/api/unlock", bind(unlockMany));
  s.route("POST", "/api/modules/:id/lock", bind(lock));
  s.route("GET", "/api/modules/:id/settings", bind(getSettings));
  s.route("POST", "/api/modules/:id/settings", bind(setSettings));
  s.route("GET", "/api/modules/:id/users", bind(listUsers));
  s.route("POST", "/api/modules/:id/users", bind(addUser));
  s.route("POST", "/api/modules/:id/users/:name/delete", bind(deleteUser));
  s.route("POST", "/api/modules/:id/users/:name/password", bind(changePassword));
  s.route("GET", "/api/modules/:id/about", bind(about));
  s.route("GET", "/api/jobs", bind(listJobs));
  s.route("POST", "/api/jobs/clear", bind(clearJobs));
  s.route("POST", "/api/jobs/upgrade", bind(upgrade));
  // Reboot and reset share restart and differ only in the flag, so they get their own lambdas
  // instead of bind.
  s.route("POST", "/api/jobs/reboot", [&app](HttpRequest& req, Reply reply) {
    restart(app, req, std::move(reply), false);
  });
  s.route("POST", "/api/jobs/reset", [&app](HttpRequest& req, Reply reply) {
    restart(app, req, std::move(reply), true);
  });
}

}  // namespace tavik::fleet
