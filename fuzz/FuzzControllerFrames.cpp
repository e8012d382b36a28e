// Bytes from the controller line: fed to the host's receiver, and each
// recognised reply decoded by every message decoder; the same bytes read as
// frames of the other end of the line.
#include <cstdint>
#include <string>
#include <string_view>

#include "comms/ControllerMessages.h"
#include "comms/Frame.h"
#include "comms/MMPProtocol.h"

namespace {

void DecodeAll(std::string_view d) {
  DecodeConfig(d);
  DecodeDateTimeCommand(d);
  DecodeClockReply(d);
  DecodeHolidays(d);
  DecodeAccessParameterDay(d);
  DecodeHolder(d);
  DecodeWordArgument(d);
  DecodeMemoryWrite(d);
  DecodeMemoryReply(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMMPProtocol receiver;
  receiver.OnReply = [](TMMPProtocol& p) {
    const size_t n = std::min<size_t>(p.ReplyLength(), p.ReplyData().size());
    DecodeAll(std::string_view(reinterpret_cast<const char*>(p.ReplyData().data()), n));
  };
  for (size_t i = 0; i < size; ++i) receiver.ProcessChar(data[i]);
  std::string_view buffer(reinterpret_cast<const char*>(data), size);
  while (!buffer.empty()) {
    TParsedFrame frame;
    if (ParseFrame(buffer, frame) != TFrameParse::Complete || frame.Size == 0) {
      buffer.remove_prefix(1);
      continue;
    }
    DecodeAll(frame.Data);
    buffer.remove_prefix(std::min(frame.Size, buffer.size()));
  }
  DecodeAll(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
