#include "framework/SP_EventCallback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "framework/SP_Assert.h"
#include "framework/SP_Buffer.h"
#include "framework/SP_Executor.h"
#include "framework/SP_Handler.h"
#include "framework/SP_HandlerOutput.h"
#include "framework/SP_IOChannel.h"
#include "framework/SP_IOUtils.h"
#include "framework/SP_Log.h"
#include "framework/SP_MsgDecoder.h"
#include "framework/SP_NotifyQueue.h"
#include "framework/SP_OutMessage.h"
#include "framework/SP_RequestContext.h"

namespace {

// libevent reads its time-outs as the struct timeval of the C library it was
// built with, which event-config.h records. Debian's library for the
// module's 32-bit ARM has a 32-bit time_t there, while this program is built
// with a 64-bit one: the time-out is handed over in the library's layout.
#if EVENT__SIZEOF_TIME_T == 4
struct EventTimeval {
  int32_t tv_sec;
  int32_t tv_usec;
};
#else
static_assert(sizeof(time_t) == EVENT__SIZEOF_TIME_T);
using EventTimeval = timeval;
#endif
static_assert(sizeof(EventTimeval) == 2 * EVENT__SIZEOF_LONG);

// Arms `event` with a time-out of whole seconds.
int addWithTimeout(event* ev, int seconds) {
  const EventTimeval timeout = {seconds, 0};
  return event_add(ev, reinterpret_cast<const timeval*>(&timeout));
}

// A session's work item. A close, time-out or error task that is dropped at
// shutdown still releases its session, which is no longer in the table.
class SessionTask : public SP_Task {
 public:
  enum Kind { Start, Request, Close, Timeout, Error };
  SessionTask(Kind kind, SP_Session* session) : kind_(kind), session_(session) {}
  ~SessionTask() override {
    if (!performed_ && kind_ >= Close) SP_EventHelper::discard(session_);
  }
  SessionTask(const SessionTask&) = delete;
  SessionTask& operator=(const SessionTask&) = delete;

  void perform() override {
    performed_ = true;
    switch (kind_) {
      case Start: SP_EventHelper::start(session_); break;
      case Request: SP_EventHelper::worker(session_); break;
      case Close: SP_EventHelper::myclose(session_); break;
      case Timeout: SP_EventHelper::timeout(session_); break;
      case Error: SP_EventHelper::error(session_); break;
    }
    delete this;
  }

 private:
  Kind kind_;
  SP_Session* session_;
  bool performed_ = false;
};

void enqueueTask(SP_Session* session, SessionTask::Kind kind) {
  session->loopContext()->taskQueue->enqueue(new SessionTask(kind, session));
}

int decodeInput(SP_Session* session) {
  return session->request()->decoder()->decode(session->inputBuffer());
}

// Whether input that waits may be decoded and handed on now: no task of
// the session runs, and its peer has taken enough of its earlier answers.
// Input of a session that is ending is taken (and dropped with its log
// line by queueRequest) whatever its backlog.
bool mayTakeInput(SP_Session* session) {
  return !session->running() && (!session->outputBacklogged() || session->status() != SP_Session::Normal);
}

void logSessionLine(int priority, const char* what, SP_Session* session) {
  SP_SessionManager* table = session->loopContext()->sessionManager;
  sp_syslog(priority, "session(%d.%d) %s, r %d(%d), w %d(%d), i %d, o %d, s %d(%d)", session->id().mKey,
            session->id().mSeq, what, session->bytesRead(), session->readArmed(), session->bytesWritten(),
            session->writeArmed(), session->inputBuffer()->size(), session->outputList()->count(), table->count(),
            table->freeCount());
}

// Moves the session's pending messages to `failed`; a message left without
// recipients goes to the done queue.
void failPendingOutput(SP_Session* session, SP_CompletionHandler* direct) {
  SP_ArrayList* list = session->outputList();
  SP_SessionId sid = session->id();
  while (list->count() > 0) {
    SP_OutMessage* message = session->unqueueOutput(SP_ArrayList::LAST_INDEX);
    int at = message->recipients()->find(sid);
    if (at >= 0) message->recipients()->take(at);
    message->failed()->add(sid);
    if (message->recipients()->count() == 0) {
      if (direct != nullptr) {
        direct->onMessageDone(message);
      } else {
        session->loopContext()->doneQueue->enqueue(message);
      }
    }
  }
  session->setOutputOffset(0);
}

void closeSocket(SP_Session* session) {
  if (session->socket() >= 0) ::close(session->socket());
}

// Bounds a TLS handshake (a blocking attach) by the session time-out.
void limitBlockingWaits(int fd, int seconds) {
  struct timeval tv = {seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// No key left in the table: refuse without a session object.
void refuseWithoutSession(int fd, SP_ListenContext* listen, bool handshake) {
  SP_LoopContext* loop = listen->loopContext;
  sp_syslog(LOG_WARNING, "System busy, session.count %d [%d], queue.length %d [%d]", loop->sessionManager->count(),
            listen->connectionLimit, loop->taskQueue->length(), listen->queueLimit);
  if (!handshake) {
    SP_Buffer text;
    text.append(listen->refusalText);
    text.append("\r\n", 2);
    (void)::send(fd, text.rawBytes(), static_cast<size_t>(text.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(fd);
}

// What follows a read that returned no bytes with errno `e`, once no task
// of the session runs: a message left in the input is still handled, then
// the session reads on (EAGAIN) or ends in the error path.
void finishInput(SP_Session* session, int e) {
  SP_SessionId sid = session->id();
  if (mayTakeInput(session) && decodeInput(session) == SP_MsgDecoder::MessageReady)
    SP_EventCallback::queueRequest(session);
  if (e != 0) {
    sp_syslog(LOG_WARNING, "session(%d.%d) read error, errno %d, status %d", sid.mKey, sid.mSeq, e,
              session->status());
  }
  if (e == EAGAIN) {
    SP_EventCallback::armEvents(session, EV_READ, -1);
  } else if (session->running()) {
    sp_syslog(LOG_NOTICE, "session(%d.%d) read busy, process session error later", sid.mKey, sid.mSeq);
  } else {
    SP_EventCallback::queueError(session);
  }
}

// Once the session's output is written, or its input has ended, and no
// task of it runs: input that waits is taken up, reading paused by a
// backlog of output goes on, and a session that will get no more (it is
// exiting, or its peer ended its stream and nothing is left to handle or
// write) ends normally.
void takeUpInputOrEnd(SP_Session* session) {
  SP_SessionId sid = session->id();
  bool exiting = session->status() == SP_Session::Exiting;
  if (session->outputList()->count() > 0 || !exiting) {
    if (mayTakeInput(session) && decodeInput(session) == SP_MsgDecoder::MessageReady)
      SP_EventCallback::queueRequest(session);
    // A task's output re-arms reading itself (onResponse); armEvents leaves
    // a backlogged or ended session unread.
    if (!session->running() && !session->outputAwaited() && !session->readEndPending() &&
        session->status() == SP_Session::Normal)
      SP_EventCallback::armEvents(session, EV_READ, -1);
    bool drained = session->inputEnded() && session->outputList()->count() == 0 && !session->running() &&
                   !session->outputAwaited();
    if (!drained) return;
  }
  if (session->running()) {
    sp_syslog(LOG_NOTICE, "session(%d.%d) busy, terminate session later", sid.mKey, sid.mSeq);
  } else {
    sp_syslog(LOG_DEBUG, "session(%d.%d) normal exit", sid.mKey, sid.mSeq);
    SP_EventCallback::queueClose(session);
  }
}

}  // namespace

SP_LoopContext* SP_LoopContext::create(int timeoutSeconds) {
  SP_LoopContext* context = new SP_LoopContext();
  context->timeoutSeconds = timeoutSeconds;
  context->taskQueue = new SP_BlockingQueue();
  context->doneQueue = new SP_BlockingQueue();
  context->sessionManager = new SP_SessionManager();
  context->eventBase = event_base_new();
  if (context->eventBase != nullptr) {
    context->notifyQueue = SP_NotifyQueue::create(context->eventBase, 0, &SP_EventCallback::onResponse, context);
  }
  if (context->notifyQueue == nullptr) {
    delete context;
    return nullptr;
  }
  return context;
}

SP_LoopContext::~SP_LoopContext() {
  delete sessionManager;
  delete notifyQueue;
  delete taskQueue;
  delete doneQueue;
  if (eventBase != nullptr) event_base_free(eventBase);
}

void SP_EventCallback::onAccept(evutil_socket_t listenFd, short /*events*/, void* arg) {
  SP_ListenContext* listen = static_cast<SP_ListenContext*>(arg);
  SP_LoopContext* loop = listen->loopContext;
  struct sockaddr_in peer;
  socklen_t peerLen = sizeof(peer);
  int fd = ::accept4(listenFd, reinterpret_cast<struct sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
  if (fd < 0) {
    sp_syslog(LOG_WARNING, "accept failed");
    return;
  }
  if (SP_IOUtils::setNonBlocking(fd) != 0) sp_syslog(LOG_WARNING, "failed to set client socket non-blocking");

  SP_IOChannel* channel = listen->channelFactory->newChannel();
  bool handshake = channel != nullptr && channel->needsHandshake() != 0;
  SP_SessionId sid;
  sid.mKey = loop->sessionManager->allocateKey(&sid.mSeq);
  if (sid.mKey == 0) {
    delete channel;
    refuseWithoutSession(fd, listen, handshake);
    return;
  }

  SP_Session* session = new (std::nothrow) SP_Session(sid, fd);
  SP_Handler* handler = session != nullptr ? listen->handlerFactory->newHandler() : nullptr;
  if (session == nullptr || handler == nullptr || channel == nullptr) {
    delete session;
    delete handler;
    delete channel;
    loop->sessionManager->remove(sid.mKey, sid.mSeq);
    ::close(fd);
    sp_syslog(LOG_WARNING, "Out of memory, cannot allocate session object!");
    return;
  }
  char text[32];
  SP_IOUtils::formatIpv4(peer.sin_addr, text, sizeof(text));
  session->request()->setClientAddress(text);
  session->request()->setClientPort(ntohs(peer.sin_port));
  struct sockaddr_in local;
  socklen_t localLen = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &localLen) == 0) {
    SP_IOUtils::formatIpv4(local.sin_addr, text, sizeof(text));
    session->request()->setLocalAddress(text);
  }

  loop->sessionManager->put(sid.mKey, sid.mSeq, session);
  session->setHandler(handler);
  session->setIOChannel(channel);
  session->setLoopContext(loop);
  event_assign(session->readEvent(), loop->eventBase, fd, EV_READ, &SP_EventCallback::onRead, session);
  event_assign(session->writeEvent(), loop->eventBase, fd, EV_WRITE, &SP_EventCallback::onWrite, session);

  if (loop->sessionManager->count() <= listen->connectionLimit && loop->taskQueue->length() < listen->queueLimit) {
    queueStart(session);
    return;
  }

  sp_syslog(LOG_WARNING, "System busy, session.count %d [%d], queue.length %d [%d]", loop->sessionManager->count(),
            listen->connectionLimit, loop->taskQueue->length(), listen->queueLimit);
  if (!handshake) {
    // A TLS connection gets no refusal text: it would need a handshake.
    SP_OutMessage* refusal = new SP_OutMessage(0);
    refusal->content()->append(listen->refusalText);
    refusal->content()->append("\r\n", 2);
    session->queueOutput(refusal);
    channel->attach(fd);
  }
  session->setStatus(SP_Session::Exiting);
  armEvents(session, EV_WRITE, fd);
}

void SP_EventCallback::onRead(evutil_socket_t /*fd*/, short events, void* arg) {
  SP_Session* session = static_cast<SP_Session*>(arg);
  SP_SessionId sid = session->id();
  session->setReadArmed(0);
  if ((events & EV_READ) == 0) {
    if (session->running()) {
      sp_syslog(LOG_NOTICE, "session(%d.%d) busy, process session timeout later", sid.mKey, sid.mSeq);
      return;
    }
    queueTimeout(session);
    return;
  }

  // A stale errno must not turn an end of stream into "try again".
  errno = 0;
  int n = session->ioChannel()->readInto(session);
  if (n > 0) {
    session->addRead(n);
    // Reading pauses while a request is handled, and while the peer has
    // not taken its earlier answers; the bytes wait.
    if (session->running() || session->outputBacklogged()) return;
    if (decodeInput(session) == SP_MsgDecoder::MessageReady) queueRequest(session);
    armEvents(session, EV_READ, -1);
    return;
  }

  int e = errno;
  if (n == 0 && e == 0) {
    // End of stream: the peer sends nothing more but may still read, as a
    // client that shuts down its sending side at the end of its input
    // does. What it sent is still handled and every reply written; then
    // the session ends. Its time-out still bounds a peer that never reads.
    session->setInputEnded();
    // A task's output still to come takes it from here.
    if (session->running() || session->outputAwaited()) return;
    if (session->outputList()->count() == 0) takeUpInputOrEnd(session);
    return;  // else the armed write event does
  }
  if (e != EAGAIN && session->running()) {
    // The peer's last message may still be waiting behind the running task.
    // This thread serves every session of the server and must not wait for
    // one task (which may itself wait for another session's end): the
    // task's output finishes the input instead (onResponse).
    session->setReadEnd(e);
    return;
  }
  finishInput(session, e);
}

void SP_EventCallback::onWrite(evutil_socket_t /*fd*/, short events, void* arg) {
  SP_Session* session = static_cast<SP_Session*>(arg);
  SP_SessionId sid = session->id();
  session->setWriteArmed(0);
  if ((events & EV_WRITE) == 0) {
    if (session->running()) {
      sp_syslog(LOG_NOTICE, "session(%d.%d) busy, process session timeout later", sid.mKey, sid.mSeq);
      return;
    }
    queueTimeout(session);
    return;
  }

  if (session->outputList()->count() > 0) {
    errno = 0;
    int n = session->ioChannel()->flushOutput(session);
    if (n > 0) {
      session->addWritten(n);
      if (session->outputList()->count() > 0) armEvents(session, EV_WRITE, -1);
    } else if (errno == EAGAIN) {
      armEvents(session, EV_WRITE, -1);
    } else {
      int e = errno;
      if (session->running()) {
        sp_syslog(LOG_NOTICE, "session(%d.%d) write busy, process session error later, errno [%d]", sid.mKey,
                  sid.mSeq, e);
        return;
      }
      sp_syslog(LOG_NOTICE, "session(%d.%d) write error, errno %d, status %d, count %d", sid.mKey, sid.mSeq, e,
                session->status(), session->outputList()->count());
      queueError(session);
      return;
    }
  }

  takeUpInputOrEnd(session);
}

void SP_EventCallback::onResponse(void* arg, void* contextArg) {
  if (arg == nullptr) return;  // a wake-up only (stop request)
  SP_HandlerOutput* output = static_cast<SP_HandlerOutput*>(arg);
  SP_LoopContext* loop = static_cast<SP_LoopContext*>(contextArg);
  SP_SessionManager* table = loop->sessionManager;

  SP_SessionId from = output->senderId();
  // The sender, when alive: its write is attempted at the end rather than
  // armed and waited for. A socket that takes the reply at once (the usual
  // case of a small answer) then costs no event registration and no loop
  // pass; one that does not is armed by onWrite as after any write.
  SP_Session* writeNow = nullptr;
  if (!from.isReserved()) {
    uint16_t seq = 0;
    SP_Session* sender = table->lookup(from.mKey, &seq);
    if (sender != nullptr && seq == from.mSeq) sender->setOutputAwaited(false);
    if (sender != nullptr && seq == from.mSeq && sender->readEndPending() && !sender->running()) {
      // The peer ended its stream while this task ran: finish its input as
      // the read would have, before this output is routed. The session may
      // leave the table here.
      finishInput(sender, sender->takeReadEnd());
      sender = table->lookup(from.mKey, &seq);
    }
    if (sender != nullptr && seq == from.mSeq) {
      if (sender->status() == SP_Session::ExitRequested) sender->setStatus(SP_Session::Exiting);
      if (sender->status() != SP_Session::Normal) event_del(sender->readEvent());
      // The sender's write is not left to the loop: its reply goes out
      // below, once this output is routed (see writeNow).
      writeNow = sender;
      // With an end still pending (a newer task runs) there is nothing to read.
      if (!sender->readEndPending()) armEvents(sender, EV_READ, -1);
    } else {
      sp_syslog(LOG_WARNING, "session(%d.%d) invalid, unknown FROM", from.mKey, from.mSeq);
    }
  }

  for (SP_OutMessage* message = output->takeMessage(); message != nullptr; message = output->takeMessage()) {
    SP_SessionIdList* recipients = message->recipients();
    if (message->totalSize() <= 0) {
      while (recipients->count() > 0) message->failed()->add(recipients->take(SP_ArrayList::LAST_INDEX));
    } else {
      for (int i = recipients->count() - 1; i >= 0; --i) {
        SP_SessionId to = recipients->get(i);
        uint16_t seq = 0;
        SP_Session* target = table->lookup(to.mKey, &seq);
        if (target == nullptr || seq != to.mSeq) {
          message->failed()->add(recipients->take(i));
          sp_syslog(LOG_WARNING, "session(%d.%d) invalid, unknown TO", to.mKey, to.mSeq);
        } else if (to == from) {
          target->queueOutput(message);
          if (target != writeNow) armEvents(target, EV_WRITE, -1);
        } else if (target->status() == SP_Session::Exiting) {
          message->failed()->add(recipients->take(i));
          sp_syslog(LOG_WARNING, "session(%d.%d) would exit, invalid TO", to.mKey, to.mSeq);
        } else {
          target->queueOutput(message);
          armEvents(target, EV_WRITE, -1);
        }
      }
    }
    if (recipients->count() == 0) loop->doneQueue->enqueue(message);
  }

  SP_SessionIdList* closeList = output->closeListIfAny();
  for (int i = 0; closeList != nullptr && i < closeList->count(); ++i) {
    SP_SessionId id = closeList->get(i);
    uint16_t seq = 0;
    SP_Session* target = table->lookup(id.mKey, &seq);
    if (target != nullptr && seq == id.mSeq) {
      target->setStatus(SP_Session::Exiting);
      if (target != writeNow) armEvents(target, EV_WRITE, -1);
    } else {
      sp_syslog(LOG_WARNING, "session(%d.%d) invalid, unknown CLOSE", id.mKey, id.mSeq);
    }
  }
  delete output;
  // What the armed write event would have done when it fired: write, then
  // take up waiting input or end an exiting session. A write event already
  // armed (output still waiting for the socket) stays in charge.
  if (writeNow != nullptr && !writeNow->writeArmed()) {
    writeNow->setWriteArmed(1);
    onWrite(writeNow->socket(), EV_WRITE, writeNow);
  }
}

void SP_EventCallback::armEvents(SP_Session* session, short which, int socket) {
  SP_LoopContext* loop = session->loopContext();
  int fd = socket < 0 ? session->socket() : socket;
  // After the end of its input a session is not read from again: the end
  // of stream would be readable at once, every time. Nor while its peer
  // leaves too much of its output unread: the write that drains it below
  // the bound reads on (takeUpInputOrEnd).
  if ((which & EV_READ) != 0 && !session->readArmed() && !session->inputEnded() &&
      !session->outputBacklogged()) {
    session->setReadArmed(1);
    event_assign(session->readEvent(), loop->eventBase, fd, EV_READ, &SP_EventCallback::onRead, session);
    addWithTimeout(session->readEvent(), loop->timeoutSeconds);
  }
  if ((which & EV_WRITE) != 0 && !session->writeArmed()) {
    session->setWriteArmed(1);
    event_assign(session->writeEvent(), loop->eventBase, fd, EV_WRITE, &SP_EventCallback::onWrite, session);
    addWithTimeout(session->writeEvent(), loop->timeoutSeconds);
  }
}

void SP_EventCallback::queueStart(SP_Session* session) {
  session->setRunning(1);
  session->setOutputAwaited(true);
  enqueueTask(session, SessionTask::Start);
}

void SP_EventCallback::queueRequest(SP_Session* session) {
  if (session->status() != SP_Session::Normal) {
    char head[16];
    session->inputBuffer()->moveInto(head, sizeof(head));
    sp_syslog(LOG_WARNING, "session(%d.%d) status is %d, ignore [%s...] (%dB)", session->id().mKey,
              session->id().mSeq, session->status(), head, session->inputBuffer()->size());
    session->inputBuffer()->clear();
    return;
  }
  session->setRunning(1);
  session->setOutputAwaited(true);
  enqueueTask(session, SessionTask::Request);
}

void SP_EventCallback::queueClose(SP_Session* session) {
  event_del(session->readEvent());
  event_del(session->writeEvent());
  session->loopContext()->sessionManager->remove(session->id().mKey, session->id().mSeq);
  enqueueTask(session, SessionTask::Close);
}

void SP_EventCallback::queueTimeout(SP_Session* session) {
  event_del(session->readEvent());
  event_del(session->writeEvent());
  failPendingOutput(session, nullptr);
  session->loopContext()->sessionManager->remove(session->id().mKey, session->id().mSeq);
  enqueueTask(session, SessionTask::Timeout);
}

void SP_EventCallback::queueError(SP_Session* session) {
  event_del(session->readEvent());
  event_del(session->writeEvent());
  failPendingOutput(session, nullptr);
  session->loopContext()->sessionManager->remove(session->id().mKey, session->id().mSeq);
  enqueueTask(session, SessionTask::Error);
}

void SP_EventCallback::closeAtShutdown(SP_Session* session, SP_CompletionHandler* done) {
  event_del(session->readEvent());
  event_del(session->writeEvent());
  failPendingOutput(session, done);
  session->handler()->close();
  closeSocket(session);
}

void SP_EventHelper::start(void* arg) {
  SP_Session* session = static_cast<SP_Session*>(arg);
  limitBlockingWaits(session->socket(), session->loopContext()->timeoutSeconds);
  int attached = session->ioChannel()->attach(session->socket());
  SP_HandlerOutput* output = new SP_HandlerOutput(session->id());
  int ret = session->handler()->start(session->request(), output);
  if (attached != 0) {
    delete output;
    output = new SP_HandlerOutput(session->id());
  }
  // Only ever towards the exit: another session's close list may already
  // have marked this one Exiting while it started, and that stays.
  if ((attached != 0 || ret != 0) && session->status() == SP_Session::Normal)
    session->setStatus(SP_Session::ExitRequested);
  SP_NotifyQueue* notify = session->loopContext()->notifyQueue;
  session->setRunning(0);
  notify->push(output);
}

void SP_EventHelper::worker(void* arg) {
  SP_Session* session = static_cast<SP_Session*>(arg);
  SP_HandlerOutput* output = new SP_HandlerOutput(session->id());
  if (session->handler()->handle(session->request(), output) != 0) session->setStatus(SP_Session::ExitRequested);
  SP_NotifyQueue* notify = session->loopContext()->notifyQueue;
  session->setRunning(0);
  notify->push(output);
}

void SP_EventHelper::myclose(void* arg) {
  SP_Session* session = static_cast<SP_Session*>(arg);
  logSessionLine(LOG_DEBUG, "close", session);
  session->handler()->close();
  closeSocket(session);
  delete session;
}

void SP_EventHelper::timeout(void* arg) {
  SP_Session* session = static_cast<SP_Session*>(arg);
  SP_HandlerOutput* output = new SP_HandlerOutput(session->id());
  session->handler()->timeout(output);
  session->loopContext()->notifyQueue->push(output);
  logSessionLine(LOG_WARNING, "timeout", session);
  session->handler()->close();
  closeSocket(session);
  delete session;
}

void SP_EventHelper::error(void* arg) {
  SP_Session* session = static_cast<SP_Session*>(arg);
  SP_HandlerOutput* output = new SP_HandlerOutput(session->id());
  session->handler()->error(output);
  session->loopContext()->notifyQueue->push(output);
  logSessionLine(LOG_WARNING, "error", session);
  session->handler()->close();
  closeSocket(session);
  delete session;
}

void SP_EventHelper::discard(SP_Session* session) {
  session->handler()->close();
  closeSocket(session);
  delete session;
}
