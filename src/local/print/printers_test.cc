// Printers on a real print system: a private cupsd, queues made through the API, documents
// printed with lp and filed into the test hub, and the queues found again after a restart.
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "base/testing/wait.h"
#include "local/print/print_command.h"
#include "local/print/print_service.h"
#include "local/print/queues.h"
#include "local/hub/upload.h"
#include "local/server/server.h"
#include "pages/pages.h"
#include "private_cupsd.h"
#include "test_hub.h"

namespace kolm::local {
namespace {

using namespace std::chrono_literals;

// The hub client's own upload, against the test hub.
UploadFn HubUpload() {
  return [](const std::string& address, const std::string& cookie, const std::string& space,
            const std::string& filename, const std::string& type, std::string_view content) {
    return UploadToSpace(address, cookie, UploadItem{space, filename, type}, content);
  };
}

// The title inside the document is Roh.ps with a capital letter, while the test prints it from
// roh.ps. The expected name roh.pdf therefore shows that the file is named after the print job.
const char kPostScript[] =
    "%!PS-Adobe-3.0\n%%Title: (Roh.ps)\n/Helvetica findfont 12 scalefont setfont\n"
    "72 72 moveto (Hallo) show showpage\n";

// Whether cupsd takes it is the queue tests' business; here only what any PPD must be.
TEST(PrinterDescription, ExactText) {
  EXPECT_EQ(kPrinterDescription.substr(0, 18), "*PPD-Adobe: \"4.3\"\n");
  for (char c : kPrinterDescription) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

class PrintersTest : public ::testing::Test {
 protected:
  // The members are built before SetUp, so cupsd has already started or given up, and CUPS_SERVER
  // is set before the server runs its first print command.
  void SetUp() override {
    ASSERT_TRUE(cupsd.running()) << "cupsd did not start";
    hub.ServeModel();
    Start();
  }
  void TearDown() override { StopApp(); }

  void Start() {
    auto s = Server::Start(&EmbeddedPages(), nullptr, std::make_shared<MemoryCredentialStore>());
    ASSERT_TRUE(s.ok());
    server = std::move(s).value();
    // A print system run by the test's own user (not root) is trusted as such.
    service = RegisterPrintRoutes(*server, PrintDeps{.upload = HubUpload(), .print_system_uid = ::getuid()});
    std::string address = hub.url() + "/ ";
    server->SetHooks({.endpoint = [address] { return address; },
                      .cookies = [](const std::string& host) { return "sid=" + host; }});
    server->Serve();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
  void StopApp() {
    if (service) service->Stop();
    if (server) server->Stop();
    service.reset();
    server.reset();
  }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return client->Post(path.c_str(), {{"X-Kolm-Token", server->token()}}, body,
                        "application/json");
  }
  Json State() {
    auto r = client->Get("/api/state", {{"X-Kolm-Token", server->token()}});
    return r ? Json::parse(r->body) : Json();
  }
  // Waits until the job of that file name shows the state in the snapshot.
  Json WaitForJob(const std::string& name, const std::string& state) {
    Json found, jobs;
    bool seen = testing::WaitUntil([&] {
      jobs = State()["printJobs"];
      for (const auto& j : jobs)
        if (j["name"] == name && j["state"] == state) found = j;
      return !found.is_null();
    });
    if (!seen) ADD_FAILURE() << "no " << state << " job " << name << ": " << jobs.dump();
    return found;
  }
  std::string Lp(std::vector<std::string> args) {
    args.insert(args.begin(), "lp");
    CommandOutput r = RunPrintCommand(args);
    EXPECT_TRUE(r.ok) << r.output;
    return r.output;
  }
  std::string WriteFile(const std::string& name, std::string_view bytes) {
    std::string path = home.root() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Members are destroyed in reverse order, so the temporary home outlives the server, the hub and
  // cupsd.
  kolm::testing::TempHome home;
  kolm::testing::PrivateCupsd cupsd;
  kolm::testing::TestHub hub;
  std::unique_ptr<Server> server;
  std::shared_ptr<PrintService> service;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(PrintersTest, AddPrintAndRestart) {
  // The first two bodies cannot be decoded, being broken JSON and a number for the name. The last
  // two decode, but the name or the space is blank, which gives the other message.
  struct Bad {
    std::string body, error;
  } bad[] = {
      {"kaputt", "die Angaben sind unvollständig"},
      {R"({"name":5})", "die Angaben sind unvollständig"},
      {R"({"name":"  ","spaceId":"s1"})", "Name und Space werden gebraucht."},
      {R"({"name":"A","spaceId":" "})", "Name und Space werden gebraucht."},
  };
  for (const auto& b : bad) {
    auto r = Post("/api/printers/add", b.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(Json::parse(r->body)["error"], b.error);
  }

  // The blanks around the name must be gone in the answer and in the queue's description.
  auto r =
      Post("/api/printers/add", R"({"name":" Büro ","spaceId":"s1","spaceName":"Mein Space"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json p = Json::parse(r->body)["printers"][0];
  std::string queue = p["queue"];
  int port = p["port"];
  // KOLM_ has 5 characters, which leaves 6 that tell the queues apart.
  EXPECT_EQ(queue.size(), 11u);
  EXPECT_EQ(queue.substr(0, 5), "KOLM_");
  EXPECT_EQ(p["name"], "Büro");
  EXPECT_EQ(p["state"], "ok");
  EXPECT_EQ(p["detail"], queue);

  // A new printer goes to the end of the list, so this one is at index 1. Its empty space name is
  // used for the location check further down.
  auto second = Post("/api/printers/add", R"({"name":"Zwei","spaceId":"s2","spaceName":""})");
  ASSERT_TRUE(second);
  Json p2 = Json::parse(second->body)["printers"][1];
  EXPECT_NE(p2["queue"], queue);
  EXPECT_NE(p2["port"], port);

  std::string devices = RunPrintCommand({"lpstat", "-v"}).output;
  EXPECT_NE(devices.find("device for " + queue + ": socket://127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << devices;
  std::string long_listing = RunPrintCommand({"lpstat", "-l", "-p", queue}).output;
  EXPECT_NE(long_listing.find("Description: KOLM Ablage Büro"), std::string::npos);
  EXPECT_NE(long_listing.find("Location: Mein Space"), std::string::npos);
  // An empty space name must leave the location unset; the printer's own name does not stand in
  // for it.
  EXPECT_EQ(RunPrintCommand({"lpstat", "-l", "-p", p2["queue"]}).output.find("Location: Zwei"),
            std::string::npos);

  // A PDF, a text file and raw PostScript reach the app and are filed.
  auto pdf = PostscriptToPDF(kPostScript);
  ASSERT_TRUE(pdf.ok());
  Lp({"-d", queue, "-t", "Quartal: 2024", WriteFile("q.pdf", pdf.value())});
  ASSERT_TRUE(hub.WaitForCount("/api/upload", 1, 30s));
  auto up = hub.Uploads()[0];
  // The colon of the title becomes a hyphen and the ending is added: "Quartal: 2024" is filed as
  // "Quartal- 2024.pdf".
  EXPECT_EQ(up.filename, "Quartal- 2024.pdf");
  EXPECT_EQ(up.space_id, "s1");
  // The cookie hook puts "sid=" before the host it is given, so this also proves which host was
  // asked for.
  EXPECT_EQ(up.cookie, "sid=127.0.0.1");
  EXPECT_EQ(up.content_type, "application/pdf");
  EXPECT_EQ(up.content.substr(0, 4), "%PDF");
  // The hub may count the upload before the ledger is updated, so the state is polled.
  Json job = WaitForJob("Quartal- 2024.pdf", "filed");
  EXPECT_EQ(job["label"], "In der Ablage");
  EXPECT_EQ(job["detail"], "Mein Space");

  // Without a title lp names the job after the file. The ending .txt stays and .pdf is added,
  // while roh.ps below has its ending replaced. The print system's filters turn the text into PDF
  // on the way.
  Lp({"-d", queue, WriteFile("notiz.txt", "Hallo Ablage\n")});
  ASSERT_TRUE(hub.WaitForCount("/api/upload", 2, 30s));
  EXPECT_EQ(hub.Uploads()[1].filename, "notiz.txt.pdf");
  EXPECT_EQ(hub.Uploads()[1].content.substr(0, 4), "%PDF");

  // The raw option skips the print system's filters, so PostScript arrives on the socket and the
  // app has to convert it itself.
  Lp({"-d", queue, "-o", "raw", WriteFile("roh.ps", kPostScript)});
  ASSERT_TRUE(hub.WaitForCount("/api/upload", 3, 30s));
  EXPECT_EQ(hub.Uploads()[2].filename, "roh.pdf");
  EXPECT_EQ(hub.Uploads()[2].content.substr(0, 4), "%PDF");
  WaitForJob("roh.pdf", "filed");

  // Jobs that reached the app are not listed as missed by the print system.
  std::string queued;
  // lpstat -o lists unfinished jobs. Once it is empty, the state request below judges finished
  // jobs only.
  EXPECT_TRUE(testing::WaitUntil([&] { return (queued = RunPrintCommand({"lpstat", "-o"}).output).empty(); }))
      << "still queued: " << queued;
  Json after = State();
  for (const auto& j : after["printJobs"]) EXPECT_NE(j["state"], "missed") << j.dump();

  // Restart with the port free: same queue, same port.
  StopApp();
  Start();
  // Start alone leaves the printer list empty; this step restores it.
  server->RunStartup();
  Json printers = State()["printers"];
  ASSERT_EQ(printers.size(), 2u);
  // Queues come back in the print system's order.
  Json first = printers[0]["queue"] == queue ? printers[0] : printers[1];
  EXPECT_EQ(first["queue"], queue);
  EXPECT_EQ(first["port"], port);
  EXPECT_EQ(first["spaceId"], "s1");

  // Restart with the saved port taken: the queue moves to a new port and still works.
  StopApp();
  // The port is free only after StopApp. The squatter stays in scope until the test ends, so the
  // restored printer cannot get its old port back.
  auto squatter = PrintListener::Listen(port);
  ASSERT_TRUE(squatter.ok());
  Start();
  server->RunStartup();
  printers = State()["printers"];
  ASSERT_EQ(printers.size(), 2u);
  first = printers[0]["queue"] == queue ? printers[0] : printers[1];
  int moved = first["port"];
  EXPECT_NE(moved, port);
  EXPECT_EQ(first["state"], "ok");
  // The print system must know the new port as well, or documents would still be sent to the
  // squatter.
  devices = RunPrintCommand({"lpstat", "-v"}).output;
  EXPECT_NE(devices.find(queue + ": socket://127.0.0.1:" + std::to_string(moved)),
            std::string::npos)
      << devices;
  Lp({"-d", queue, "-t", "Nach dem Umzug", WriteFile("u.pdf", pdf.value())});
  ASSERT_TRUE(hub.WaitForCount("/api/upload", 4, 30s));
  EXPECT_EQ(hub.Uploads()[3].filename, "Nach dem Umzug.pdf");
}

TEST_F(PrintersTest, QueueHoldsItsJobsWhileTheProgramIsAway) {
  auto r = Post("/api/printers/add", R"({"name":"Pause","spaceId":"s1","spaceName":"S"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::string queue = Json::parse(r->body)["printers"][0]["queue"];
  auto status = [&] { return RunPrintCommand({"lpstat", "-p", queue}).output; };
  EXPECT_EQ(status().find("disabled"), std::string::npos) << status();

  // The application's end: nothing listens on the port any more, so the queue sends nothing.
  server->RunEndSteps();
  StopApp();
  EXPECT_NE(status().find("disabled"), std::string::npos) << status();
  auto pdf = PostscriptToPDF(kPostScript);
  ASSERT_TRUE(pdf.ok());
  Lp({"-d", queue, "-t", "In der Pause", WriteFile("p.pdf", pdf.value())});
  // A stopped queue keeps the job and starts nothing.
  auto jobs = [&] { return RunPrintCommand({"lpstat", "-o", queue}).output; };
  EXPECT_TRUE(testing::WaitUntil([&] { return jobs().find(queue + "-") != std::string::npos; }))
      << "the job waits in the print system: " << jobs();
  EXPECT_EQ(status().find("now printing"), std::string::npos) << status();

  // Back: the queue is enabled once its port listens, and the waiting job arrives.
  Start();
  server->RunStartup();
  EXPECT_EQ(status().find("disabled"), std::string::npos) << status();
  ASSERT_TRUE(hub.WaitForCount("/api/upload", 1, 30s));
  EXPECT_EQ(hub.Uploads()[0].filename, "In der Pause.pdf");
}

// Here the saved file knows no printer, so name and space come from the queue's description and
// location. "KOLM Ablage Fremd" gives the name "Fremd", and the location "Geteilt" is matched
// against the hub's spaces.
TEST_F(PrintersTest, QueueFoundOnlyInThePrintSystemIsAdoptedAndLinked) {
  ASSERT_TRUE(InstallPDFDriver("KOLM_f00d00", "KOLM Ablage Fremd", "Geteilt", 1).ok());
  {
    // The server already runs, so the shared state is changed under its mutex. The braces release
    // it before the start-up steps and the state request, which work on the same state.
    std::lock_guard lock(server->state_owner().mu);
    HubOf(server->state_owner()).spaces =
        std::vector<SpaceOption>{{"a", "Geteilt"}, {"b", "geteilt"}, {"c", "Geteilt"}};
  }
  server->RunStartup();
  Json printers = State()["printers"];
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_EQ(printers[0]["queue"], "KOLM_f00d00");
  EXPECT_EQ(printers[0]["name"], "Fremd");
  EXPECT_EQ(printers[0]["spaceName"], "Geteilt");
  EXPECT_EQ(printers[0]["spaceId"], "c") << "the last space of that exact name";
  // The print system has no id for the printer, so adoption has to supply one.
  EXPECT_EQ(printers[0]["id"].get<std::string>().size(), 16u);
  std::lock_guard lock(server->state_owner().mu);
  // The link must also be in the saved records, so that the next start finds the space id there.
  ASSERT_EQ(PrintSavedOf(server->state_owner().file).printers.size(), 1u);
  EXPECT_EQ(PrintSavedOf(server->state_owner().file).printers[0].space_id, "c");
}

TEST_F(PrintersTest, RemoveDeletesTheQueueAndTheRecordForGood) {
  auto r = Post("/api/printers/add", R"({"name":"Weg","spaceId":"s1","spaceName":"S"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json printer = Json::parse(r->body)["printers"][0];
  std::string id = printer["id"], queue = printer["queue"];
  auto queues = [] { return RunPrintCommand({"lpstat", "-v"}).output; };
  ASSERT_NE(queues().find(queue), std::string::npos);

  auto refused = Post("/api/printers/remove", R"({"id":"nix"})");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(Json::parse(refused->body)["error"], "dieser Drucker ist nicht bekannt");

  // A write that fails keeps the printer, its record and its queue.
  std::filesystem::rename(home.config_dir(), home.config_dir() + ".away");
  std::ofstream(home.config_dir()) << "";
  EXPECT_EQ(Post("/api/printers/remove", Json{{"id", id}}.dump())->status, 400);
  EXPECT_EQ(State()["printers"].size(), 1u);
  EXPECT_NE(queues().find(queue), std::string::npos);
  std::filesystem::remove(home.config_dir());
  std::filesystem::rename(home.config_dir() + ".away", home.config_dir());

  r = Post("/api/printers/remove", Json{{"id", id}}.dump());
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(Json::parse(r->body)["printers"].empty());
  EXPECT_EQ(queues().find(queue), std::string::npos);
  // Nothing brings it back at the next start.
  StopApp();
  Start();
  server->RunStartup();
  EXPECT_TRUE(State()["printers"].empty());
  std::lock_guard lock(server->state_owner().mu);
  EXPECT_TRUE(PrintSavedOf(server->state_owner().file).printers.empty());
}

TEST_F(PrintersTest, UnrestorableQueueKeepsItsRecord) {
  // A saved printer whose queue the print system refuses cannot be moved to a new port; the
  // failure is in the ledger and the record stays for the next start.
  auto squatter = PrintListener::Listen(0);
  // Port 0 picked a free port that now stays occupied, which forces the restore onto the path that
  // moves the queue.
  ASSERT_TRUE(squatter.ok());
  State();  // the server is serving before it is stopped
  StopApp();
  {
    // A second state owner writes the record into the same home while no server is running. The
    // slash makes the queue name invalid for lpadmin, so the move must fail.
    StateOwner d(nullptr, std::make_shared<MemoryCredentialStore>());
    std::lock_guard lock(d.mu);
    PrintSavedOf(d.file).printers.push_back({"p9", "Weg", "s9", "S", "KOLM_de/ad", (*squatter)->port()});
    ASSERT_TRUE(d.PersistLocked().ok());
  }
  Start();
  server->RunStartup();
  Json s = State();
  EXPECT_TRUE(s["printers"].empty());
  ASSERT_EQ(s["printJobs"].size(), 1u);
  EXPECT_EQ(s["printJobs"][0]["state"], "failed");
  EXPECT_EQ(s["printJobs"][0]["name"], "Weg");
  // Searching backwards from position 0 is a test for the prefix. The text after it comes from
  // lpadmin and may vary.
  EXPECT_EQ(s["printJobs"][0]["detail"].get<std::string>().rfind(
                "der Druckeranschluss konnte nicht gesetzt werden: ", 0),
            0u);
  // lpadmin can print a warning about deprecated drivers, which must not end up in the message
  // shown to the user.
  EXPECT_EQ(s["printJobs"][0]["detail"].get<std::string>().find("deprecated"), std::string::npos);
  std::lock_guard lock(server->state_owner().mu);
  ASSERT_EQ(PrintSavedOf(server->state_owner().file).printers.size(), 1u);
  EXPECT_EQ(PrintSavedOf(server->state_owner().file).printers[0].queue, "KOLM_de/ad");
}

}  // namespace
}  // namespace kolm::local
