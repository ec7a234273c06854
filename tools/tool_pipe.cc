// The console tools' pipe over the protocol's client end.
#include "tools/tool_pipe.h"

#include "protocol/client.h"

namespace gravelock::tools {
namespace {

// Passes each ToolPipe call on to the protocol's client functions, over one connection kept in the
// object. MakeManagementPipe fixes at creation whether a Send waits for the service to read the
// message, and that choice holds for all sends. Open also fills the text that OpenProblem returns.
class ClientToolPipe : public ToolPipe {
 public:
  explicit ClientToolPipe(bool waitUntilRead) : waitUntilRead_(waitUntilRead) {}

  uint32_t Open(const std::string& pipeName) override {
    // kNone makes a busy pipe an immediate result, which the tools report to the user themselves.
    return protocol::OpenManagementPipe(pipeName, protocol::OpenRetry::kNone, &pipe_, &problem_);
  }
  std::string OpenProblem() const override { return problem_; }
  uint32_t SetMessageMode() override { return protocol::SetMessageMode(&pipe_); }
  uint32_t Send(const protocol::ManagementMessage& message) override {
    return protocol::SendManagementMessage(&pipe_, message, waitUntilRead_);
  }
  uint32_t Receive(protocol::ManagementMessage* message, size_t* bytesRead) override {
    return protocol::ReceiveManagementMessage(&pipe_, message, bytesRead);
  }
  void Close() override { protocol::CloseManagementPipe(&pipe_); }

 private:
  bool waitUntilRead_;
  protocol::ManagementPipe pipe_;
  std::string problem_;
};

}  // namespace

std::unique_ptr<ToolPipe> MakeManagementPipe(bool waitUntilRead) {
  return std::make_unique<ClientToolPipe>(waitUntilRead);
}

}  // namespace gravelock::tools
