#include "local/print/cups.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "local/print/print_command.h"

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
    std::string name = "vorher", space = "vorher";
    ParseQueueDescription(c.out, &name, &space);
    EXPECT_EQ(name, c.name) << c.out;
    EXPECT_EQ(space, c.space) << c.out;
  }
}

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

TEST(PrintCommand, OutputAndErrorTexts) {
  CommandOutput both = RunPrintCommand({"sh", "-c", "echo $LC_ALL; echo fehler >&2; exit 3"});
  EXPECT_FALSE(both.ok);
  EXPECT_EQ(both.output, "C\nfehler\n");
  EXPECT_EQ(both.exit_text, "exit status 3");
  EXPECT_EQ(CommandErrorText(both), "C\nfehler");

  CommandOutput warned{false,
                       "lpadmin: Printer drivers are deprecated and will stop working in a future "
                       "version of CUPS.\nlpadmin: Forbidden\n",
                       "exit status 1"};
  EXPECT_EQ(CommandErrorText(warned),
            "keine Berechtigung für die Druckerverwaltung (sudo usermod -aG lpadmin $USER, "
            "danach neu anmelden): lpadmin: Forbidden");
  warned.output = "lpadmin: Printer drivers are deprecated and will stop working.\n";
  EXPECT_EQ(CommandErrorText(warned), "exit status 1") << "the warning alone is no error text";

  CommandOutput missing = RunPrintCommand({"kolm-gibt-es-nicht"});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.exit_text.find("kolm-gibt-es-nicht"), std::string::npos);
  EXPECT_EQ(RunPrintCommand({"sh", "-c", "kill -TERM $$"}).exit_text, "signal: terminated");

  // Print-system commands and Ghostscript get the streams, not a descriptor the program opened
  // without close-on-exec.
  int leaky = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(RunPrintCommand({"sh", "-c", "ls /proc/$$/fd"}).output, "0\n1\n2\n");
  ::close(leaky);
}

}  // namespace
}  // namespace kolm::local
