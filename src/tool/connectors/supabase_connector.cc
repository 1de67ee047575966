/*
 * Answers table queries and schema questions by HTTP requests to a Supabase REST interface and
 * turns the replies into the same JSON shape as the SQL connectors. A tool call ends in a public
 * method, which goes through Fetch, the one place that sends requests and sorts out failures.
 * Query builds its address with Target and hands the rows to LimitedRows; the table list and
 * descriptions both read the document that Schema loads. The methods here only read the address,
 * key, write mode and time limit set at construction, and no call relies on an earlier one, not
 * even on Open.
 */
#include "tool/connectors/supabase_connector.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/text.h"
#include "db/http_health.h"
#include "tool/connectors/sql_connector.h"

namespace kolm::connectors {

namespace {

// The limit on one reply body. It is well above kMaxAnswerBytes because LimitedRows shortens the
// answer later, whereas a body cut here is no longer whole JSON and becomes an error. The message
// in Fetch spells out 8 MiB, so change both together.
constexpr size_t kMaxFetch = 8 << 20;

// Keeps letters, digits, "-_.~" and the characters in keep, and writes other bytes as "%" and two
// hex digits: a space becomes %20, "ä" in UTF-8 becomes %C3%A4. The loop variable is unsigned so
// that bytes from 0x80 up stay valid for isalnum and as indexes into hex.
std::string Percent(const std::string& s, const char* keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.~", c) || (c && std::strchr(keep, c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Mask(std::string text, const std::string& key) {
  // An empty key would match at every position and the loop would never end.
  if (key.empty()) return text;
  // The four bullets take 3 bytes each in UTF-8, so the search resumes 12 bytes on, just behind
  // the replacement. Another mask text needs another step.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 12))
    text.replace(at, key.size(), "••••");
  return text;
}

}  // namespace

SupabaseConnector::SupabaseConnector(std::string url, std::string key, bool allow_write,
                                     std::chrono::milliseconds call_limit)
    : url_(TrimAddress(url)),
      key_(std::move(key)),
      allow_write_(allow_write),
      limit_(call_limit) {}

// Expects q.method already in upper case, as Query passes it. For GET with table "kunden", no
// select, filter "?alter=gt.30" and limit 11 the result is "kunden?select=*&alter=gt.30&limit=11".
// Writes get no limit.
Result<std::string> SupabaseConnector::Target(const SupabaseQuery& q, size_t limit) {
  std::string table = Trim(q.table);
  if (table.empty()) return Error("das Argument table fehlt");
  for (char c : table)
    if (c == '/' || c == '?' || c == '#' || c == '&' || c == '%' || static_cast<unsigned char>(c) < 0x20)
      return Error("der Name der Tabelle ist ungültig");
  // A "#" would start the fragment of the address, and the conditions behind it would be lost.
  if (q.filter.find('#') != std::string::npos) return Error("der Filter ist ungültig");
  std::string t = Percent(table, "") + "?select=" + Percent(q.select.empty() ? "*" : q.select, "*,:()!");
  std::string filter = Trim(q.filter);
  while (!filter.empty() && (filter.front() == '&' || filter.front() == '?')) filter.erase(0, 1);
  // The filter is PostgREST's own query text; only what would break the address is encoded.
  if (!filter.empty()) t += "&" + Percent(filter, "=&*,:()!%+<>\"'[]{}@$");
  if (q.method == "GET") t += "&limit=" + std::to_string(limit);
  return t;
}

// Returns the parsed body, or JSON null for a successful reply without one. The checks run from
// transport to content, so that each failure is reported by its earliest cause.
Result<Json> SupabaseConnector::Fetch(const std::string& method, const std::string& target, const std::string& body,
                                      std::chrono::steady_clock::time_point d,
                                      const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"apikey", key_}, {"Authorization", "Bearer " + key_}, {"Accept", "application/json"}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  for (const auto& h : extra) headers.push_back(h);
  db::HttpAnswer a = db::HttpFetch(method, url_ + "/rest/v1/" + target, headers, body, kMaxFetch, d);
  if (a.bad_address) return Error("die Supabase-Adresse ist ungültig");
  if (!a.error.empty()) {
    // A transport error after the deadline counts as a timeout, an earlier one as a failed
    // connection.
    if (std::chrono::steady_clock::now() >= d) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
      return Error("Zeitüberschreitung: die Abfrage lief länger als " + std::to_string(secs) + " s und wurde abgebrochen");
    }
    return Error("keine Verbindung: " + Mask(a.error, key_));
  }
  if (a.body_cut) return Error("die Antwort ist größer als 8 MiB; bitte mit select, Filter oder limit eingrenzen");
  // Parsing without exceptions gives a discarded value for bad JSON. That is judged only after the
  // status, since an error reply may be plain text, whose first 300 bytes then serve as the
  // reason.
  Json j = Json::parse(a.body, nullptr, false);
  if (a.status >= 300) {
    std::string why = j.is_object() && j.contains("message") && j["message"].is_string()
                          ? j["message"].get<std::string>()
                          : Trim(a.body.substr(0, 300));
    return Error("Supabase antwortet mit Status " + std::to_string(a.status) + (why.empty() ? "" : ": " + Mask(why, key_)));
  }
  // Must come before the next check, because an empty body also parses as discarded.
  if (a.body.empty()) return Json(nullptr);
  if (j.is_discarded()) return Error("Supabase antwortet nicht mit JSON");
  return j;
}

// The empty target asks for the root of the REST interface, where PostgREST describes itself;
// "definitions" maps each table name to its columns. Nothing is cached, so every call sees the
// current tables.
Result<Json> SupabaseConnector::Schema(std::chrono::steady_clock::time_point d) {
  auto j = Fetch("GET", "", "", d, {{"Accept", "application/openapi+json"}});
  if (!j.ok()) return j.error();
  if (!j->is_object() || !j->contains("definitions") || !(*j)["definitions"].is_object())
    return Error("Supabase liefert keine Beschreibung der Tabellen");
  return (*j)["definitions"];
}

// Loading the schema tests address and key in one request; the result is dropped.
Status SupabaseConnector::Open(std::chrono::steady_clock::time_point d) {
  if (url_.empty() || key_.empty()) return Error("URL und API-Key werden gebraucht (--supabase-url, --supabase-key)");
  auto s = Schema(d);
  if (!s.ok()) return s.error().Wrap("keine Verbindung zur Datenbank");
  return Status::Ok();
}

Result<Json> SupabaseConnector::Query(const SupabaseQuery& q, const mcp::CallContext& ctx) {
  static const std::set<std::string> kMethods = {"GET", "POST", "PATCH", "DELETE"};
  std::string method = ToUpperAscii(Trim(q.method.empty() ? "GET" : q.method));
  if (!kMethods.count(method)) return Error("die Methode " + method + " gibt es hier nicht (GET, POST, PATCH, DELETE)");
  // This check holds the read-only mode: the tool's handler passes on a method even where its
  // input schema offers none.
  if (method != "GET" && !allow_write_) return Error("im Nur-Lese-Modus sind nur lesende Abfragen (GET) erlaubt");
  SupabaseQuery query = q;
  query.method = method;
  size_t limit = std::clamp<size_t>(q.limit, 1, kMaxRows);
  // Asks for one row more than wanted, to learn whether the answer is truncated: with limit 10, an
  // 11th row sets more, and LimitedRows still gets 10 as its maximum.
  auto target = Target(query, limit + 1);
  if (!target.ok()) return target.error();
  // A write without a body sends "{}"; for GET and DELETE a given body is ignored.
  std::string body = method == "POST" || method == "PATCH" ? DumpCompact(q.body.is_null() ? Json::object() : q.body) : "";
  auto d = std::min(ctx.deadline, std::chrono::steady_clock::now() + limit_);
  // The Prefer header makes PostgREST return the rows a write touched, so writes are answered as
  // rows too.
  auto j = Fetch(method, *target, body, d, {{"Prefer", "return=representation"}});
  if (!j.ok()) return j.error();
  // A single object becomes one row, an empty reply none.
  Json rows = j->is_array() ? *j : j->is_null() ? Json::array() : Json::array({*j});
  // Columns in the order of the first row; values stay JSON as the REST interface gives them.
  Json columns = Json::array();
  if (!rows.empty() && rows[0].is_object())
    for (auto it = rows[0].begin(); it != rows[0].end(); ++it) columns.push_back(it.key());
  // Rows are fitted to the first row's columns: with columns a and b, a row holding only b and c
  // gives null for a and loses c. The lines read columns during the call, so it is passed as a
  // copy, not moved.
  return LimitedRows(
      columns, rows.size(),
      [&](size_t i) {
        const Json& r = rows[i];
        Json line = Json::array();
        for (const auto& c : columns)
          line.push_back(r.is_object() && r.contains(c.get<std::string>()) ? r[c.get<std::string>()] : Json(nullptr));
        return line;
      },
      rows.size() > limit, limit, kMaxAnswerBytes);
}

// Every entry is reported as a table in schema public, views included, as only the names are read.
Result<Json> SupabaseConnector::ListTables(const mcp::CallContext& ctx) {
  auto defs = Schema(std::min(ctx.deadline, std::chrono::steady_clock::now() + limit_));
  if (!defs.ok()) return defs.error();
  Json tables = Json::array();
  for (auto it = defs->begin(); it != defs->end(); ++it)
    tables.push_back({{"schema", "public"}, {"name", it.key()}, {"type", "table"}});
  return Json{{"tables", tables}};
}

Result<Json> SupabaseConnector::DescribeTable(const std::string& table, const mcp::CallContext& ctx) {
  auto defs = Schema(std::min(ctx.deadline, std::chrono::steady_clock::now() + limit_));
  if (!defs.ok()) return defs.error();
  std::string name = Trim(table);
  // Accepts the schema-qualified form as well: "public.kunden" is looked up as "kunden". The match
  // is exact, including case.
  if (StartsWith(name, "public.")) name = name.substr(7);
  auto def = defs->find(name);
  if (def == defs->end() || !def->is_object()) return Error("die Tabelle " + name + " gibt es nicht");
  // Columns listed here are reported as not nullable; without the list, all count as nullable.
  std::set<std::string> required;
  if (auto r = def->find("required"); r != def->end() && r->is_array())
    for (const auto& n : *r)
      if (n.is_string()) required.insert(n.get<std::string>());
  Json columns = Json::array();
  if (auto props = def->find("properties"); props != def->end() && props->is_object()) {
    for (auto it = props->begin(); it != props->end(); ++it) {
      const Json& p = it.value();
      // The type prefers "format" and falls back to "type"; a default keeps its JSON type.
      Json c = {{"name", it.key()},
                {"type", p.value("format", p.value("type", ""))},
                {"nullable", required.count(it.key()) ? "NO" : "YES"},
                {"default", p.contains("default") ? p["default"] : Json(nullptr)}};
      if (p.contains("description") && p["description"].is_string()) c["description"] = p["description"];
      columns.push_back(std::move(c));
    }
  }
  return Json{{"table", name}, {"columns", columns}};
}

// The handlers hold self, which keeps the connector alive as long as the tools exist. Description
// and input schema are fixed here from the write mode.
std::vector<mcp::Tool> SupabaseConnector::Tools(std::shared_ptr<SupabaseConnector> self) const {
  auto text = AnswerText;
  std::string mode = allow_write_ ? " method POST, PATCH oder DELETE (mit body) schreiben."
                                  : " Nur lesend (GET).";
  std::vector<mcp::Tool> tools;
  tools.push_back(
      {"query",
       "Liest eine Tabelle oder Sicht der Supabase-Datenbank über ihre REST-Schnittstelle: table, select "
       "(Spaltenliste, Vorgabe *), filter im PostgREST-Format (z. B. \"alter=gt.30&order=name.asc\"), limit (bis 1000)." +
           mode + " Antwort: columns, rows, rowCount und truncated.",
       Json::parse(allow_write_
                       ? R"J({"type":"object","properties":{"table":{"type":"string"},"select":{"type":"string"},"filter":{"type":"string"},"limit":{"type":"integer","minimum":1,"maximum":1000},"method":{"type":"string","enum":["GET","POST","PATCH","DELETE"]},"body":{}},"required":["table"]})J"
                       : R"J({"type":"object","properties":{"table":{"type":"string"},"select":{"type":"string"},"filter":{"type":"string"},"limit":{"type":"integer","minimum":1,"maximum":1000}},"required":["table"]})J"),
       [self, text](const Json& args, const mcp::CallContext& ctx) -> Result<std::string> {
         SupabaseQuery q;
         // A missing or null argument leaves the field's default; any other type than text is an
         // error.
         auto str = [&](const char* n, std::string* into) -> Status {
           auto it = args.find(n);
           if (it == args.end() || it->is_null()) return Status::Ok();
           if (!it->is_string()) return Error(std::string("das Argument ") + n + " ist kein Text");
           *into = it->get<std::string>();
           return Status::Ok();
         };
         for (auto [n, into] : {std::pair{"table", &q.table}, {"select", &q.select}, {"filter", &q.filter}, {"method", &q.method}})
           if (Status s = str(n, into); !s.ok()) return s.error();
         // Raised to 1 before the cast, since -5 as size_t would be huge and Query would clamp it
         // to 1000. A limit that is no integer is ignored.
         if (auto l = args.find("limit"); l != args.end() && l->is_number_integer())
           q.limit = static_cast<size_t>(std::max<long long>(1, l->get<long long>()));
         if (auto b = args.find("body"); b != args.end()) q.body = *b;
         return text(self->Query(q, ctx));
       },
       {"Tabelle abfragen", !allow_write_, allow_write_}});
  tools.push_back({"list_tables", "Listet die Tabellen und Sichten, die die REST-Schnittstelle zeigt.",
                   Json::parse(R"J({"type":"object","properties":{}})J"),
                   [self, text](const Json&, const mcp::CallContext& ctx) -> Result<std::string> {
                     return text(self->ListTables(ctx));
                   },
                   {"Tabellen auflisten"}});
  tools.push_back(DescribeTableTool(
      R"J({"type":"object","properties":{"table":{"type":"string"}},"required":["table"]})J",
      [self](const std::string& table, const mcp::CallContext& ctx) { return self->DescribeTable(table, ctx); }));
  return tools;
}

}  // namespace kolm::connectors
