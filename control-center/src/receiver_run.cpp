#include "receiver_run.h"

ReceiverRun::~ReceiverRun() { release(); }

void ReceiverRun::release() {
  stdin_pipe.close();
  job.reset();
  // At program end nothing waits for the waiter: it only posts into a
  // channel that is gone by then.
  if (waiter.joinable()) waiter.detach();
  exited.reset();
}
