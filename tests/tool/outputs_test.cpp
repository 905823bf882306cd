// The tool's outputs as a user meets them: files a failed or interrupted run leaves as they were,
// and output the system did not take reported as a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Declared here so start can pass this test process's own environment to each spawned tool through
// posix_spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// These paths come from macros the build must define, so every test runs the built tool against
// the shared sample phase files.
const std::string TOOL = VESSIK_EXCHANGE_TOOL;
const std::string RING = std::string(VESSIK_EXCHANGE_PHASES) + "/ring.json";
const std::string PAIRED = std::string(VESSIK_EXCHANGE_PHASES) + "/paired.json";

// Reads in binary mode so contents compare byte for byte; a file that cannot be opened reads as an
// empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the whole text is on
// disk before the tool starts.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

/// A fresh folder per test, removed afterwards.
class ToolOutputs : public ::testing::Test {
 protected:
  // The folder name joins the process id and the test name, so separate tests and concurrent test
  // processes never share one; removing it first clears what an earlier run with the same name
  // left behind.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("vessik-outputs-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  /// Starts the tool with standard output going to `out` and standard error to a file.
  pid_t start(const std::vector<std::string>& args, const std::string& out) {
    // The file actions run in the child before the tool starts: standard input from /dev/null so
    // nothing waits on a terminal, and standard output and standard error truncated so errors()
    // shows only the latest run.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{TOOL};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into the strings of all, which must outlive posix_spawn; a failed spawn fails
    // the test and returns -1.
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, TOOL.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  /// Runs the tool to its end; its exit status, or -1 if a signal ended it.
  int run(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
    const pid_t pid = start(args, out);
    int status = 0;
    // Blocks until the tool ends; a run ended by a signal returns -1, which no test expects as an
    // exit status.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  [[nodiscard]] std::string errors() const { return read_file(dir_ / "stderr"); }

  /// Files in the folder other than the ones the test made.
  [[nodiscard]] std::vector<std::string> litter(const std::vector<std::string>& made) const {
    // stderr is skipped because start creates it for every run; any other unexpected name, such as
    // a staged copy of an output, is returned.
    std::vector<std::string> extra;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name != "stderr" && std::ranges::find(made, name) == made.end()) extra.push_back(name);
    }
    return extra;
  }

  fs::path dir_;
};

TEST_F(ToolOutputs, FailedRunsLeaveEveryOutputAsItWas) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;
  };
  // The parent folder of this path is never created, so the SVG output cannot be opened.
  const std::string missing_dir = (dir_ / "no-such-dir" / "t.svg").string();
  const Case cases[] = {
      {"a later output cannot be written", {"--svg", missing_dir}},
      {"a later output lands on a full device", {"--svg", "/dev/full"}},
      {"a step is refused", {"--budget", "0"}},
      {"the listing is refused", {"--listing", "1400"}},
  };
  for (const Case& c : cases) {
    // Both outputs are rewritten for every case, so each case starts from the same known contents.
    write_file(dir_ / "programs.json", "old programs");
    write_file(dir_ / "trace.json", "old trace");
    std::vector<std::string> args{"phase",   RING,
                                  "-o",      (dir_ / "programs.json").string(),
                                  "--trace", (dir_ / "trace.json").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Each case must fail with status 1, print the tool's error prefix, leave both earlier outputs
    // byte for byte unchanged and leave no extra file in the folder.
    EXPECT_EQ(run(args), 1) << c.what;
    EXPECT_NE(errors().find("vessik-exchange: "), std::string::npos) << c.what;
    EXPECT_EQ(read_file(dir_ / "programs.json"), "old programs") << c.what;
    EXPECT_EQ(read_file(dir_ / "trace.json"), "old trace") << c.what;
    EXPECT_EQ(litter({"programs.json", "trace.json"}), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(ToolOutputs, ASuccessfulRunReplacesOutputsKeepingTheirPermissions) {
  write_file(dir_ / "programs.json", "old programs");
  // Mode 0640 differs from the 0644 a new file would usually get, so the check below shows the
  // replaced file kept the old mode.
  fs::permissions(dir_ / "programs.json",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_EQ(run({"phase", PAIRED, "-o", (dir_ / "programs.json").string()}), 0) << errors();
  EXPECT_TRUE(read_file(dir_ / "programs.json").starts_with("{\n  \"format_version\": 1,"));
  EXPECT_EQ(fs::status(dir_ / "programs.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(litter({"programs.json"}), std::vector<std::string>{});
}

TEST_F(ToolOutputs, AnInterruptedRunLeavesTheOldFileAndNoPartialOne) {
  // The trace goes to a pipe nobody reads, so the run stops there, after the programs were
  // written beside their target and before anything was renamed.
  write_file(dir_ / "programs.json", "old programs");
  // Opening a FIFO for writing blocks until a reader opens it, and nothing here ever does, so the
  // tool stalls at its trace output.
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  const pid_t pid = start(
      {"phase", RING, "-o", (dir_ / "programs.json").string(), "--trace", (dir_ / "pipe").string()},
      "/dev/null");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 5 ms, for at most 60 seconds, until some new name appears beside programs.json.
  while (litter({"programs.json", "pipe"}).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(litter({"programs.json", "pipe"}).empty()) << "the programs were never staged";
  // Give the run time to reach the pipe; a signal earlier must leave the same state.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The tool must die by the signal itself, keep the old programs file and remove the staged one.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_EQ(read_file(dir_ / "programs.json"), "old programs");
  EXPECT_EQ(litter({"programs.json", "pipe"}), std::vector<std::string>{});
}

TEST_F(ToolOutputs, OutputTheSystemDidNotTakeIsAFailure) {
  // Writes to /dev/full fail with ENOSPC, so each command, even --version and --help, must notice
  // the failed write, exit with 1 and say why.
  const std::vector<std::vector<std::string>> commands = {
      {"phase", RING},
      {"phase", RING, "--json"},
      {"phase", RING, "-o", "-"},
      {"phase", RING, "--trace", "-"},
      {"phase", PAIRED, "--listing", "8"},
      {"plan", "multicast", "--from", "0", "--to", "274,1286", "--words", "64"},
      {"host", "to-tile", "--tile", "260", "--tile-address", "0x50000", "--host-offset", "0",
       "--bytes", "2048", "--program"},
      {"list", std::string(VESSIK_EXCHANGE_TEST_DATA) + "/tile8.txt"},
      {"--version"},
      {"--help"},
  };
  for (const auto& command : commands) {
    EXPECT_EQ(run(command, "/dev/full"), 1) << command[0] << " " << command.back();
    EXPECT_NE(errors().find("standard output: write error (No space left on device)"),
              std::string::npos)
        << errors();
  }
}

}  // namespace
