// tavikctl's encoder verbs: the magnetic stripe (mag read, mag write), the
// contact (ic) and contactless (rf) smart-card encoders and the list of
// encoders (options). Internal to tavikctl: main.cc hands each such verb to
// runCardVerb() with the connection's session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/client/TvnpClient.h"

namespace tavikctl {

using Bytes = std::vector<uint8_t>;

// What the verbs need from tavikctl's connection.
class VerbSession {
 public:
  virtual ~VerbSession() = default;
  // One request on the connection, printing nothing. 0, or -1 when the
  // module could not be reached (the reason is already printed).
  virtual int request(const std::string& name, uint16_t id, const std::vector<Bytes>& args,
                      tavik::client::Reply* reply) = 0;
  // Prints the outcome of a reply as every command does.
  virtual void report(const std::string& name, const tavik::client::Reply& reply,
                      const std::string& extraJson) = 0;
  // The handle argument, opening the printer first when this connection
  // has not yet. 0, or the failing exit status.
  virtual int handle(Bytes* arg) = 0;
  virtual bool json() const = 0;
};

// The usage lines of these verbs.
extern const char kCardUsage[];

// True for "mag", "ic", "rf" and "options".
bool isCardVerb(const std::string& word);
// Runs the verb `word`, taking its arguments from words[*next] on and
// leaving *next after them. Returns tavikctl's exit status: 0 done, 1 the
// module refused or could not be reached, 2 a usage error.
int runCardVerb(const std::string& word, const std::vector<std::string>& words, size_t* next,
                VerbSession& session);

}  // namespace tavikctl
