/*
 * Turns the text printed by lpstat into queue, port and job records, keeping only queues whose
 * names begin with KOLM_. The parsers work on text alone; ReadCupsJobs and CupsJobTitle run the
 * commands through RunPrintCommand and pass the output on to a parser. ParseCupsJob fills a job in
 * as missed, and ReadJobListing then overwrites state, label and detail with those of the listing
 * the line came from. CupsJobTitle alone also asks libcups, for the job number and for a title the
 * listing lacks.
 */
#include "local/print/cups.h"

#include <cups/cups.h>
#include <dlfcn.h>

#include <charconv>

#include "base/text.h"
#include "local/print/print_command.h"
#include "local/print/titles.h"

namespace kolm::local {
namespace {

const char kMissedLabel[] = "Nicht abgelegt";
const char kMissedDetail[] =
    "Das Drucksystem hat den Auftrag abgeschlossen, in der Ablage ist nichts angekommen.";

// Calls f with each line, without its newline. Empty lines are passed on too, but a final newline
// starts no further line: "a\n\nb\n" gives "a", "" and "b".
template <class F>
void ForEachLine(std::string_view text, F f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// Splits at runs of white space, so column padding yields no empty fields. The views point into
// the caller's text and last only as long as it does.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Jobs of one listing; a failing command without output is no listing at all.
bool ReadJobListing(const std::vector<std::string>& args, const std::string& state,
                    const std::string& label, const std::string& detail,
                    std::vector<PrintJob>* out) {
  CommandOutput r = RunPrintCommand(args);
  // Output of a failing command is still read; lines that name no KOLM_ job drop out in
  // ParseCupsJob.
  if (!r.ok && r.output.empty()) return false;
  ForEachLine(r.output, [&](std::string_view line) {
    if (auto job = ParseCupsJob(line)) {
      job->state = state;
      job->label = label;
      job->detail = detail;
      out->push_back(std::move(*job));
    }
  });
  return true;
}

}  // namespace

std::optional<CupsDevice> ParseDeviceLine(std::string_view line) {
  // "für|for", white space, the queue and ":", white space, the loopback socket and its port.
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  constexpr std::string_view kSocket = "socket://127.0.0.1:";
  for (std::string_view word : {std::string_view("für"), std::string_view("for")}) {
    // A failed check moves on to the next occurrence, since the word may also stand earlier in the
    // line or inside another word.
    for (size_t at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
      size_t i = at + word.size();
      size_t start = i;
      while (i < line.size() && is_space(line[i])) ++i;
      if (i == start) continue;
      size_t token = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      // At least one character and the colon: "KOLM_a:" has seven characters and gives the six
      // before the colon as the queue.
      if (i - token < 2 || line[i - 1] != ':') continue;
      std::string_view queue = line.substr(token, i - token - 1);
      start = i;
      while (i < line.size() && is_space(line[i])) ++i;
      // The token above ended at white space or at the end of the line, so i equals start only
      // when nothing follows the colon.
      if (i == start || line.substr(i, kSocket.size()) != kSocket) continue;
      i += kSocket.size();
      size_t digits = i;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      if (i == digits || !StartsWith(queue, "KOLM_")) continue;
      int port = 0;
      auto [end, ec] = std::from_chars(line.data() + digits, line.data() + i, port);
      // from_chars reports a number too large for int through ec; 99999 still fits and is refused
      // by the port range.
      if (ec != std::errc() || end != line.data() + i || port <= 0 || port > 65535) continue;
      return CupsDevice{std::string(queue), port};
    }
  }
  return std::nullopt;
}

std::vector<CupsDevice> ParseDeviceListing(std::string_view output) {
  std::vector<CupsDevice> out;
  ForEachLine(output, [&](std::string_view line) {
    if (auto d = ParseDeviceLine(line)) out.push_back(std::move(*d));
  });
  return out;
}

void ParseQueueDescription(std::string_view output, std::string* name, std::string* space_name) {
  static constexpr std::string_view kNames[] = {"Beschreibung: KOLM Ablage ",
                                                "Description: KOLM Ablage "};
  static constexpr std::string_view kLocations[] = {"Standort: ", "Ort: ", "Location: "};
  ForEachLine(output, [&](std::string_view raw) {
    // The listing indents these lines, so the prefixes are compared after trimming.
    std::string_view line = TrimView(raw);
    for (auto p : kNames)
      if (StartsWith(line, p)) *name = Trim(line.substr(p.size()));
    for (auto p : kLocations)
      if (StartsWith(line, p)) *space_name = Trim(line.substr(p.size()));
  });
}

std::optional<PrintJob> ParseCupsJob(std::string_view line) {
  auto f = Fields(line);
  // Job, owner, size and at least one word of the date.
  if (f.size() < 4) return std::nullopt;
  std::string_view id = f[0];
  // The last dash splits off the job number, so a queue may contain dashes itself: "KOLM_a-b-7"
  // belongs to "KOLM_a-b".
  size_t dash = id.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::string_view queue = id.substr(0, dash);
  if (queue.size() < 5 || !StartsWith(queue, "KOLM_")) return std::nullopt;
  PrintJob j;
  j.id = std::string(id);
  j.queue = std::string(queue);
  j.name = j.id;
  // The date's words are joined with single blanks, whatever the padding between them was.
  for (size_t i = 3; i < f.size(); ++i) {
    if (i > 3) j.at += ' ';
    j.at.append(f[i]);
  }
  j.state = "missed";
  j.label = kMissedLabel;
  j.detail = kMissedDetail;
  return j;
}

namespace {

// libcups is mapped only once a job comes in, not at every start; without it no job number is
// known, which the caller already allows for.
struct CupsJobCalls {
  int (*get_jobs)(http_t*, cups_job_t**, const char*, int, int) = nullptr;
  void (*free_jobs)(int, cups_job_t*) = nullptr;
};

// The lookup runs on the first call, once even with several threads, and its result is kept, a
// failed one included.
const CupsJobCalls& Cups() {
  static const CupsJobCalls calls = [] {
    CupsJobCalls c;
    // Kept for good: the library is never unloaded.
    void* lib = dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return c;
    auto get = reinterpret_cast<decltype(c.get_jobs)>(dlsym(lib, "cupsGetJobs2"));
    auto free = reinterpret_cast<decltype(c.free_jobs)>(dlsym(lib, "cupsFreeJobs"));
    // Both or neither: a fetched list has to be freed as well, so callers need to test only
    // get_jobs.
    if (get && free) c = {get, free};
    return c;
  }();
  return calls;
}

}  // namespace

CupsJobInfo CupsJobTitle(const std::string& queue) {
  CupsJobInfo info;
  CommandOutput r = RunPrintCommand({"lpstat", "-W", "not-completed", "-l", "-o", queue});
  info.title = ParseJobTitle(r.output);
  // Asked again without the -W filter only when the first command failed; a listing that worked
  // but has no title goes straight on to libcups.
  if (info.title.empty() && !r.ok)
    info.title = ParseJobTitle(RunPrintCommand({"lpstat", "-l", "-o", queue}).output);

  const CupsJobCalls& cups = Cups();
  if (!cups.get_jobs) return info;
  cups_job_t* jobs = nullptr;
  // The 0 asks for the jobs of all users, not just the caller's own. A count of zero or less
  // leaves newest null, and with it the job number empty.
  int n = cups.get_jobs(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
  const cups_job_t* newest = nullptr;
  for (int i = 0; i < n; ++i)
    if (!newest || jobs[i].id > newest->id) newest = &jobs[i];
  if (newest) {
    // Number and title are copied into info before free_jobs, because newest points into the list
    // it releases.
    info.job_id = queue + "-" + std::to_string(newest->id);
    if (info.title.empty() && newest->title && MeaningfulTitle(newest->title))
      info.title = newest->title;
  }
  cups.free_jobs(n, jobs);
  return info;
}

std::vector<PrintJob> ReadCupsJobs() {
  std::vector<PrintJob> out;
  // Without the finished jobs the second listing is not asked for and the result is empty; if only
  // the second fails, the finished jobs are still returned.
  if (!ReadJobListing({"lpstat", "-W", "completed", "-o"}, "missed", kMissedLabel, kMissedDetail,
                      &out))
    return out;
  ReadJobListing({"lpstat", "-o"}, "queued", "Wartet", "Der Auftrag liegt noch im Drucksystem.",
                 &out);
  return out;
}

void CancelCupsJob(const std::string& id) {
  (void)RunPrintCommand({"cancel", id});
}

}  // namespace kolm::local
