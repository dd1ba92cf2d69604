// Card production through tavik-fleet's HTTP API, the dashboard running as
// its own program on loopback (where it asks no login): what a request may
// reach and hold. Photos replaced while checks and previews of the same
// list run; photo folders named only under the photo root; a list longer
// than a run refused; lists nobody uses put away; the PC user's files kept
// from the other users of the PC.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <map>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tools/cards/CardProduction.h"

namespace tavik::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

// tavik-fleet on 127.0.0.1 with its own card folder, photo root and PC
// configuration, stopped with the object; one browser session.
class Dashboard {
 public:
  // `ownFolder` false: no --cards, the data folder under XDG_DATA_HOME
  // (dir/data), as tavik-cards finds it.
  explicit Dashboard(const fs::path& dir, bool ownFolder = true) : dir_(dir) {
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "pc-config");
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    std::vector<std::string> words = programCommand("tools/fleet/tavik-fleet");
    for (const char* w : {"--listen", "127.0.0.1:0", "--discover-every", "0"}) words.push_back(w);
    if (ownFolder) words.insert(words.end(), {"--cards", (dir_ / "cards").string()});
    words.insert(words.end(), {"--photos-root", (dir_ / "root").string()});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::setenv("XDG_CONFIG_HOME", (dir_ / "pc-config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Kept open while the dashboard runs: it may print more.
    output_ = out[0];
    std::string said;
    char c;
    size_t at = std::string::npos;
    while ((at = said.find("dashboard is at http://127.0.0.1:")) == std::string::npos &&
           ::read(output_, &c, 1) == 1) {
      said += c;
    }
    while (!said.empty() && said.back() != '\n' && ::read(output_, &c, 1) == 1) said += c;
    port_ = at == std::string::npos ? 0 : std::atoi(said.c_str() + at + 33);
    EXPECT_GT(port_, 0) << "tavik-fleet said: " << said;
    Answer session = request("GET", "/api/session");
    const size_t cookie = session.headers.find("tavik_fleet=");
    if (cookie != std::string::npos) {
      cookie_ = session.headers.substr(cookie, session.headers.find(';', cookie) - cookie);
    }
    csrf_ = session.json().value("csrf", "");
    EXPECT_FALSE(csrf_.empty()) << session.body;
  }
  ~Dashboard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  fs::path cards() const { return dir_ / "cards"; }
  fs::path root() const { return dir_ / "root"; }

  // One request on its own connection, the answer as the dashboard
  // closed it (status 0 when it did not answer).
  Answer request(const std::string& method, const std::string& path, const std::string& body = "") {
    Answer a;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return a;
    }
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(port_) + "\r\nConnection: close\r\nCookie: " + cookie_ +
                       "\r\nX-CSRF-Token: " + csrf_ + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.status = std::atoi(all.c_str() + all.find(' ') + 1);
    a.headers = all.substr(0, end);
    a.body = all.substr(end + 4);
    return a;
  }
  Answer post(const std::string& path, const Json& body) { return request("POST", path, body.dump()); }

  // Uploads a list; its id ("" when refused).
  std::string upload(const std::string& csv) {
    Answer a = request("POST", "/api/cards/lists", csv);
    return a.status == 200 ? a.json().value("id", "") : "";
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int output_ = -1;
  int port_ = 0;
  std::string cookie_, csrf_;
};

class CardsDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    previousMask_ = ::umask(022);  // what the PC user's shell usually has
    dir_ = fs::temp_directory_path() / ("cards-dashboard-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    design_ = Json::parse(readFile(sourceDir() + "/tools/cards/examples/badge.json"));
    dashboard_ = std::make_unique<Dashboard>(dir_);
  }
  void TearDown() override {
    dashboard_.reset();
    fs::remove_all(dir_);
    ::umask(previousMask_);
  }

  // A list of `n` people with photos p0.jpg, p1.jpg, ...
  static std::string people(int n) {
    std::string csv = "name,number,photo\n";
    for (int i = 0; i < n; ++i) {
      csv += "Person " + std::to_string(i) + "," + std::to_string(1000 + i) + ",p" + std::to_string(i) + ".jpg\n";
    }
    return csv;
  }
  // The photos of people(n) in a ZIP archive, each `shade` of grey.
  std::string archive(int n, int shade) {
    const std::string path = (dir_ / ("photos-" + std::to_string(shade) + ".zip")).string();
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    EXPECT_NE(z, nullptr);
    std::vector<uint8_t> jpg;
    cv::imencode(".jpg", cv::Mat(160, 120, CV_8UC3, cv::Scalar(shade, shade, shade)), jpg);
    for (int i = 0; i < n; ++i) {
      void* copy = std::malloc(jpg.size());
      std::memcpy(copy, jpg.data(), jpg.size());
      zip_file_add(z, ("p" + std::to_string(i) + ".jpg").c_str(),
                   zip_source_buffer(z, copy, jpg.size(), 1), 0);
    }
    EXPECT_EQ(zip_close(z), 0);
    return readFile(path);
  }

  fs::path dir_;
  mode_t previousMask_ = 0;
  Json design_;
  std::unique_ptr<Dashboard> dashboard_;
};

TEST_F(CardsDashboard, PhotosReplacedWhileChecksAndPreviewsRunLeaveEveryJobItsOwn) {
  Dashboard& d = *dashboard_;
  const std::string list = d.upload(people(12));
  ASSERT_NE(list, "");
  const std::string zips[] = {archive(12, 60), archive(12, 200)};
  ASSERT_EQ(d.request("POST", "/api/cards/lists/" + list + "/photos", zips[0]).status, 200);
  // Checks and previews of the list, over and over, while its photos are
  // replaced by an archive, another, a folder, and so on. Each of them
  // holds every row's photo: a job that kept the photos it began with
  // finds them all, whatever came meanwhile.
  fs::create_directories(d.root() / "photos");
  for (int i = 0; i < 12; ++i) {
    cv::imwrite((d.root() / "photos" / ("p" + std::to_string(i) + ".jpg")).string(),
                cv::Mat(160, 120, CV_8UC3, cv::Scalar(120, 120, 120)));
  }
  std::atomic<bool> replacing{true};
  std::atomic<int> answered{0}, wrong{0};
  auto keepAsking = [&](const std::string& path, const Json& body) {
    while (replacing) {
      const Answer a = d.post(path, body);
      const Json problems = a.json().is_object() ? a.json()["problems"] : Json();
      const bool whole = a.status == 200 && problems.is_array() && problems.empty();
      if (!whole) ADD_FAILURE() << path << ": " << a.status << " " << a.body.substr(0, 300);
      (whole ? answered : wrong)++;
    }
  };
  std::thread checks(keepAsking, "/api/cards/check", Json{{"design", design_}, {"list", list}});
  std::thread previews(keepAsking, "/api/cards/preview",
                       Json{{"design", design_}, {"list", list}, {"row", 3}});
  // Until the checks and previews have answered many times while the
  // photos changed under them.
  for (int i = 0; answered < 40 && i < 5000; ++i) {
    if (i % 4 == 3) {
      EXPECT_EQ(d.post("/api/cards/lists/" + list + "/folder", Json{{"folder", "photos"}}).status, 200);
    } else {
      EXPECT_EQ(d.request("POST", "/api/cards/lists/" + list + "/photos", zips[i % 2]).status, 200);
    }
  }
  replacing = false;
  checks.join();
  previews.join();
  EXPECT_GE(answered.load(), 40);
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(d.running());
  EXPECT_EQ(d.request("GET", "/api/session").status, 200);
}

TEST_F(CardsDashboard, PhotosComeFromFoldersUnderTheRootAndTheAnswersTellNothingElse) {
  Dashboard& d = *dashboard_;
  fs::create_directories(d.root() / "staff");
  ASSERT_TRUE(writeFile((d.root() / "staff/jane.jpg").string(), readFile(sourceDir() + "/tools/cards/examples/jane.jpg")));
  ASSERT_TRUE(writeFile((dir_ / "secret.jpg").string(), readFile(sourceDir() + "/tools/cards/examples/zoe.jpg")));
  fs::create_symlink(dir_, d.root() / "out");
  const std::string list = d.upload("name,number,photo\nJane,1,jane.jpg\nSecret,2," +
                                    (dir_ / "secret.jpg").string() + "\nMissing,3,none.jpg\n");
  ASSERT_NE(list, "");
  struct Case {
    std::string folder;
    int status;
  } cases[] = {{"/", 400}, {dir_.string(), 400}, {"..", 400}, {"out", 400}, {"nothing", 400}, {"staff", 200}};
  for (const Case& c : cases) {
    const Answer a = d.post("/api/cards/lists/" + list + "/folder", Json{{"folder", c.folder}});
    EXPECT_EQ(a.status, c.status) << c.folder << ": " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.json().value("error", ""), "there is no photo folder \"" + c.folder + "\" under " +
                                                 d.root().string()) << c.folder;
    }
  }
  // Row 2 names a file outside by its absolute path, row 3 one that is not
  // there: the same words for both.
  Json problems = d.post("/api/cards/check", Json{{"design", design_}, {"list", list}}).json()["problems"];
  std::map<int, std::string> byRow;
  for (const Json& p : problems) byRow[p.value("row", -1)] += p.value("message", "");
  EXPECT_EQ(byRow.count(0), 0u) << byRow[0];
  EXPECT_NE(byRow[1].find("there is no photo \"" + (dir_ / "secret.jpg").string() + "\" in the photo folder"),
            std::string::npos) << byRow[1];
  EXPECT_NE(byRow[2].find("there is no photo \"none.jpg\" in the photo folder"), std::string::npos) << byRow[2];
}

TEST_F(CardsDashboard, AListLongerThanARunIsRefusedAndAnswersAboutLongListsStaySmall) {
  Dashboard& d = *dashboard_;
  std::string csv = "name,number\n";
  for (int i = 0; i < 100001; ++i) csv += "P,1\n";
  Answer a = d.request("POST", "/api/cards/lists", csv);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json().value("error", ""),
            "the list has more than 100000 rows, more than one run takes: print it as several lists");
  // A list of 100,000 rows is taken; its answer names the first rows and
  // the rows that cannot be used, not every row.
  csv.resize(csv.size() - 2 * 4);  // 99,999 rows, and one that cannot be used
  csv += "too,many,fields\n";
  a = d.request("POST", "/api/cards/lists", csv);
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 200);
  const Json list = a.json();
  EXPECT_EQ(list.value("count", 0), 100000);
  EXPECT_EQ(list["rows"].size(), 5u);
  ASSERT_EQ(list["bad"].size(), 1u);
  EXPECT_EQ(list["bad"][0].value("row", 0), 100000);
  EXPECT_LT(a.body.size(), 2000u);
  // A check of a long list whose every row has a problem (no photos were
  // given) names the first problems and counts the rest.
  csv = "name,number,photo\n";
  for (int i = 0; i < 3000; ++i) csv += "P,1,p.jpg\n";
  const std::string id = d.upload(csv);
  const Json check = d.post("/api/cards/check", Json{{"design", design_}, {"list", id}}).json();
  EXPECT_EQ(check["problems"].size(), 1000u);
  EXPECT_EQ(check.value("problemCount", 0), 3000);
  EXPECT_EQ(check.value("rowsWithProblems", 0), 3000);
}

TEST_F(CardsDashboard, ListsNobodyUsesArePutAwayTheLeastRecentlyUsedFirst) {
  Dashboard& d = *dashboard_;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(d.upload(people(2)));
  // The first list is used again; the second is now the one used longest ago.
  ASSERT_EQ(d.post("/api/cards/preview", Json{{"design", design_}, {"list", ids[0]}}).status, 200);
  ids.push_back(d.upload(people(2)));
  auto kept = [&](const std::string& id) {
    const Answer a = d.post("/api/cards/lists/" + id + "/folder", Json{{"folder", "."}});
    EXPECT_TRUE(a.status == 200 || a.status == 404) << a.body;
    return a.status == 200;
  };
  EXPECT_TRUE(kept(ids[0]));
  EXPECT_FALSE(kept(ids[1]));
  for (size_t i = 2; i < ids.size(); ++i) EXPECT_TRUE(kept(ids[i])) << i;
  const Answer gone = d.post("/api/cards/check", Json{{"design", design_}, {"list", ids[1]}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json().value("error", ""), "the list is no longer kept (unused for a while): upload it again");
}

// The page's forms offer the words the vocabulary route lists: each one a
// design saved through the dashboard takes without a problem about it, and
// the panel the page must not offer for drawing is marked.
TEST_F(CardsDashboard, TheVocabularyRouteListsTheWordsEveryDesignTakes) {
  Dashboard& d = *dashboard_;
  const Answer a = d.request("GET", "/api/cards/vocabulary", "");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json v = a.json();
  auto words = [&v](const char* list) {
    std::vector<std::string> out;
    for (const Json& w : v[list]) out.push_back(w.value("word", ""));
    return out;
  };
  EXPECT_EQ(words("panel"), (std::vector<std::string>{"color", "resin", "fluorescent", "overlay"}));
  EXPECT_EQ(v["panel"][0]["aliases"], Json::array({"rgb"}));
  EXPECT_EQ(v["panel"][3].value("drawable", true), false);
  EXPECT_EQ(v["panel"][1].value("drawable", false), true);
  EXPECT_EQ(words("align"), (std::vector<std::string>{"left", "right", "center"}));
  EXPECT_EQ(words("symbology").size(), 13u);
  EXPECT_EQ(v["kind"], Json::array({"text", "rectangle", "ellipse", "line", "image", "barcode"}));
  // Where each list goes in the example design: the page's settings, and
  // the fields of its text, image and barcode objects.
  size_t text = 0, image = 0, barcode = 0;
  for (size_t i = 0; i < design_["front"].size(); ++i) {
    const std::string type = design_["front"][i].value("type", "");
    if (type == "text" && text == 0) text = i;
    if (type == "image") image = i;
    if (type == "barcode") barcode = i;
  }
  ASSERT_GT(text * image * barcode, 0u);
  const struct {
    const char* list;
    Json::json_pointer at;
  } uses[] = {
      {"dither", Json::json_pointer("/page/dither")},
      {"lamination", Json::json_pointer("/page/lamination")},
      {"mode", Json::json_pointer("/page/mode")},
      {"yesno", Json::json_pointer("/page/overlay")},
      {"orientation", Json::json_pointer("/orientation")},
      {"align", Json::json_pointer("/front/" + std::to_string(text) + "/align")},
      {"scale", Json::json_pointer("/front/" + std::to_string(image) + "/scale")},
      {"symbology", Json::json_pointer("/front/" + std::to_string(barcode) + "/symbology")},
  };
  for (const auto& u : uses) {
    ASSERT_FALSE(v[u.list].empty()) << u.list;
    for (const Json& w : v[u.list]) {
      Json design = design_;
      design[u.at] = w["word"];
      const Answer saved = d.post("/api/cards/designs/words", Json{{"design", design}});
      EXPECT_EQ(saved.status, 200) << u.list << " " << w["word"] << ": " << saved.body;
      const Json body = saved.json();
      for (const Json& p : body["problems"]) {
        EXPECT_EQ(p.dump().find(u.list), std::string::npos) << w["word"] << ": " << p.dump();
      }
    }
  }
  // The preview's panels are named by the same words, aliases included.
  auto png = [&](const char* panel) {
    return d.post("/api/cards/preview", Json{{"design", design_}, {"panels", Json::array({panel})}})
        .json()
        .value("png", "");
  };
  const std::string resin = png("resin");
  EXPECT_FALSE(resin.empty());
  EXPECT_EQ(png("BLACK"), resin);
  EXPECT_NE(png("color"), resin);
}

// The page reads a list again a page of rows at a time (after a reload,
// or to show row 312 of a long list); a new list for the same people
// keeps the photos the last one had. Bad page numbers get words.
TEST_F(CardsDashboard, AListIsReadAgainPageByPageAndANewListKeepsItsPhotos) {
  Dashboard& d = *dashboard_;
  const std::string list = d.upload(people(120));
  ASSERT_NE(list, "");
  ASSERT_EQ(d.request("POST", "/api/cards/lists/" + list + "/photos?name=staff.zip", archive(120, 90)).status, 200);
  struct Page {
    std::string query;
    int first, rows;
  } pages[] = {{"", 1, 5}, {"?from=51&count=50", 51, 50}, {"?from=101&count=50", 101, 20}, {"?from=120", 120, 1}};
  for (const Page& p : pages) {
    const Answer a = d.request("GET", "/api/cards/lists/" + list + p.query);
    ASSERT_EQ(a.status, 200) << p.query << ": " << a.body;
    const Json page = a.json();
    EXPECT_EQ(page.value("count", 0), 120) << p.query;
    EXPECT_EQ(page.value("from", 0), p.first) << p.query;
    EXPECT_EQ(page.value("photos", ""), "staff.zip") << p.query;
    ASSERT_EQ(page["rows"].size(), size_t(p.rows)) << p.query;
    EXPECT_EQ(page["rows"][0].value("row", 0), p.first) << p.query;
    EXPECT_EQ(page["rows"][0]["fields"][0], "Person " + std::to_string(p.first - 1)) << p.query;
  }
  struct Bad {
    std::string query, error;
  } bad[] = {
      {"?from=0", "from is a row number from 1 to 120"},
      {"?from=121", "from is a row number from 1 to 120"},
      {"?from=-5", "from is a row number from 1 to 120"},
      {"?from=ten", "from is a row number from 1 to 120"},
      {"?count=0", "count is a number of rows from 1 to 500"},
      {"?count=501", "count is a number of rows from 1 to 500"},
      {"?count=99999999999999999999", "count is a number of rows from 1 to 500"},
  };
  for (const Bad& b : bad) {
    const Answer a = d.request("GET", "/api/cards/lists/" + list + b.query);
    EXPECT_EQ(a.status, 400) << b.query << ": " << a.body;
    EXPECT_EQ(a.json().value("error", ""), b.error) << b.query;
  }
  const Answer gone = d.request("GET", "/api/cards/lists/999");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json().value("error", ""), "the list is no longer kept (unused for a while): upload it again");

  // A corrected list for the same people takes the last list's photos
  // along; one without photosOf, and one naming a list not kept, has none.
  struct Next {
    std::string query, photos;
    bool printable;
  } next[] = {{"?photosOf=" + list, "staff.zip", true}, {"", "", false}, {"?photosOf=999", "", false}};
  for (const Next& n : next) {
    const Answer a = d.request("POST", "/api/cards/lists" + n.query, people(6));
    ASSERT_EQ(a.status, 200) << n.query << ": " << a.body;
    EXPECT_EQ(a.json().value("photos", "?"), n.photos) << n.query;
    const Json check =
        d.post("/api/cards/check", Json{{"design", design_}, {"list", a.json().value("id", "")}}).json();
    EXPECT_EQ(check.value("rowsWithProblems", -1), n.printable ? 0 : 6) << n.query << ": " << check.dump();
  }
}

// Designs open from the examples shipped with the tools and from design
// files the person has: a file is read on arrival and refused with the
// reason when it is no design; nothing is stored until the page saves.
TEST_F(CardsDashboard, DesignsOpenFromTheExamplesAndFromFilesReadOnArrival) {
  Dashboard& d = *dashboard_;
  const Json designs = d.request("GET", "/api/cards/designs").json();
  EXPECT_EQ(designs.value("folder", ""), (d.cards() / "designs").string());
  EXPECT_NE(std::find(designs["examples"].begin(), designs["examples"].end(), "badge"), designs["examples"].end())
      << designs.dump();
  const Answer example = d.request("GET", "/api/cards/examples/badge");
  ASSERT_EQ(example.status, 200) << example.body;
  EXPECT_EQ(example.json()["design"], design_);
  for (const char* name : {"nothing", ".badge", "badge.json"}) {
    const Answer a = d.request("GET", std::string("/api/cards/examples/") + name);
    EXPECT_EQ(a.status, 404) << name << ": " << a.body;
    EXPECT_EQ(a.json().value("error", "").rfind("there is no design \"", 0), 0u) << a.body;
  }

  Json unknownKey = design_;
  unknownKey["front"][0]["colour"] = "#000000";
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // how the answer's error begins
  } cases[] = {
      {"empty.json", "", 400, "empty.json is empty"},
      {"notes.json", "shopping: milk, bread\n", 400, "notes.json is not a card design: "},
      {"list.json", "[1, 2, 3]", 400, "list.json is not a card design: "},
      {"typo.json", unknownKey.dump(), 400, "typo.json is not a card design: "},
      {"big.json", std::string(2 * 1024 * 1024, ' '), 400,
       "big.json is not a card design: a design file is at most 1024 KiB"},
      {"badge.json", design_.dump(2), 200, ""},
  };
  for (const Case& c : cases) {
    const Answer a = d.request("POST", "/api/cards/import?name=" + c.name, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 300);
    if (c.status != 200) {
      EXPECT_EQ(a.json().value("error", "").rfind(c.error, 0), 0u) << a.body.substr(0, 300);
    } else {
      EXPECT_EQ(a.json()["design"], design_);
      EXPECT_EQ(a.json().value("name", ""), "Staff badge");
    }
  }
  EXPECT_TRUE(fs::is_empty(d.cards() / "designs"));
}

// A font or an image is read when it arrives: one that would fail every
// card later is refused with the reason, and nothing is stored.
TEST_F(CardsDashboard, AnUploadThatIsNotWhatItsNameSaysIsRefusedOnArrival) {
  Dashboard& d = *dashboard_;
  std::vector<uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(20, 30, CV_8UC3, cv::Scalar(1, 2, 3)), png));
  const std::string font = readFile(std::string(cards::kSystemFontFolder) + "/DejaVuSans.ttf");
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // how the answer's error begins
  } cases[] = {
      {"fake.jpg", "name,number\nJane,1\n", 400, "fake.jpg is not an image: "},
      {"fake.ttf", "not a font at all\n", 400, "fake.ttf is not a font: "},
      {"logo.png", std::string(png.begin(), png.end()), 200, ""},
      {"Shop Sans.ttf", font, 200, ""},
  };
  for (const Case& c : cases) {
    std::string path = "/api/cards/assets/" + c.name;
    if (const size_t blank = path.find(' '); blank != std::string::npos) path.replace(blank, 1, "%20");
    const Answer a = d.request("POST", path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.json().value("error", "").rfind(c.error, 0), 0u) << a.body;
    }
    EXPECT_EQ(fs::exists(d.cards() / "assets" / c.name), c.status == 200) << c.name;
  }
  const Json assets = d.request("GET", "/api/cards/assets").json();
  EXPECT_EQ(assets["images"], Json::array({"logo.png"}));
  EXPECT_NE(std::find(assets["fonts"].begin(), assets["fonts"].end(), "Shop Sans.ttf"), assets["fonts"].end());
  EXPECT_EQ(std::find(assets["fonts"].begin(), assets["fonts"].end(), "fake.ttf"), assets["fonts"].end());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d.cards() / "assets")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Shop Sans.ttf", "logo.png"}));
}

// Without --cards the dashboard keeps its runs where tavik-cards keeps
// them: a run tavik-cards made is on the page, the two open at once.
TEST_F(CardsDashboard, WithoutAFolderNamedTheDashboardSharesTavikCardsDataFolder) {
  dashboard_.reset();
  Dashboard d(dir_, false);
  const std::string previous = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  const std::string folder = cards::defaultDataFolder();
  if (previous.empty()) ::unsetenv("XDG_DATA_HOME");
  else ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
  EXPECT_EQ(folder, (dir_ / "data" / "tavik-cards").string());
  std::string error;
  auto cli = cards::CardProduction::open({folder, {}}, &error);
  ASSERT_NE(cli, nullptr) << error;
  cards::CardDesign design;
  cards::CardList list;
  ASSERT_TRUE(cards::parseDesign(design_.dump(), &design, &error)) << error;
  ASSERT_TRUE(cards::parseCsv("name,number,photo\nJane Doe,0012345,jane.jpg\n", &list, &error)) << error;
  const auto photos = cards::openPhotoFolder(sourceDir() + "/tools/cards/examples", false);
  const cards::RunCreated fromCli = cli->createRun(
      {"from the command line", design, &list, photos.get(), {{"127.0.0.1", 1, false, "", ""}}});
  ASSERT_TRUE(fromCli.ok) << fromCli.error;
  const Json listed = d.request("GET", "/api/cards/runs").json();
  ASSERT_TRUE(listed.contains("runs")) << listed.dump();
  ASSERT_EQ(listed["runs"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["runs"][0].value("name", ""), "from the command line");
  EXPECT_TRUE(fs::exists(dir_ / "data" / "tavik-cards" / "designs"));
}

TEST_F(CardsDashboard, TheCardFilesAreThePcUsersAloneWhateverTheUmask) {
  Dashboard& d = *dashboard_;
  const std::string list = d.upload(people(2));
  ASSERT_EQ(d.request("POST", "/api/cards/lists/" + list + "/photos", archive(2, 90)).status, 200);
  ASSERT_EQ(d.post("/api/cards/preview", Json{{"design", design_}, {"list", list}, {"row", 1}}).status, 200);
  ASSERT_EQ(d.post("/api/cards/designs/badge", Json{{"design", design_}}).status, 200);
  std::vector<uint8_t> logo;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(20, 30, CV_8UC3, cv::Scalar(9, 9, 9)), logo));
  ASSERT_EQ(d.request("POST", "/api/cards/assets/logo.png", std::string(logo.begin(), logo.end())).status, 200);
  auto modeOf = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(modeOf(d.cards()), 0700u);
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(d.cards())) {
    if (e.is_directory()) {
      EXPECT_EQ(modeOf(e.path()), 0700u) << e.path();
    } else {
      ++files;
      EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
    }
  }
  EXPECT_GE(files, 5);  // the design, the image, the archive, an unpacked photo, the runs' database
}

}  // namespace
}  // namespace tavik::test
