// A management client for the pipe server's tests, run as another user:
// authorises with the name given as its argument, then asks for one
// change. Prints "<authorize value> <change reply code>", or "open <rc>".
#include <cstdio>

#include "protocol/client.h"
#include "protocol/message.h"

namespace {

using namespace gravelock::protocol;

int Exchange(ManagementPipe* pipe, const ManagementMessage& request, ManagementMessage* reply) {
  if (SendManagementMessage(pipe, request, true) != 0) return 1;
  return ReceiveManagementMessage(pipe, reply) != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ManagementPipe pipe;
  uint32_t rc = OpenManagementPipe("\\PIPE\\GMANAGE", OpenRetry::kNone, &pipe);
  if (rc != 0) {
    std::printf("open %u\n", rc);
    return 0;
  }
  ManagementMessage request;
  request.code = CMD_AUTHORIZE;
  WriteText(&request, argv[1]);
  ManagementMessage authorize;
  if (Exchange(&pipe, request, &authorize) != 0) return 3;

  ManagementMessage change;
  change.code = CMD_SET_NO_ALERTS;
  change.value = 1;
  ManagementMessage answer;
  if (Exchange(&pipe, change, &answer) != 0) return 3;
  std::printf("%u %u\n", authorize.value, answer.code);
  return 0;
}
