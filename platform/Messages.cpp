/*
 * Sends each message box to one replaceable, mutex-guarded sink, or to standard error when none is
 * installed.
 */
#include "platform/Messages.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_mu;
TMessageSink g_sink;

int FirstButtonResult(unsigned buttons) {
  if (buttons & mbOK) return mrOk;
  if (buttons & mbYes) return mrYes;
  if (buttons & mbNo) return mrNo;
  if (buttons & mbCancel) return mrCancel;
  return mrOk;
}
}  // namespace

TMessageSink SetMessageSink(TMessageSink sink) {
  std::lock_guard lock(g_mu);
  std::swap(g_sink, sink);
  return sink;
}

int ShowMessageBox(const TMessageRequest& request) {
  TMessageSink sink;
  {
    std::lock_guard lock(g_mu);
    // Copied under the lock but called after its release, so a sink may itself show a message or
    // install another sink without deadlock.
    sink = g_sink;
  }
  if (sink) return sink(request);
  std::fprintf(stderr, "%s\n", request.text.c_str());
  return FirstButtonResult(request.buttons);
}

void ShowMessage(const std::string& text) {
  ShowMessageBox(TMessageRequest{"", text, TMsgDlgType::mtCustom, mbOK});
}
