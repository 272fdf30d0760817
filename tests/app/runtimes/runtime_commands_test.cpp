// The page's two operation commands through the router: the status the page polls and the cancel,
// with the router's own check of their argument.
#include <gtest/gtest.h>

#include "app/runtimes/runtime_commands.hpp"
#include "support/temp_dir.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::app::runtimes {
namespace {

// Installs the two commands on a fake shell and calls them by name with JSON arguments, as the
// page would. The client and the test share one RuntimeOperations, so an operation begun directly
// by the test is the one the commands find.
TEST(RuntimeOperationCommands, ThePagePollsTheStatusAndCancelsTheOperation) {
  test::TempDir tmp;
  auto operations = std::make_shared<RuntimeOperations>();
  BrokerEndpoint endpoint;
  // Nothing listens on this socket, so the replies below come from the shared operation state
  // alone.
  endpoint.socket = tmp / "run/runtime-broker.v1.sock";
  auto client = std::make_shared<RuntimeBrokerClient>(endpoint, operations, std::make_shared<RuntimeRequestCounter>());
  testhooks::FakeShell shell;
  ASSERT_TRUE(install_runtime_operation_commands(shell.router(), client));

  // An identifier that is valid but not active is a normal answer here, not an error; the cancel
  // command below does refuse one.
  EXPECT_EQ(shell.invoke("get_runtime_operation_status", R"({"operationId":"op"})").payload, R"({"active":false})");
  ASSERT_TRUE(operations->begin_runtime_operation("op", "garbageCollect", true));
  auto cancelled = shell.invoke("cancel_runtime_operation", R"({"operationId":"op"})");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.payload, R"({"cancelling":true,"ok":true})");
  // Cancelling marks the operation but does not end it: it stays active, with a changed phase and
  // detail, until it is finished.
  EXPECT_EQ(shell.invoke("get_runtime_operation_status", R"({"operationId":"op"})").payload,
            R"({"active":true,"cancelling":true,"detail":"Stopping the helper; incomplete private staging will be )"
            R"(recovered automatically.","mutating":true,"operation":"garbageCollect","operationId":"op","percent":5,)"
            R"("phase":"Cancelling"})");
  auto other = shell.invoke("cancel_runtime_operation", R"({"operationId":"other"})");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.payload, "That runtime operation is no longer active.");
  // The slash makes the identifier malformed, so this call fails instead of reporting an inactive
  // operation.
  auto invalid = shell.invoke("get_runtime_operation_status", R"({"operationId":"a/b"})");
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.payload, "The runtime operation identifier is invalid.");
}

}  // namespace
}  // namespace qor::app::runtimes
