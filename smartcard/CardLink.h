// One client's link to the printer's smart-card readers through PC/SC.
// Public face of smartcard/: each client that needs a card link (the
// command engine now) holds its own CardLink; the link is dropped when the
// client drops it or goes. The header keeps PC/SC out of its includers.
#pragma once

#include <memory>

#include "base/ResultCodes.h"

namespace tavik {

class CardLink {
 public:
  CardLink();
  // Releases the card (releaseCard()).
  ~CardLink();
  CardLink(const CardLink&) = delete;
  CardLink& operator=(const CardLink&) = delete;

  // Drops a connection the client left open: powers the card down and
  // releases the PC/SC context. Nothing to do when not connected. Returns 0.
  ResultCode releaseCard();

 private:
  struct Pcsc;  // the PC/SC handles, defined with the PC/SC include
  std::unique_ptr<Pcsc> pcsc_;
};

}  // namespace tavik
