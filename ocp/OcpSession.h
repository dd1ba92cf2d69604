// One OCP connection: the telnet greeting, line input with echo and
// editing, the login dialogue, the command line (tokenising, help, exit,
// the interpreter), the hexadecimal upload mode and the end of the session.
// Internal to ocp/: owned by the connection's SP_NetOCPHandler, driven by
// the command interpreter through the accessors below.
//
// Not thread-safe and needs no lock: the framework never overlaps calls of
// one connection. Several sessions share the printer through the port's
// owner slot; each has its own PrinterApi, page and upload buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ResultCodes.h"
#include "config/ConfigRecords.h"
#include "ocp/LineInput.h"
#include "render/PrintPage.h"

namespace tavik {

class CardLink;
class ConfigStore;
class Logger;
class PrinterApi;
class PrinterPort;

class OcpSession {
 public:
  enum State { kConnected = 0, kAskUser = 1, kAskPassword = 2, kCommandMode = 3, kClosing = 4 };
  enum UploadMode { kUploadNone = 0, kUploadDrawImage = 1, kUploadImage = 2, kUploadFont = 3 };

  // Upload text must stay below 2 MiB.
  static constexpr size_t kUploadLimit = 2 * 1024 * 1024;
  static constexpr int kLoginDelayMs = 2000;
  // User name and password: 1 to 62 characters.
  static constexpr size_t kMaxLoginInput = 62;
  static constexpr const char* kWelcome = "Welcome to OCP(Open Card Print) Server [Ver. 0.2]\r\n";
  // What one received chunk may be answered with: plenty for a person at a
  // terminal and for a pasted card script, whose answers are short, while a
  // paste of thousands of commands with long answers (help) cannot make
  // the module hold megabytes per connection. Beyond it the answer is cut
  // at a line end and the cut is marked; the commands still run.
  static constexpr size_t kReplyLimit = 32 * 1024;
  static constexpr const char* kReplyCut =
      "*** Output cut here: more than 32768 bytes answer one input ***\r\n";

  // What DrawImage keeps while its image data is uploaded.
  struct ImagePlacement {
    int panel = 0, sx = 0, sy = 0, ex = 0, ey = 0, r = 0, g = 0, b = 0, scale = 0;
  };

  // Creates the page (not ready) and the file store's directories.
  OcpSession();
  ~OcpSession();  // end()
  OcpSession(const OcpSession&) = delete;
  OcpSession& operator=(const OcpSession&) = delete;

  // Starts the session for the client at `peer` (dotted address): takes a
  // session number, reads the OCP settings, logs OCP_CONNECTED. Returns the
  // greeting: negotiation bytes (with echo), welcome line, first prompt.
  // Borrows the three objects, which outlive the session.
  const std::string& connect(PrinterPort& port, Logger& logger, ConfigStore& config,
                             const char* peer);
  // One received chunk. Returns the text to send back (possibly empty), or
  // null when the client has closed (an empty chunk). After exit or quit
  // the text is that of the lines before it, and state() is kClosing: the
  // connection ends once it is sent.
  const std::string* receive(const uint8_t* data, size_t n);
  // Ejects a card left in the printer when the settings say so, releases
  // the printer, powers off a smart card left powered, frees the page and
  // logs OCP_CLOSED. Runs once; later calls
  // do nothing.
  void end();

  // ---- what the command interpreter works with ----
  PrinterApi& printer() { return *printer_; }
  // The session's own link to the smart-card encoders: at most one card
  // powered at a time, released when the session ends.
  CardLink& card() { return *card_; }
  PrinterPort& port() { return *port_; }
  ConfigStore& config() { return *config_; }
  Logger& logger() { return *logger_; }
  const OcpConfig& settings() const { return settings_; }
  PrintPage* page() { return page_.get(); }
  int sessionNumber() const { return sessionNumber_; }
  State state() const { return state_; }
  // The text going back for the chunk being handled.
  std::string& reply() { return reply_; }

  bool deviceOpen() const { return deviceOpen_; }
  // Marks the device open (with the printer's ID for the prompt) or closed.
  void setDeviceOpen(bool open, const std::string& printerId = "");
  const std::string& encoding() const { return encoding_; }
  void setEncoding(const std::string& name) { encoding_ = name; }

  // Enters upload mode: the following bytes up to a '.' are hexadecimal
  // data for `mode`; `name` is the file name of an image or font upload.
  void beginUpload(UploadMode mode, const std::string& name, const ImagePlacement& placement);
  UploadMode uploadMode() const { return uploadMode_; }

  // "OCP> ", or the printer ID and "> " while the device is open.
  std::string commandPrompt() const;

 private:
  void runStateMachine();
  // Keeps the reply within kReplyLimit (see there).
  void limitReply();
  // The prompt that ends the reply in the current state ("" while uploading).
  std::string statePrompt() const;
  void commandLine();
  void askPassword();
  // Upload bytes from data[pos] on; returns where command input resumes
  // (n when the whole chunk was upload data).
  size_t receiveUpload(const uint8_t* data, size_t n, size_t pos);
  bool appendUploadText(const uint8_t* data, size_t length);
  ResultCode finishUpload();
  void releaseUpload();
  void logEvent(const char* event);

  PrinterPort* port_ = nullptr;    // not owned
  Logger* logger_ = nullptr;       // not owned
  ConfigStore* config_ = nullptr;  // not owned
  std::unique_ptr<PrinterApi> printer_;
  std::unique_ptr<CardLink> card_;
  OcpConfig settings_{};

  ocp::LineInput line_;
  std::string reply_;
  size_t replyKept_ = 0;  // once the reply of this chunk was cut: what stays
  State state_ = kConnected;
  int sessionNumber_ = 0;
  std::string peerAddress_;
  bool deviceOpen_ = false;
  std::string printerId_;
  std::string userName_;
  std::string password_;
  std::string encoding_ = "EUC-KR";
  PrintPagePtr page_;

  UploadMode uploadMode_ = kUploadNone;
  size_t uploadLength_ = 0;       // upload text received, also beyond the limit
  std::vector<char> uploadText_;  // grows as data arrives, up to the limit
  bool uploadOverflow_ = false;   // the limit was reached or memory ran out
  std::string uploadName_;
  ImagePlacement placement_;

  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace tavik
