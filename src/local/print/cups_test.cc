/*
 * Covers the parsers for the print system's listings, the lookup of which user owns a connection,
 * and the runner for external commands. The parser tests and the socket table test work on fixed
 * text and need no print system. The other peer test opens a real loopback connection, and the
 * command tests start real shells, so they depend on timing and on the usual Unix tools. Table
 * cases carry their input or name into the failure message.
 */
#include "local/print/cups.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "local/print/peer.h"
#include "local/print/print_command.h"
#include "local/print/printer.h"

namespace kolm::local {
namespace {

TEST(Cups, DeviceLines) {
  struct Case {
    std::string line, queue;
    int port;
  } cases[] = {
      {"device for KOLM_abc123: socket://127.0.0.1:19100", "KOLM_abc123", 19100},
      {"Gerät für KOLM_abc123: socket://127.0.0.1:631", "KOLM_abc123", 631},
      {"device for Other: socket://127.0.0.1:19100", "", 0},
      {"device for KOLM_abc123: socket://10.0.0.1:19100", "", 0},
      {"device for KOLM_abc123: ipp://127.0.0.1:19100", "", 0},
      {"device for KOLM_abc123: socket://127.0.0.1:99999", "", 0},
      {"device for KOLM_abc123:socket://127.0.0.1:1", "", 0},
      {"lpstat: No destinations added.", "", 0},
  };
  for (const auto& c : cases) {
    auto d = ParseDeviceLine(c.line);
    EXPECT_EQ(d ? d->queue : "", c.queue) << c.line;
    EXPECT_EQ(d ? d->port : 0, c.port) << c.line;
  }
  // The foreign queue in the middle is dropped and the order kept, so KOLM_b, third in the
  // listing, is at index 1.
  auto all = ParseDeviceListing(
      "device for KOLM_a: socket://127.0.0.1:1\ndevice for X: socket://127.0.0.1:2\n"
      "device for KOLM_b: socket://127.0.0.1:3\n");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].queue, "KOLM_b");
}

TEST(Cups, QueueDescriptions) {
  struct Case {
    std::string out, name, space;
  } cases[] = {
      {"\tDescription: KOLM Ablage Büro \n\tLocation: Mein Space\n", "Büro", "Mein Space"},
      {"\tBeschreibung: KOLM Ablage Zuhause\n\tOrt: Privat\n", "Zuhause", "Privat"},
      {"\tBeschreibung: KOLM Ablage A\n\tStandort: S1\n\tLocation: S2\n", "A", "S2"},
      {"\tDescription: Fremder Drucker\n", "vorher", "vorher"},
  };
  for (const auto& c : cases) {
    // Both fields start with a value, so a listing without a matching line shows that they are
    // left alone. An unrelated description must not overwrite the name either.
    std::string name = "vorher", space = "vorher";
    ParseQueueDescription(c.out, &name, &space);
    EXPECT_EQ(name, c.name) << c.out;
    EXPECT_EQ(space, c.space) << c.out;
  }
}

// The queue is the job id without its final "-N". A line lacking the date, the job number or the
// KOLM_ prefix gives no job.
TEST(Cups, JobLines) {
  auto j =
      ParseCupsJob("KOLM_abc123-5           root              3072   Sun Dec 20 05:20:35 2026");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->id, "KOLM_abc123-5");
  EXPECT_EQ(j->queue, "KOLM_abc123");
  EXPECT_EQ(j->name, "KOLM_abc123-5");
  EXPECT_EQ(j->at, "Sun Dec 20 05:20:35 2026");
  EXPECT_EQ(j->state, "missed");
  EXPECT_EQ(j->label, "Nicht abgelegt");
  EXPECT_TRUE(j->printer_id.empty());
  for (const char* bad : {"Other-5 root 3072 Sun", "KOLM_abc123-5 root 3072", "KOLM-5 root 1 x",
                          "-5 root 1 x", "KOLM_abc123 root 1 x", ""})
    EXPECT_FALSE(ParseCupsJob(bad).has_value()) << bad;
  EXPECT_TRUE(ParseCupsJob("KOLM_-1 a b c").has_value()) << "a queue of five characters";
}

}  // namespace
}  // namespace kolm::local

namespace kolm::local {
namespace {

// Port and address go in network byte order, as the socket calls expect. The rest of the storage
// stays zero.
sockaddr_storage Loopback(int port) {
  sockaddr_storage s{};
  auto& in = reinterpret_cast<sockaddr_in&>(s);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s;
}

TEST(Peer, OwnerFromTheSocketTables) {
  // The printer's port 8080 (1F90) and the sender's 47810 (BAC2), as the kernel lists them.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 11\n"
      "   1: 0100007F:1F90 0100007F:BAC2 01 00000000:00000000 00:00000000 00000000  1000 0 12\n"
      "   2: 0100007F:BAC2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     7 0 13\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 0000000000000000FFFF00000100007F:BAC2 0000000000000000FFFF00000100007F:1F90 01 "
      "00000000:00000000 00:00000000 00000000   0 0 14\n";
  // The first address is the local end of the wanted row, the second the remote end. Each
  // connection within the machine has two rows, one per end, so swapping the arguments gives the
  // other side's user.
  EXPECT_EQ(TcpTableOwner(tcp, Loopback(47810), Loopback(8080)), 7u) << "the sender's end";
  EXPECT_EQ(TcpTableOwner(tcp, Loopback(8080), Loopback(47810)), 1000u) << "ours";
  // User 0 is a real answer, so "not found" has to be a missing value and not a zero.
  EXPECT_EQ(TcpTableOwner(tcp6, Loopback(47810), Loopback(8080)), 0u);
  EXPECT_FALSE(TcpTableOwner(tcp, Loopback(47811), Loopback(8080)));
  EXPECT_FALSE(TcpTableOwner("", Loopback(47810), Loopback(8080)));
}

// One thread is enough: the kernel completes the connection on the listening socket before Accept
// takes it. Both ends belong to the test process, so the peer's user must be its own.
TEST(Peer, OwnerOfARealConnection) {
  auto listener = PrintListener::Listen(0);
  ASSERT_TRUE(listener.ok());
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto to = Loopback((*listener)->port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)), 0);
  int taken = (*listener)->Accept();
  ASSERT_GE(taken, 0);
  PeerCheck check;
  EXPECT_EQ(check.PeerUid(taken), ::getuid());
  EXPECT_TRUE(check.Allowed(0));
  EXPECT_FALSE(check.Allowed(65534));
  EXPECT_TRUE(PeerCheck(65534).Allowed(65534)) << "the one user a test names";
  ::close(taken);
  ::close(client);
}

TEST(PrintCommand, OutputAndErrorTexts) {
  // Standard output and error arrive in one text, in the order written, and LC_ALL is set to C so
  // that messages can be matched whatever the user's language.
  CommandOutput both = RunPrintCommand({"sh", "-c", "echo $LC_ALL; echo fehler >&2; exit 3"});
  EXPECT_FALSE(both.ok);
  EXPECT_EQ(both.output, "C\nfehler\n");
  EXPECT_EQ(both.exit_text, "exit status 3");
  EXPECT_EQ(CommandErrorText(both), "C\nfehler");

  // The deprecation line is dropped from the error text, and "Forbidden" gets a hint on how to
  // obtain the right in front of it.
  CommandOutput warned{false,
                       "lpadmin: Printer drivers are deprecated and will stop working in a future "
                       "version of CUPS.\nlpadmin: Forbidden\n",
                       "exit status 1"};
  EXPECT_EQ(CommandErrorText(warned),
            "keine Berechtigung für die Druckerverwaltung (sudo usermod -aG lpadmin $USER, "
            "danach neu anmelden): lpadmin: Forbidden");
  warned.output = "lpadmin: Printer drivers are deprecated and will stop working.\n";
  EXPECT_EQ(CommandErrorText(warned), "exit status 1") << "the warning alone is no error text";

  // A program that cannot be started is reported through the result like a failed one, with its
  // name in exit_text.
  CommandOutput missing = RunPrintCommand({"kolm-gibt-es-nicht"});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.exit_text.find("kolm-gibt-es-nicht"), std::string::npos);
  EXPECT_EQ(RunPrintCommand({"sh", "-c", "kill -TERM $$"}).exit_text, "signal: terminated");

  // Print-system commands and Ghostscript get the streams, not a descriptor the program opened
  // without close-on-exec.
  int leaky = ::open("/dev/null", O_RDONLY);
  // The shell replaces $$ with its own process id, so the listing shows the descriptors the child
  // was given.
  EXPECT_EQ(RunPrintCommand({"sh", "-c", "ls /proc/$$/fd"}).output, "0\n1\n2\n");
  ::close(leaky);
}

TEST(PrintCommand, LimitsInTimeAndOutput) {
  using namespace std::chrono_literals;
  // Output beyond 4096 bytes is dropped but does not fail the command: the writer of 10000 bytes
  // ends normally, with ok and cut both set. A child that closes its output has not ended, so the
  // time limit must still apply to it.
  struct Case {
    const char* name;
    std::string script;
    bool timed_out, cut;
    size_t output;
  } cases[] = {
      {"writes without end", "yes AAAAAAAA", true, true, 4096},
      {"runs without end", "sleep 60", true, false, 0},
      {"closes its output and runs on", "exec >/dev/null 2>&1; sleep 60", true, false, 0},
      {"writes more than kept, then ends", "head -c 10000 /dev/zero", false, true, 4096},
      {"ends in time", "printf fertig", false, false, 6},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    CommandOutput r = RunPrintCommand({"sh", "-c", c.script}, {.time = 1s, .output = 4096});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.timed_out, c.timed_out) << c.name;
    EXPECT_EQ(r.cut, c.cut) << c.name;
    EXPECT_EQ(r.output.size(), c.output) << c.name;
    EXPECT_EQ(r.ok, !c.timed_out) << c.name;
    if (c.timed_out) {
      EXPECT_EQ(r.exit_text, "signal: killed") << c.name;
    }
    // The limit is 1 s and the sleeping scripts would take 60 s, so 20 s leaves room for a slow
    // machine and still shows that the child was stopped.
    EXPECT_LT(took, 20s) << c.name << ": not ended at the limit";
  }
}

// Each script counts the marker files before adding its own, so it reports the others only. With a
// limit of four children no script may see more than three.
TEST(PrintCommand, AtMostFourChildrenAtOnce) {
  kolm::testing::TempHome home;
  std::string dir = home.root() + "/running";
  std::filesystem::create_directories(dir);
  // Each child notes how many others run beside it.
  std::string script =
      "n=$(ls " + dir + " | wc -l); touch " + dir + "/$$; sleep 0.3; rm " + dir + "/$$; echo $n";
  std::vector<std::thread> threads;
  std::atomic<int> most{0};
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&] {
      int n = std::stoi(RunPrintCommand({"sh", "-c", script}).output);
      // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends once
      // another thread has stored a value at least as large.
      for (int seen = most; n > seen && !most.compare_exchange_weak(seen, n);) {
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), kMaxPrintChildren - 1);
  EXPECT_GE(most.load(), 1) << "the children did not run side by side at all";
}

}  // namespace
}  // namespace kolm::local
