#include "framework/SP_IOChannel.h"

#include <errno.h>
#include <event2/buffer.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include "framework/SP_Buffer.h"
#include "framework/SP_EventCallback.h"
#include "framework/SP_MsgBlock.h"
#include "framework/SP_OutMessage.h"

namespace {

const int kMaxRanges = 8;

void addRange(const void* data, int size, int* skip, struct iovec* ranges, int* count) {
  if (*skip < size) {
    ranges[*count].iov_base = const_cast<char*>(static_cast<const char*>(data) + *skip);
    ranges[*count].iov_len = static_cast<size_t>(size - *skip);
    ++*count;
    *skip = 0;
  } else {
    *skip -= size;
  }
}

// Up to 8 ranges of the session's queued messages, after the bytes already
// written of the first ones.
int buildRanges(SP_Session* session, struct iovec* ranges) {
  int count = 0;
  int skip = session->outputOffset();
  SP_ArrayList* list = session->outputList();
  for (int i = 0; i < list->count() && count < kMaxRanges; ++i) {
    SP_OutMessage* message = static_cast<SP_OutMessage*>(list->takeItem(i));
    SP_Buffer* content = message->contentIfAny();
    if (content != nullptr && content->size() > 0) addRange(content->rawBytes(), content->size(), &skip, ranges, &count);
    SP_ArrayList* blocks = message->blocksIfAny();
    for (int b = 0; blocks != nullptr && b < blocks->count() && count < kMaxRanges; ++b) {
      const SP_MsgBlock* block = static_cast<const SP_MsgBlock*>(blocks->itemAt(b));
      if (block->size() > 0) addRange(block->data(), block->size(), &skip, ranges, &count);
    }
  }
  return count;
}

// Takes the fully written messages off the list; each served message that
// has no recipient left goes to the done queue.
void completeWritten(SP_Session* session, int written) {
  SP_ArrayList* list = session->outputList();
  SP_SessionId sid = session->id();
  int offset = session->outputOffset() + written;
  while (list->count() > 0) {
    SP_OutMessage* message = static_cast<SP_OutMessage*>(list->takeItem(0));
    int total = message->totalSize();
    if (offset < total) break;
    session->unqueueOutput(0);
    offset -= total;
    int at = message->recipients()->find(sid);
    if (at >= 0) message->recipients()->take(at);
    message->delivered()->add(sid);
    if (message->recipients()->count() == 0) session->loopContext()->doneQueue->enqueue(message);
  }
  session->setOutputOffset(list->count() > 0 ? offset : 0);
}

}  // namespace

int SP_IOChannel::flushOutput(SP_Session* session) {
  int total = 0;
  // Repeated writes until the channel takes no more or nothing is left.
  while (session->outputList()->count() > 0) {
    struct iovec ranges[kMaxRanges];
    int count = buildRanges(session, ranges);
    int n = count > 0 ? writeVector(ranges, count) : 0;
    if (count == 0) {
      completeWritten(session, 0);
      continue;
    }
    if (n <= 0) return total > 0 ? total : n;
    total += n;
    completeWritten(session, n);
  }
  return total;
}

int SP_DefaultIOChannel::attach(int socket) {
  socket_ = socket;
  return 0;
}

int SP_DefaultIOChannel::readInto(SP_Session* session) {
  struct evbuffer* input = session->inputBuffer()->evbuffer();
  // libevent takes at most 4096 bytes a call. When that bite is full and a
  // stream (print data) has more waiting, the rest is taken in one more
  // read, up to 64 KiB in all, so that each handler call, and each
  // hand-over between the loop and a work thread, carries more of it. A
  // short request costs what it did.
  constexpr int kLibeventBite = 4096;
  constexpr int kMostPerRead = 64 * 1024;
  int first = evbuffer_read(input, socket_, -1);
  if (first < kLibeventBite) return first;
  int waiting = 0;
  if (::ioctl(socket_, FIONREAD, &waiting) != 0 || waiting <= 0) return first;
  if (waiting > kMostPerRead - first) waiting = kMostPerRead - first;
  struct evbuffer_iovec space[2];
  int count = evbuffer_reserve_space(input, waiting, space, 2);
  if (count <= 0) return first;
  struct iovec ranges[2];
  size_t left = static_cast<size_t>(waiting);  // no more than the reservation
  for (int i = 0; i < count; ++i) {
    ranges[i].iov_base = space[i].iov_base;
    ranges[i].iov_len = left < space[i].iov_len ? left : space[i].iov_len;
    left -= ranges[i].iov_len;
  }
  int saved = errno;
  ssize_t n = ::readv(socket_, ranges, count);
  if (n <= 0) {
    // An end or error after bytes is met again by the next read.
    evbuffer_commit_space(input, space, 0);
    errno = saved;
    return first;
  }
  size_t got = static_cast<size_t>(n);
  for (int i = 0; i < count; ++i) {
    space[i].iov_len = got < ranges[i].iov_len ? got : ranges[i].iov_len;
    got -= space[i].iov_len;
  }
  evbuffer_commit_space(input, space, count);
  return first + static_cast<int>(n);
}

int SP_DefaultIOChannel::writeVector(const struct iovec* ranges, int count) {
  return static_cast<int>(::writev(socket_, ranges, count));
}

SP_IOChannel* SP_DefaultIOChannelFactory::newChannel() { return new SP_DefaultIOChannel(); }
