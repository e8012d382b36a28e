// Replies of a database server: the first byte says whether the payload is
// compressed, the rest is the message as received; every block is read.
#include <cstdint>
#include <cstring>

#include "db/base/EZEFTAREngineError.h"
#include "db/engine/RemoteMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const bool compressed = data[0] & 1;
  const uint32_t length = uint32_t(size - 1);
  TRemoteMessage reply;
  std::memcpy(reply.Reserve(0, length), data + 1, length);
  if (!reply.Unpack(length, compressed)) return 0;
  try {
    reply.Code();
    uint8_t buffer[256];
    for (int i = 0; reply.Remaining() > 0 && i < 4096; ++i) {
      switch (i % 4) {
        case 0: reply.ReadString(); break;
        case 1: reply.ReadU32(); break;
        case 2: reply.ReadBlock(buffer, sizeof buffer); break;
        default: reply.SkipBlock(); break;
      }
    }
  } catch (const EZEFTAREngineError&) {
  }
  return 0;
}
