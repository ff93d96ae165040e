// The lab's own commands as a developer uses them from the host: a second
// "up" beside a running lab, a second lab under another name, a service
// restarted in the box, the phone's view of the host's files, another
// checkout's run of these tests beside a running lab, "scripts/run" with a
// build tree of another checkout, the README's test commands beside such a
// tree, and a second phone.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lab_fixture.h"
#include "tree_paths.h"

namespace quillet {
namespace {

using lab_test::in_box;
using lab_test::lab;
using lab_test::LAB_DIR;
using lab_test::LOOK_PERIOD;
using lab_test::phone;
using lab_test::PORTAL;
using testkit::wait_until;

// A lab command run with these settings in front of it ("NAME=value").
command::Result lab_with(const std::vector<std::string>& env, const std::vector<std::string>& args,
                         int timeout_s = 60) {
  command::Argv argv{"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(lab_test::LAB);
  argv.insert(argv.end(), args.begin(), args.end());
  return command::run(argv, std::chrono::seconds(timeout_s));
}

bool has_namespace(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

// What a host's browser gets from a localhost port the lab forwards.
int localhost_status(int port) {
  const auto r = command::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "20",
                               "http://127.0.0.1:" + std::to_string(port) + "/"},
                              std::chrono::seconds(30));
  return r.out.empty() ? 0 : std::stoi(r.out);
}

// A lab as its README starts one: "scripts/lab up", its default name and
// ports, in this test's sandbox.
class LabCommands : public lab_test::Lab {
 protected:
  void SetUp() override { up(""); }
};

// "box ready" means a customer's or the operator's first request is
// answered: the portal's health page, the admin's redirect to its login and
// the router API's reply to a login ("!done", its first word 5 bytes long).
const std::map<std::string, std::string> ANSWERING = {
    {"quillet-admin", "302"}, {"quillet-api", "5"}, {"quillet-portal", "200"}};

TEST_F(LabCommands, ASecondLabOfTheSameNameIsRefusedAndOneOfAnotherNameRunsBeside) {
  EXPECT_EQ(answered_at_ready_, ANSWERING);
  ASSERT_EQ(phone(PORTAL + "/health").status, 200);
  ASSERT_TRUE(has_namespace("quillet-box"));

  // Its own directory does not make it another lab: the names are taken.
  const auto refused = lab_with({"LAB_DIR=/run/other-lab"}, {"up"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find(R"(lab: a lab named "quillet" is up already)"), std::string::npos) << refused.err;
  // How to reach it and how to stop it, from the running lab's own record.
  for (const std::string& line :
       {std::string("  admin:                  http://localhost:8001/"),
        std::string("  act as the phone:       scripts/lab phone curl -si http://internet.lab/"),
        "  stop it:                Ctrl-C where it runs, or kill -TERM " + std::to_string(lab_pid_),
        std::string("  a second lab beside it: LAB_NAME=other LAB_PORTAL_PORT=8010 LAB_ADMIN_PORT=8011 scripts/lab up")})
    EXPECT_NE(refused.err.find(line + "\n"), std::string::npos) << line << "\n" << refused.err;
  EXPECT_FALSE(std::filesystem::exists("/run/other-lab"));
  // The running lab is untouched.
  for (const char* ns : {"quillet-box", "quillet-wan", "quillet-phone"}) EXPECT_TRUE(has_namespace(ns)) << ns;
  EXPECT_EQ(phone(PORTAL + "/health").status, 200);
  EXPECT_EQ(localhost_status(8001), 302);

  // Another name and the same ports: the ports are refused before anything
  // is made.
  const auto ports_taken = lab_with({"LAB_NAME=third"}, {"up"});
  EXPECT_NE(ports_taken.exit_code, 0);
  EXPECT_NE(ports_taken.err.find("lab: localhost port 8000 is in use: choose another with LAB_PORTAL_PORT"),
            std::string::npos)
      << ports_taken.err;
  EXPECT_FALSE(has_namespace("third-box"));
  EXPECT_FALSE(std::filesystem::exists("/run/third-lab"));

  // Another name and its own ports: a second lab beside the first.
  const std::string second_out = testkit::scratch_dir() + "/second.out";
  const pid_t second_pid = lab_test::spawn_up(
      {}, {"LAB_NAME=second", "LAB_DIR=/run/second-lab", "LAB_PORTAL_PORT=8010", "LAB_ADMIN_PORT=8011"}, second_out);
  ASSERT_GT(second_pid, 0);
  const bool second_ready =
      wait_until([] { return std::filesystem::exists("/run/second-lab/ready"); }, std::chrono::seconds(180));
  EXPECT_TRUE(second_ready) << read_file(second_out);
  if (second_ready) {
    for (const char* ns : {"second-box", "second-wan", "second-phone"}) EXPECT_TRUE(has_namespace(ns)) << ns;
    // What it prints reaches it: its name alone finds its directory.
    EXPECT_NE(read_file(second_out).find("  act as the phone:       LAB_NAME=second scripts/lab phone curl"),
              std::string::npos)
        << read_file(second_out);
    const auto health = lab_with({"-u", "LAB_DIR", "LAB_NAME=second"}, {"phone", "curl", "-s", PORTAL + "/health"});
    EXPECT_EQ(health.out, R"({"status":"ok"})") << health.err;
    EXPECT_EQ(localhost_status(8011), 302);
    EXPECT_EQ(localhost_status(8001), 302);
  }
  lab_test::stop_lab(second_pid);
  EXPECT_FALSE(std::filesystem::exists("/run/second-lab"));
  for (const char* ns : {"second-box", "second-wan", "second-phone"}) EXPECT_FALSE(has_namespace(ns)) << ns;
  // Removing the second left the first as it was.
  for (const char* ns : {"quillet-box", "quillet-wan", "quillet-phone"}) EXPECT_TRUE(has_namespace(ns)) << ns;
  EXPECT_EQ(phone(PORTAL + "/health").status, 200);
}

TEST_F(LabCommands, AServiceStartsFromTheHostAndThePhoneSeesTheHostsTmp) {
  ASSERT_EQ(phone(PORTAL + "/health").status, 200);
  EXPECT_EQ(lab({"box", "systemctl", "stop", "quillet-portal"}).exit_code, 0);
  EXPECT_EQ(phone(PORTAL + "/health").status, 0);

  // The box starts its own build's program with its own log, whatever
  // build tree the caller's environment names.
  const auto started = lab_with({"LAB_BUILD=/nonexistent"}, {"box", "systemctl", "start", "quillet-portal"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.err, "");
  EXPECT_TRUE(wait_until([] { return phone(PORTAL + "/health").status == 200; }, std::chrono::seconds(30), LOOK_PERIOD))
      << read_file(LAB_DIR + "/logs/quillet-portal.log");
  EXPECT_EQ(in_box({"systemctl", "is-active", "quillet-portal"}), "active\n");

  // A script the developer keeps in /tmp runs as the phone.
  char dir[] = "/tmp/quillet-lab-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/probe.sh";
  std::ofstream(script) << "#!/bin/sh\ncurl -s http://10.0.10.1/health\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto probed = lab({"phone", script});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(probed.exit_code, 0) << probed.err;
  EXPECT_EQ(probed.out, R"({"status":"ok"})");
}

// A lab brought up as a box updated in place from the files of a release
// before broadcast DHCP answers: its services start on them with no
// re-render, and bring the dnsmasq file and dnsmasq to this release's
// settings.
class LabUpdated : public lab_test::Lab {
 protected:
  void SetUp() override {
    ::setenv("LAB_UPDATED_FROM", testkit::source_path("tests/support/older-release-files").c_str(), 1);
    up("");
  }
  void TearDown() override {
    Lab::TearDown();
    ::unsetenv("LAB_UPDATED_FROM");
  }
};

// Then the package's way of updating a box, "systemctl try-restart" of
// every unit: the running ones start again, a stopped one stays stopped.
TEST_F(LabUpdated, TheServicesBringTheOlderDnsmasqFileToThisReleaseAndTryRestartRestartsTheRunningOnes) {
  const std::string logs = LAB_DIR + "/logs/";
  // With no re-render first, the services start just before "box ready".
  EXPECT_EQ(answered_at_ready_, ANSWERING);
  EXPECT_NE(read_file(logs + "box.log").find("lab: the box starts on the files of " +
                                             testkit::source_path("tests/support/older-release-files") +
                                             ", as updated in place"),
            std::string::npos)
      << read_file(logs + "box.log");
  EXPECT_FALSE(std::filesystem::exists(logs + "lan-reconcile.log"));
  const auto dnsmasq_file = [] { return in_box({"cat", "/etc/dnsmasq.d/quillet.conf"}); };
  // Whichever service starts first restarts dnsmasq on the file, once.
  const auto dnsmasq_restarts = [&] {
    std::size_t n = 0;
    for (const char* service : {"quillet-session", "quillet-portal", "quillet-admin"})
      n += testkit::occurrences(read_file(logs + service + ".log"), "dnsmasq restarted on this release's file");
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return dnsmasq_file().find("\ndhcp-broadcast\n") != std::string::npos; },
                         std::chrono::seconds(90), LOOK_PERIOD))
      << dnsmasq_file() << read_file(logs + "quillet-session.log");
  EXPECT_EQ(dnsmasq_restarts(), 1u);
  EXPECT_EQ(phone(PORTAL + "/health").status, 200);

  const std::string units[] = {"quillet-coin", "quillet-portal", "quillet-session",
                               "quillet-api",  "quillet-pppoe",  "quillet-admin"};
  EXPECT_EQ(lab({"box", "systemctl", "stop", "quillet-pppoe"}).exit_code, 0);
  const auto pid_of = [](const std::string& unit) { return in_box({"cat", "/run/lab/" + unit + ".pid"}); };
  const std::string portal_before = pid_of("quillet-portal");
  std::vector<std::string> try_restart{"box", "systemctl", "try-restart"};
  try_restart.insert(try_restart.end(), std::begin(units), std::end(units));
  const auto restarted = lab(try_restart, 120);
  EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
  EXPECT_NE(pid_of("quillet-portal"), portal_before);
  for (const auto& unit : units)
    EXPECT_EQ(lab({"box", "systemctl", "is-active", unit}).out, unit == "quillet-pppoe" ? "inactive\n" : "active\n")
        << unit;
  EXPECT_TRUE(wait_until([] { return phone(PORTAL + "/health").status == 200; }, std::chrono::seconds(30), LOOK_PERIOD))
      << read_file(logs + "quillet-portal.log");
  // The file in place is this release's: the restarted session leaves it and dnsmasq alone.
  EXPECT_EQ(dnsmasq_restarts(), 1u);
}

// Another checkout's run of these tests (or a developer's lab) while this
// lab is up, under the same name and ports: each lab lives in its own /run,
// network and ports, and no lock outside them is shared, so neither waits
// for the other. The second run starts from the namespaces this test
// program was started in, as CTest starts any test, and brings up a sandbox
// and a lab of its own.
TEST_F(LabCommands, AnotherCheckoutsRunGoesOnWhileThisLabIsUp) {
  ASSERT_EQ(phone(PORTAL + "/health").status, 200);
  const auto other = command::run({"nsenter", "--target", std::to_string(::getppid()), "--mount", "--net", "--uts",
                                   std::filesystem::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=LabCommands.AServiceStartsFromTheHostAndThePhoneSeesTheHostsTmp"},
                                  std::chrono::seconds(600));
  EXPECT_EQ(other.exit_code, 0) << other.out << other.err << other.error;
  // Ran, rather than skipped.
  EXPECT_NE(other.out.find("[  PASSED  ] 1 test."), std::string::npos) << other.out;
  EXPECT_EQ(other.out.find("[  SKIPPED ]"), std::string::npos) << other.out;
  // This lab went on as it was.
  EXPECT_EQ(phone(PORTAL + "/health").status, 200);
  EXPECT_EQ(localhost_status(8001), 302);
}

// The README's commands that build and run some of the tests, as it gives
// them after "scripts/run", with a small program and one quick case in
// place of its examples.
std::string readme_test_commands() {
  const std::string readme = read_file(testkit::source_path("README.md"));
  const auto section = readme.find("**Running some of the tests after `scripts/run`.**");
  if (section == std::string::npos) return "";
  auto at = readme.find("\n    ", section);
  std::string commands;
  while (at != std::string::npos && readme.compare(at, 5, "\n    ") == 0) {
    const auto end = readme.find('\n', at + 1);
    commands += readme.substr(at + 5, end - at - 5) + "\n";
    at = end;
  }
  for (const auto& [example, quick] : {std::pair<std::string, std::string>{"quillet_lab_commands_test "
                                                                            "quillet_admin_pppoe_sales_test",
                                                                            "platform_test"},
                                       {"'LabCommands\\.|AuditPages\\.'", "'^Logging.LineShapeWithAndWithoutName$'"}}) {
    const auto found = commands.find(example);
    if (found == std::string::npos) return "";
    commands.replace(found, example.size(), quick);
  }
  return commands;
}

// "scripts/run --unit" of a fresh clone with LAB_BUILD naming a tree
// another checkout built: it builds nothing (the tree's sources are not the
// clone's), says so, and the lab runs that tree's programs with a unit.
TEST(LabRun, ATreeBuiltByAnotherCheckoutRunsAsItIs) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  // Outside /run, which the box replaces with its own.
  char made[] = "/tmp/quillet-run-test-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string clone = made;
  for (const char* dir : {"scripts", "lab"})
    std::filesystem::copy(testkit::source_path(dir), clone + "/" + dir, std::filesystem::copy_options::recursive);
  const std::string output = testkit::scratch_dir() + "/run.out";
  const pid_t run = lab_test::spawn(clone + "/scripts/run", {"--unit"},
                                    {"LAB_BUILD=" + testkit::build_dir(), "LAB_DIR=" + LAB_DIR,
                                     "PATH=" + lab_test::path_without_fakes()},
                                    output);
  ASSERT_GT(run, 0);
  const bool ready = wait_until([] { return std::filesystem::exists(LAB_DIR + "/ready"); }, std::chrono::seconds(180));
  const std::string said = read_file(output);
  EXPECT_TRUE(ready) << said;
  if (ready) {
    EXPECT_EQ(phone(PORTAL + "/health").status, 200);
    // Its arguments went to the lab: the unit's namespace and its customer's lease.
    EXPECT_TRUE(has_namespace("quillet-unit"));
    EXPECT_NE(said.find("  remote unit:            scripts/lab unit CMD (10.0.11.2"), std::string::npos) << said;
  }
  lab_test::stop_lab(run);
  const std::string built = std::filesystem::canonical(testkit::build_dir()).string();
  EXPECT_EQ(said.rfind("run: not building: LAB_BUILD=" + built + " is the build tree of " +
                           std::filesystem::canonical(testkit::source_path(".")).string() +
                           "; the lab runs its programs as they were built there (unset LAB_BUILD to build and run "
                           "this checkout)\n",
                       0),
            0u)
      << said;
  // Nothing configured or built in the clone.
  EXPECT_FALSE(std::filesystem::exists(clone + "/build")) << said;
  EXPECT_FALSE(std::filesystem::exists(LAB_DIR));
  std::filesystem::remove_all(clone);
}

// Every file and folder under root, with its modification time and size.
using TreeSnapshot = std::map<std::string, std::pair<std::filesystem::file_time_type, std::uintmax_t>>;
TreeSnapshot snapshot(const std::string& root) {
  TreeSnapshot files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    files[entry.path().string()] = {entry.last_write_time(),
                                    entry.is_regular_file() ? entry.file_size() : std::uintmax_t{0}};
  return files;
}

// The README's commands that build and run some of the tests, in this
// checkout, in a shell where LAB_BUILD names another checkout's build tree
// (as after "LAB_BUILD=… scripts/run"): a small project's, with a program
// and a case of the names the commands pick, whose source was changed since
// it was built. The commands build and run in this checkout's own tree and
// change nothing in the other.
TEST(LabRun, TheReadmesTestCommandsBuildOnlyInTheCheckoutsOwnTree) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  const std::string own = testkit::source_path("build");
  if (!std::filesystem::exists(own) ||
      std::filesystem::canonical(own) != std::filesystem::canonical(testkit::build_dir()))
    GTEST_SKIP() << "the README's commands use the checkout's build/, and these tests were built elsewhere";
  const std::string commands = readme_test_commands();
  ASSERT_FALSE(commands.empty()) << "the README's test commands or their examples were not found";

  char made[] = "/tmp/quillet-other-checkout-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string other = made;
  std::ofstream(other + "/CMakeLists.txt") << "cmake_minimum_required(VERSION 3.20)\n"
                                              "project(another_checkout C)\n"
                                              "enable_testing()\n"
                                              "add_executable(platform_test case.c)\n"
                                              "add_test(NAME Logging.LineShapeWithAndWithoutName COMMAND "
                                              "platform_test)\n";
  std::ofstream(other + "/case.c") << "int main(void) { return 0; }\n";
  const std::string other_build = other + "/build";
  for (const command::Argv& step : {command::Argv{"cmake", "-S", other, "-B", other_build, "-G", "Ninja"},
                                    command::Argv{"cmake", "--build", other_build}}) {
    const auto done = command::run(step, std::chrono::seconds(300));
    ASSERT_TRUE(done.ok()) << done.out << done.err << done.error;
  }
  // Its developer has edited it since: a build there would link anew.
  std::ofstream(other + "/case.c") << "int main(void) { return 1; }\n";
  std::filesystem::last_write_time(other + "/case.c",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(10));
  const TreeSnapshot before = snapshot(other_build);

  // What CTest records of its run in this checkout's tree stays in this
  // sandbox.
  const std::string records = testkit::build_dir() + "/Testing";
  std::filesystem::create_directories(records);
  testkit::overlay_dir(records);
  const auto ran = command::run({"env", "LAB_BUILD=" + other_build, "bash", "-euc", "cd \"$1\"\n" + commands,
                                 "readme", testkit::source_path(".")},
                                std::chrono::seconds(600));
  EXPECT_EQ(ran.exit_code, 0) << commands << ran.out << ran.err << ran.error;
  EXPECT_NE(ran.out.find("100% tests passed, 0 tests failed out of 1\n"), std::string::npos) << ran.out << ran.err;
  const TreeSnapshot after = snapshot(other_build);
  EXPECT_EQ(before.size(), after.size()) << ran.out;
  for (const auto& [path, stamp] : after) {
    const auto was = before.find(path);
    EXPECT_TRUE(was != before.end() && was->second == stamp) << path << " is new or changed";
  }
  std::filesystem::remove_all(other);
}

// A lab with two customers on its LAN (LAB_PHONES=2): the second phone is a
// device of its own, which the box tells to wait while the first holds the
// coin slot, also when a browser on the host opens the portal as it.
class LabTwoPhones : public lab_test::Lab {
 protected:
  void SetUp() override {
    ::setenv("LAB_PHONES", "2", 1);
    up("");
  }
  void TearDown() override {
    lab_test::Lab::TearDown();
    ::unsetenv("LAB_PHONES");
  }
};

TEST_F(LabTwoPhones, TheSecondPhoneIsToldItIsInLineWhileTheFirstHoldsTheCoinSlot) {
  const auto mac = lab({"phone2", "cat", "/sys/class/net/wlan0/address"});
  EXPECT_EQ(mac.out, "02:00:00:00:00:26\n") << mac.err;
  const std::string first = read_file(LAB_DIR + "/quillet-phone-address");
  const std::string second = read_file(LAB_DIR + "/quillet-phone2-address");
  EXPECT_NE(first, second);
  EXPECT_NE(lab_output().find("  second phone:           scripts/lab phone2 CMD (" + second.substr(0, second.size() - 1) +
                              ", MAC 02:00:00:00:00:26)\n"),
            std::string::npos)
      << lab_output();

  const auto held = phone(PORTAL + "/api/insert-coin/start", nlohmann::json::object());
  ASSERT_EQ(held.status, 200) << held.body;
  // The portal's refusals of the second phone, as its log names them: each
  // request's lines may follow its answer.
  const std::string blocked = "insert-coin/start by " + second.substr(0, second.size() - 1) +
                              " blocked: slot held by " + first.substr(0, first.size() - 1);
  const auto refusals_logged = [&blocked](std::size_t n) {
    return wait_until(
        [&] {
          const std::string log = read_file(LAB_DIR + "/logs/quillet-portal.log");
          std::size_t count = 0;
          for (auto at = log.find(blocked); at != std::string::npos; at = log.find(blocked, at + 1)) ++count;
          return count >= n;
        },
        std::chrono::seconds(20));
  };
  const auto refused = lab_test::phone_of("phone2", PORTAL + "/api/insert-coin/start", nlohmann::json::object());
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json()["error"], "slot_busy") << refused.body;
  EXPECT_TRUE(refusals_logged(1)) << read_file(LAB_DIR + "/logs/quillet-portal.log");

  // The host's browser reaches the portal as the second phone through a
  // localhost port of its own, as it reaches it as the first.
  EXPECT_NE(lab_output().find("  portal (as phone 2):    http://localhost:8002/\n"), std::string::npos) << lab_output();
  const auto from_host = command::run({"curl", "-s", "-m", "20", "-w", "\n%{http_code}", "-H",
                                       "Content-Type: application/json", "-d", "{}",
                                       "http://127.0.0.1:8002/api/insert-coin/start"},
                                      std::chrono::seconds(30));
  EXPECT_EQ(from_host.out.substr(from_host.out.rfind('\n') + 1), "409") << from_host.out << from_host.err;
  EXPECT_TRUE(refusals_logged(2)) << "not refused as the second phone\n"
                                  << read_file(LAB_DIR + "/logs/quillet-portal.log");
  EXPECT_EQ(phone(PORTAL + "/api/insert-coin/cancel", nlohmann::json::object(), held.json()["token"]).status, 200);

  // A second "up" with two phones is refused, and its hint for a second lab
  // beside this one names the second phone's port as well.
  const auto again = lab_with({}, {"up"});
  EXPECT_NE(again.exit_code, 0);
  EXPECT_NE(again.err.find("  a second lab beside it: LAB_NAME=other LAB_PORTAL_PORT=8010 LAB_ADMIN_PORT=8011 "
                           "LAB_PHONES=2 LAB_PHONE2_PORT=8012 scripts/lab up\n"),
            std::string::npos)
      << again.err;
}

}  // namespace
}  // namespace quillet
