// Discovery datagrams: the query text and the answer made from it, with
// every service enabled and with every service disabled.
#include <string>

#include "net/Discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tavik::kLookupDatagram) size = tavik::kLookupDatagram;  // one UDP read
  const std::string query = tavik::lookupQueryText(data, size);
  tavik::LookupFacts facts;
  facts.productId = 0x0101;
  facts.printerId = "TAVIK TC-D200";
  facts.address = "192.168.1.20";
  facts.config = tavik::defaultServiceConfig();
  std::string answer;
  std::string requester;
  tavik::lookupAnswer(query, facts, &answer, &requester);
  if (requester.size() > 31) __builtin_trap();
  if (answer.size() > tavik::kLookupDatagram) __builtin_trap();  // must fit one datagram
  facts.printerId.clear();
  facts.address.clear();
  facts.config = tavik::ServiceConfig{};
  tavik::lookupAnswer(query, facts, &answer, &requester);
  return 0;
}
