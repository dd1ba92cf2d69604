#include "smartcard/CardLink.h"

#include <winscard.h>

namespace tavik {

// The connection; context 0 means none.
struct CardLink::Pcsc {
  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
  DWORD activeProtocol = 0;
};

CardLink::CardLink() : pcsc_(std::make_unique<Pcsc>()) {}

CardLink::~CardLink() { releaseCard(); }

ResultCode CardLink::releaseCard() {
  if (pcsc_->context != 0) {
    SCardDisconnect(pcsc_->card, SCARD_UNPOWER_CARD);
    SCardReleaseContext(pcsc_->context);
    pcsc_->context = 0;
  }
  return rc::kSuccess;
}

}  // namespace tavik
