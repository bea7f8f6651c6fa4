/*
 * Checks the scheduled task that runs the user agent, from the bytes of its definition to the
 * handling of schtasks.exe failures. The lifecycle test drives the task functions against an
 * emulated machine kept under a temporary root and reads that machine back to see their effect, so
 * each of its steps builds on the state left by the one before. The last test goes through the
 * real runner instead, with shell scripts named schtasks.exe standing in a temporary directory.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "daemon/fixture.h"
#include "platform/machine/winerror.h"
#include "support/scripted_platform.h"

namespace velto::daemon::testing {
namespace {

TEST(UserAgentTaskTest, DefinitionBytes) {
  // The path holds a space and an ampersand, so the compared bytes depend on XML escaping as well
  // as on the UTF-16 encoding.
  const std::string bytes =
      encodeWindowsUserAgentTaskXML(BuildUserAgentTaskXML("/srv/R&D Tools/VeltoCLI/velto"));
  EXPECT_EQ(bytes, Golden("user_agent_task.xml"));
  // Quotes and apostrophes pass unchanged, which XML allows in element text.
  EXPECT_EQ(escapeWindowsTaskXMLText("a<b>&\"c'"), "a&lt;b&gt;&amp;\"c'");
  // Characters beyond the basic plane become surrogate pairs.
  EXPECT_EQ(encodeWindowsUserAgentTaskXML("\xF0\x9F\x98\x80"),
            std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));
}

TEST(UserAgentTaskTest, RegisterReplaceAndDelete) {
  TestRoot root;
  SteppingClock clock;
  auto p = velto::testing::NewScriptedPlatform<emulatedServicePlatform>(root.path(), clock);
  const Context ctx = Context::Background();
  ASSERT_TRUE(InstallUserAgentTask(ctx, *p, "/srv/R&D Tools/VeltoCLI/velto"));
  ASSERT_TRUE(InstallUserAgentTask(ctx, *p, root / "opt/VeltoCLI/velto"));
  auto m = ReadMachine(root.path());
  ASSERT_EQ(m.tasks.size(), 1u) << "the second definition replaces the first";
  // Building the string from iterators keeps the zero bytes that UTF-16 text is full of; a C
  // string would end at the first one.
  const std::string xml(m.tasks[0].xml.begin(), m.tasks[0].xml.end());
  EXPECT_EQ(xml, encodeWindowsUserAgentTaskXML(BuildUserAgentTaskXML(root / "opt/VeltoCLI/velto")));
  EXPECT_TRUE(StartUserAgentTask(ctx, *p));
  // The machine is read again because m is a snapshot taken before the start.
  EXPECT_TRUE(ReadMachine(root.path()).tasks[0].running);
  EXPECT_TRUE(endUserAgentTask(ctx, *p));
  EXPECT_TRUE(UninstallUserAgentTask(ctx, *p));
  EXPECT_TRUE(ReadMachine(root.path()).tasks.empty());
  // Removed by hand already: still success; ending or starting it fails and is only reported.
  EXPECT_TRUE(UninstallUserAgentTask(ctx, *p));
  auto end = endUserAgentTask(ctx, *p);
  ASSERT_FALSE(end);
  EXPECT_TRUE(isWindowsUserAgentTaskMissingError(end.error()));
  // The temporary definition never outlives the call, failed or not.
  std::string xml_path;
  // The qualified call inside skips virtual dispatch, so the emulated tool does its work and the
  // hook then turns the outcome into a failure.
  p->on.runWindowsSchtasks = [&](const Context& c, const std::vector<std::string>& args) {
    // The fifth argument is taken as the definition's path. With fewer arguments the path stays
    // empty and the checks on it fail.
    xml_path = args.size() > 4 ? args[4] : "";
    EXPECT_TRUE(fs::exists(xml_path));
    auto r = p->emulatedServicePlatform::runWindowsSchtasks(c, args);
    r.err = errors::New("failed");
    return r;
  };
  EXPECT_FALSE(InstallUserAgentTask(ctx, *p, ""));
  ASSERT_FALSE(xml_path.empty());
  // Looking for the parent directory catches a leftover temporary directory as well as a leftover
  // file.
  EXPECT_FALSE(fs::exists(fs::path(xml_path).parent_path()));
}

TEST(UserAgentTaskTest, ErrorTextsAndMissingTasks) {
  using platform::windowsSchtasksError;
  struct Row {
    windowsSchtasksError err;
    std::string text;
    bool missing;
  };
  const std::vector<std::string> end{"/End", "/TN", "\\VeltoCLI\\VeltoCLI User Agent"};
  // After the command comes the tool's output if there is any, else the wrapped error, else
  // "failed"; the first row has both and shows the output winning. The capitals in "does NOT
  // EXIST" show that the match ignores case.
  const std::vector<Row> rows = {
      {{end, "ERROR: The system cannot find the file specified.", Error::New("exit status 1")},
       "schtasks.exe /End /TN \\VeltoCLI\\VeltoCLI User Agent: ERROR: The system cannot find the "
       "file specified.",
       true},
      {{end, "ERROR: The specified task name \"x\" does not exist in the system.", {}},
       "schtasks.exe /End /TN \\VeltoCLI\\VeltoCLI User Agent: ERROR: The specified task name "
       "\"x\" does not exist in the system.",
       true},
      {{end, "Task does NOT EXIST", {}},
       "schtasks.exe /End /TN \\VeltoCLI\\VeltoCLI User Agent: Task does NOT EXIST",
       true},
      {{end, "ERROR: Access is denied.", {}},
       "schtasks.exe /End /TN \\VeltoCLI\\VeltoCLI User Agent: ERROR: Access is denied.",
       false},
      {{end, "", Error::New("exit status 1")},
       "schtasks.exe /End /TN \\VeltoCLI\\VeltoCLI User Agent: exit status 1",
       false},
      {{end, "", {}}, "schtasks.exe /End /TN \\VeltoCLI\\VeltoCLI User Agent: failed", false},
  };
  for (const auto& r : rows) {
    // The extra wrapping checks that the classifier finds the typed error deeper in the chain.
    Error e = errors::Errorf("wrapped: %w", Error::Typed(r.err));
    EXPECT_EQ(r.err.Error(), r.text);
    EXPECT_EQ(isWindowsUserAgentTaskMissingError(e), r.missing) << r.text;
  }
  EXPECT_FALSE(isWindowsUserAgentTaskMissingError(errors::New("cannot find it")))
      << "only the tool's own output counts";
}

TEST(UserAgentTaskTest, TheRealRunnerReportsAFailingTool) {
  velto::testing::TempDir bin;
  // The script prints nothing, so the message has to fall back to the exit status.
  WriteExecutable(bin / "schtasks.exe", "#!/bin/sh\nexit 3\n");
  auto r = platform::runWindowsSchtasks(Context::Background(), {"/End", "/TN", "x"},
                                        bin.path().native());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "schtasks.exe /End /TN x: exit status 3");
  WriteExecutable(bin / "schtasks.exe", "#!/bin/sh\necho '  SUCCESS: done  '\n");
  r = platform::runWindowsSchtasks(Context::Background(), {"/Run"}, bin.path().native());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "SUCCESS: done");

  // A descriptor of the caller without close-on-exec does not reach the tool.
  const std::filesystem::path marker = bin / "held-by-the-caller";
  WriteExecutable(marker, "");
  // Opened without O_CLOEXEC, this descriptor would pass to the child unless the runner prevents
  // it.
  const int held = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // In the script $$ is the shell's own process, so the listing shows what the runner handed over,
  // not what ls opened.
  WriteExecutable(bin / "schtasks.exe", "#!/bin/sh\nls -l /proc/$$/fd/\n");
  r = platform::runWindowsSchtasks(Context::Background(), {"/Query"}, bin.path().native());
  ::close(held);
  EXPECT_FALSE(r.err);
  // Finding /dev/null proves that the listing worked; without it, the missing marker would prove
  // nothing.
  EXPECT_NE(r.output.find("/dev/null"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(marker.native()), std::string::npos) << r.output;
}

}  // namespace
}  // namespace velto::daemon::testing
